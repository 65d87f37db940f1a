/*
 * Runs the core as a separate process and judges it from outside, by its port line, error output,
 * exit status, control socket, log and files. A test usually waits for the port line before it
 * sends a command or signal, and for the exit before it reads what the core left behind. The cores
 * share one fixed control port, so a core has to end before the next test starts its own; a
 * private network namespace, where there is one, keeps them apart from a core already on the
 * machine.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/stat.h>

#include "platform/loopback_tcp.hpp"
#include "runtime/control.hpp"
#include "support/core_process.hpp"

namespace velkora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreUnderTest;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kCorePrivateNetwork = test::enter_private_network();

// The recording frontend: each start appends its arguments, one per line, then "--".
const std::string kFrontend = "printf '%s\\n' \"$@\" -- >> \"$(dirname \"$0\")/calls\"\n";

// A missing text is recorded as a failure here, since the order checks alone could miss it: npos
// is the largest value, so a missing second text would still compare as later.
std::size_t position(const std::string& text, const std::string& what) {
    const auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << "missing: " << what;
    return at;
}

TEST(CoreProcess, AnnouncesItsPortServesPingAndShutsDownInOrder) {
    // The test goes on without the namespace, but a core that already holds the control port would
    // then be found in place of this one.
    if (!kCorePrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "config");
    fs::create_directories(tmp.path() / "shell");
    test::write_script(tmp.path() / "shell" / "ui", kFrontend);
    // Both files must exist before the core starts: app.json names the script as the frontend, and
    // the script writes its calls file into its own directory.
    test::write_file(tmp.path() / "config" / "app.json", "{\"frontendPath\":\"" + (tmp.path() / "shell" / "ui").string() + "\"}");

    CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    EXPECT_EQ(control_request(5s), *port);

    // A second core finds the first, prints its port and leaves without binding anything.
    {
        // The second core has its own directory, so it can learn the first one's port only through
        // the control socket.
        test::TempDir other;
        CoreUnderTest second(other.path());
        EXPECT_EQ(second.read_port(), *port);
        EXPECT_EQ(second.process.wait(5s), 0);
        EXPECT_EQ(second.process.read_rest(1s), "");
    }
    // A second core with --crash-test skips the probe and fails to bind.
    {
        test::TempDir other;
        CoreUnderTest crash(other.path(), {"--crash-test"});
        EXPECT_EQ(crash.process.wait(10s), 1);
        // Taking the text from its last occurrence to the end allows other output before it but
        // none after it.
        EXPECT_EQ(crash.stderr_text().substr(crash.stderr_text().rfind("--crash-test requires")),
                  "--crash-test requires no existing core instance: Failed to bind core control socket: Address already in use\n");
    }

    const auto calls = tmp.path() / "shell" / "calls";
    ASSERT_EQ(send_control_command(ControlCommand::open_ui, 5s), (ControlResponse{true, std::nullopt, std::nullopt}));
    // The ok reply does not wait for the frontend, so the file is polled until the script has
    // written its arguments.
    EXPECT_EQ(test::wait_for_file_text(calls, "--ws-port\n" + std::to_string(*port) + "\n--\n", 5s),
              "--ws-port\n" + std::to_string(*port) + "\n--\n");

    ASSERT_EQ(send_control_command(ControlCommand::shutdown, 5s), (ControlResponse{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(core.process.wait(10s), 0) << core.stderr_text();
    EXPECT_EQ(core.process.read_rest(1s), "");  // nothing after the port line
    // The script appends, so the file now holds the first call followed by the one that asks the
    // interface to close.
    EXPECT_EQ(test::wait_for_file_text(calls, "--ws-port\n" + std::to_string(*port) + "\n--\n--core-shutdown-ui\n--\n", 5s),
              "--ws-port\n" + std::to_string(*port) + "\n--\n--core-shutdown-ui\n--\n");

    const std::string log = core.core_log();
    EXPECT_LT(position(log, "INFO VelkoraCore resolved config directory"), position(log, "INFO VelkoraCore core runtime ready"));
    EXPECT_LT(position(log, "websocket server listening"), position(log, "core runtime ready"));
    // The interface is launched twice, for open_ui and again for the shutdown; rfind picks the
    // second launch, which has to follow the request.
    EXPECT_LT(position(log, "INFO VelkoraCore shutdown requested"), log.rfind("ui process launched"));
    EXPECT_LT(position(log, "INFO VelkoraCore shutdown requested"), position(log, "INFO VelkoraCore core shutdown complete"));
    // The default settings were read and nothing was written over them.
    EXPECT_FALSE(fs::exists(tmp.path() / "config" / "core.json.bad"));
}

// Ctrl+C right after the port line: the plugins may not even be loading yet.
TEST(CoreProcess, CtrlCShutsDownWithStatusZero) {
    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    // SIGINT is what a terminal sends for Ctrl+C. The port line has been read by then, so the
    // signal meets a core that has announced itself.
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(10s), 0) << core.stderr_text();
    const std::string log = core.core_log();
    EXPECT_LT(position(log, "INFO VelkoraCore received Ctrl+C"), position(log, "INFO VelkoraCore core shutdown complete"));
    // The interface is asked to close (the shell beside the core, when the build has one; else
    // the request fails) and the shutdown goes on.
    EXPECT_TRUE(log.find("WARN VelkoraCore failed to request UI shutdown") != std::string::npos ||
                log.find("ui process launched", position(log, "received Ctrl+C")) != std::string::npos)
        << log;
}

TEST(CoreProcess, ABundledOnlyStartLoadsItsPluginsInThatMode) {
    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    // The port line does not wait for the plugins, so the log is polled for this message instead
    // of being read once.
    const std::string log = core.wait_for_log("bundled-only plugin mode enabled");
    EXPECT_NE(log.find("INFO VelkoraCore bundled-only plugin mode enabled"), std::string::npos) << log;
    ASSERT_TRUE(send_control_command(ControlCommand::shutdown, 5s));
    EXPECT_EQ(core.process.wait(10s), 0);
}

TEST(CoreProcess, AValueOptionWithoutValueEndsBeforeLogging) {
    test::TempDir tmp;
    // The first option has its value and is valid; the error comes from the last one, which has
    // nothing after it.
    CoreUnderTest core(tmp.path(), {"--log-dir", (tmp.path() / "logs").string(), "--config-dir"}, false);
    EXPECT_EQ(core.process.wait(5s), 1);
    EXPECT_EQ(core.stderr_text(), "--config-dir requires a value\n");
    EXPECT_EQ(core.process.read_rest(1s), "");
    // The log directory was already given correctly, so its absence shows that the core ended
    // before it set up logging.
    EXPECT_FALSE(fs::exists(tmp.path() / "logs"));
}

TEST(CoreProcess, ALogDirNamedLikeAFlagIsADirectory) {
    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--config-dir", (tmp.path() / "config").string(), "--log-dir", "--crash-test"}, false);
    // Had the last argument been read as the flag, the core would end as in the crash test and not
    // stay up to take the shutdown command.
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    ASSERT_TRUE(send_control_command(ControlCommand::shutdown, 5s));
    EXPECT_EQ(core.process.wait(10s), 0);
    // The name is relative, so the directory appears under the core's working directory, which is
    // the temporary one.
    EXPECT_TRUE(fs::exists(tmp.path() / "--crash-test" / "core.log"));
}

TEST(CoreProcess, CrashTestPrintsThePortThenEndsAsAFatalError) {
    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--crash-test"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    // The crash ends with 101, apart from the 1 of a failed start, and only after the port line
    // has been printed.
    EXPECT_EQ(core.process.wait(10s), 101);
    EXPECT_NE(core.stderr_text().find("Crash test requested via --crash-test"), std::string::npos);
    // A new installation has telemetry on, so the crash hook kept a report for the next start.
    EXPECT_EQ(core.core_log().find("crash test requested while telemetry is disabled"), std::string::npos);
    const std::string report = test::read_file(tmp.path() / "config" / "telemetry_exception.json");
    EXPECT_NE(report.find("\"message\": \"Crash test requested via --crash-test\""), std::string::npos) << report;
}

TEST(CoreProcess, GivesUpWhenAnotherProgramHoldsTheControlPort) {
    // Listens but never answers: probes connect and then time out.
    auto squatter = platform::bind_tcp_listener(CONTROL_ADDR);
    ASSERT_TRUE(squatter) << squatter.error();
    test::TempDir tmp;
    const auto start = std::chrono::steady_clock::now();
    CoreUnderTest core(tmp.path());
    EXPECT_EQ(core.process.wait(30s), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the core keeps trying for a while before it gives up; an early
    // bind failure would end it much sooner.
    EXPECT_GE(took, 12s);
    EXPECT_LT(took, 20s);
    const std::string err = core.stderr_text();
    EXPECT_EQ(err.substr(err.rfind("Failed to bind")), "Failed to bind core control socket: Address already in use\n");
    EXPECT_EQ(core.process.read_rest(1s), "");
}

TEST(CoreProcess, AStuckStartUpTimesOutAndEndsWithStatusOne) {
    // Reading a core.json that is a pipe without writer never returns: the runtime never reports.
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "config");
    // Opening a pipe for reading blocks until a writer opens it, and here none does, so the
    // start-up hangs in a plain file read.
    ASSERT_EQ(::mkfifo((tmp.path() / "config" / "core.json").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    CoreUnderTest core(tmp.path());
    EXPECT_EQ(core.process.wait(40s), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // The core has to wait out its start-up limit and then end by itself, although the blocked
    // read never finishes.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 30s);
    const std::string err = core.stderr_text();
    EXPECT_EQ(err.substr(err.rfind("Timed out")), "Timed out waiting for core runtime to start\n");
    EXPECT_EQ(core.process.read_rest(1s), "");
}

TEST(CoreProcess, AnUnparsableCoreJsonIsReportedAndKept) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "config");
    test::write_file(tmp.path() / "config" / "core.json", "{\"schemaVersion\":2,");
    CoreUnderTest core(tmp.path());
    // The broken file does not stop the start: the core logs a warning and still announces its
    // port.
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    ASSERT_TRUE(send_control_command(ControlCommand::shutdown, 5s));
    EXPECT_EQ(core.process.wait(10s), 0);
    EXPECT_NE(core.core_log().find("WARN VelkoraCore failed to load core config"), std::string::npos);
    // Both files hold the same cut-off text after the exit, so the bad content was copied aside
    // and the original was neither moved away nor replaced by defaults at shutdown.
    EXPECT_EQ(test::read_file(tmp.path() / "config" / "core.json.bad"), "{\"schemaVersion\":2,");
    EXPECT_EQ(test::read_file(tmp.path() / "config" / "core.json"), "{\"schemaVersion\":2,");
}

}  // namespace
}  // namespace velkora::runtime
