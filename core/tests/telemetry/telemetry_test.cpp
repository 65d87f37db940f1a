/*
 * Drives telemetry from its configuration file to the events that reach the rig's server. The
 * configuration tests call the load, save and hash functions directly on a temporary directory.
 * The run tests share a fixture: each puts the files it needs into the rig's directory, starts
 * telemetry with init, records events through the free functions, and then flushes or ticks before
 * it reads back what was sent. The on/off switch, the session id and the memory of reported
 * interfaces sit behind those free functions rather than in the fixture, so the order of init,
 * switching and flushing decides what a test sees.
 */
#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/thread_name.hpp"
#include "support/log_capture.hpp"
#include "telemetry/crash_reports.hpp"
#include "telemetry/events.hpp"
#include "telemetry_rig.hpp"

namespace velkora::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_rig::Rig;
using test_rig::SentEvent;

using test_rig::is_uuid;

// Left out, the vendor and product ids stay empty, so two such ports differ by their name alone.
// The return turns the serial candidate into the general device candidate that
// report_unknown_device is given.
manager::DeviceCandidate serial_port(std::string name, std::optional<std::uint16_t> vid = std::nullopt,
                                     std::optional<std::uint16_t> pid = std::nullopt) {
    manager::SerialCandidate port;
    port.port_name = std::move(name);
    port.vendor_id = vid;
    port.product_id = pid;
    return port;
}

// Gives the raw text rather than parsed JSON, so that a test can compare the exact layout.
std::string config_text(const fs::path& dir) { return test::read_file(dir / "telemetry.json"); }

// Keeps the order of the input, so index 0 is the earliest match. A name that does not occur gives
// an empty list, which is why callers assert the size before they index.
std::vector<SentEvent> named(const std::vector<SentEvent>& events, std::string_view name) {
    std::vector<SentEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](const auto& e) { return e.name == name; });
    return out;
}

TEST(TelemetryConfig, ANewInstallationGetsAnIdentityWithTelemetryOn) {
    test::TempDir dir;
    const auto config = load_telemetry_config(dir.path());
    EXPECT_TRUE(is_uuid(config.distinct_id, '4')) << config.distinct_id;
    EXPECT_TRUE(config.enabled);
    // The whole text is compared: the order of the keys, the indentation by two spaces and the
    // lack of a final newline are all fixed by this line.
    EXPECT_EQ(config_text(dir.path()), "{\n  \"distinctId\": \"" + config.distinct_id + "\",\n  \"enabled\": true\n}");
    // Saving writes the .tmp file first and then moves it over the real name, so a leftover here
    // would mean that the move did not take place.
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry.json.tmp"));
    EXPECT_EQ(load_telemetry_config(dir.path()), config);  // read back as it is
}

// A file that is there but unusable may have held an opt-out: it is kept aside and telemetry
// stays off under a new identity.
TEST(TelemetryConfig, AnUnusableFileIsKeptAsideAndTelemetryStaysOff) {
    // The first three texts share one warning: JSON cut off in the middle, a missing "enabled",
    // and a "distinctId" of the wrong type. The fourth holds the byte 0xff, which cannot occur in
    // UTF-8, and gets the warning about reading instead.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"distinctId\": \"a\", \"enabled\": fa", "failed to parse telemetry config, creating a new one"},
        {R"({"distinctId": "a"})", "failed to parse telemetry config, creating a new one"},
        {R"({"distinctId": 1, "enabled": false})", "failed to parse telemetry config, creating a new one"},
        {"{\"distinctId\": \"\xff\", \"enabled\": false}", "failed to read telemetry config, creating a new one with telemetry off"},
    };
    for (const auto& [text, warning] : cases) {
        // Each case has a directory of its own, so the .bad file and the new configuration of one
        // case cannot meet the next.
        test::TempDir dir;
        test::write_file(dir.path() / "telemetry.json", text);
        test::LogCapture logs;
        const auto config = load_telemetry_config(dir.path());
        EXPECT_FALSE(config.enabled) << text;
        EXPECT_TRUE(is_uuid(config.distinct_id, '4')) << text;
        EXPECT_EQ(test::read_file(dir.path() / "telemetry.json.bad"), text);
        // The second load must find the replacement file: same new identity, still off. Both loads
        // run under the same log capture, so the single warning expected below also shows that the
        // second load has nothing to complain about.
        EXPECT_EQ(load_telemetry_config(dir.path()), config) << text;
        EXPECT_EQ(logs.warnings(), std::vector<std::string>{warning}) << text;
    }
}

TEST(TelemetryConfig, SaveFailuresNameTheFiles) {
    test::TempDir dir;
    const api::TelemetryConfig config{"id", true};
    // This directory is not created, so the save fails at its first step and the message names the
    // temporary file alone.
    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(save_telemetry_config(missing, config).error(),
              "Failed to create telemetry config '" + (missing / "telemetry.json.tmp").string() +
                  "': No such file or directory");
    // Here telemetry.json is itself a directory. The temporary file can be written, but a file
    // cannot be renamed over a directory, so the second step fails and the message names both
    // paths.
    fs::create_directories(dir.path() / "telemetry.json" / "inside");
    EXPECT_EQ(save_telemetry_config(dir.path(), config).error(),
              "Failed to move telemetry config '" + (dir.path() / "telemetry.json.tmp").string() + "' -> '" +
                  (dir.path() / "telemetry.json").string() + "': Is a directory");
}

TEST(TelemetryConfig, TheDirectoryHashFollowsTheTextExactly) {
    // These are the first 16 hex digits of the well-known SHA-256 of "abc", which pins both the
    // algorithm and the length kept.
    EXPECT_EQ(config_dir_hash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(config_dir_hash("/home/u/.config/Velkora"), config_dir_hash("/home/u/.config/Velkora"));
    // The path is hashed as plain text with no normalising: another letter case or a trailing
    // slash gives another hash, even where it would lead to the same directory.
    EXPECT_NE(config_dir_hash("/home/u/.config/Velkora"), config_dir_hash("/home/u/.config/velkora"));
    EXPECT_NE(config_dir_hash("/home/u/.config/Velkora"), config_dir_hash("/home/u/.config/Velkora/"));
}

TEST(TelemetryConfig, PersonPropertiesDescribeTheInstallation) {
    const auto person = person_properties();
    ASSERT_EQ(person.size(), 1u);
    const auto& set_once = person["$set_once"];
    EXPECT_EQ(set_once["os"], "linux");
    EXPECT_EQ(set_once["app_version"], "3.0.1");
    EXPECT_EQ(set_once["arch"], platform::machine_info().machine);
    // The locale depends on the machine that runs the test, so only its form is checked.
    EXPECT_TRUE(set_once["locale"].is_string() && !set_once["locale"].get<std::string>().empty());
    // Position 1 is directly behind the opening brace, so "app_version" has to be the first key;
    // it sorts before "arch", "locale" and "os".
    EXPECT_EQ(json(set_once).dump().find("\"app_version\""), 1u);  // keys in byte order
}

// Every test gets a new rig but calls init itself, because files such as telemetry.json have to be
// in place before telemetry starts.
class TelemetryRun : public ::testing::Test {
protected:
    Rig rig;
};

TEST_F(TelemetryRun, AStartSendsThePendingReportAtOnceThenAppStarted) {
    // Written before init, since it is the start that looks for a report left by an earlier run
    // and removes the file once it has taken it over.
    test::write_file(rig.dir.path() / "telemetry_exception.json",
                     R"({"kind":"panic","component":"core","message":"boom","capturedAtUnixMs":5})");
    test::LogCapture logs;
    rig.init();
    EXPECT_TRUE(telemetry_enabled());
    EXPECT_TRUE(fs::exists(rig.dir.path() / "telemetry.json"));
    EXPECT_FALSE(fs::exists(rig.dir.path() / "telemetry_exception.json"));

    const auto first = Rig::events_of(rig.batches(1).at(0));  // the report does not wait for the tick
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "$exception");
    EXPECT_EQ(first[0].properties["message"], "boom");

    // Waits until the hardware event has arrived; app_started is then looked up among everything
    // received so far.
    const auto events = rig.sent_until("system_hardware_info");
    const auto started = named(events, "app_started");
    ASSERT_EQ(started.size(), 1u);
    const auto& p = started[0].properties;
    EXPECT_EQ(p["os"], "linux");
    EXPECT_EQ(p["arch"], platform::machine_info().machine);
    EXPECT_EQ(p["app_version"], "3.0.1");
    EXPECT_EQ(p["release_channel"], "stable");
    EXPECT_EQ(p["config_dir_hash"], config_dir_hash(rig.dir.path()));
    EXPECT_EQ(p["session_id"], *current_session_id());
    EXPECT_EQ(started[0].distinct_id, load_telemetry_config(rig.dir.path()).distinct_id);
    // The person properties travel on the exception event and are absent from app_started, so both
    // sides of that rule are checked here.
    EXPECT_EQ(first[0].properties["$set_once"], person_properties()["$set_once"]);
    EXPECT_FALSE(p.contains("$set_once"));

    // The hardware probe's own "arch" stays; the common properties fill in the rest.
    const auto hardware = named(events, "system_hardware_info");
    ASSERT_EQ(hardware.size(), 1u);
    EXPECT_EQ(hardware[0].properties["arch"], "test-arch");
    EXPECT_EQ(hardware[0].properties["os"], "linux");
    EXPECT_TRUE(named(events, "competitor_detected").empty());  // nothing found
    EXPECT_EQ(logs.with_message("telemetry initialized").size(), 1u);
}

TEST_F(TelemetryRun, TrackEventMergesTheCommonPropertiesAndKeepsTheCallers) {
    rig.init();
    // A value that is not an object has no keys to merge with, so it is wrapped: 42 becomes
    // {"value": 42} before the common properties are added.
    track_event("plain", 42);
    track_event("own_os", {{"os", "mine"}, {"app_version", 7}});
    rig.flush();
    const auto events = rig.sent_events();
    const auto plain = named(events, "plain");
    ASSERT_EQ(plain.size(), 1u);
    // The complete object is compared, so a common property that is added or dropped has to be
    // changed here too.
    json expected = {{"value", 42}, {"session_id", *current_session_id()}, {"app_version", "3.0.1"},
                     {"release_channel", "stable"}, {"os", "linux"}, {"arch", platform::machine_info().machine},
                     {"$lib", "velkora-core"}, {"$lib_version", "3.0.1"}};
    EXPECT_EQ(plain[0].properties, expected);
    const auto own = named(events, "own_os");
    ASSERT_EQ(own.size(), 1u);
    // On a clash the caller's value wins, even with another type: app_version stays the number 7.
    // Only keys the caller did not give, such as release_channel, are filled in.
    EXPECT_EQ(own[0].properties["os"], "mine");
    EXPECT_EQ(own[0].properties["app_version"], 7);
    EXPECT_EQ(own[0].properties["release_channel"], "stable");
}

TEST_F(TelemetryRun, AnOptedOutInstallationSendsNothingAndKeepsItsPendingReport) {
    test::write_file(rig.dir.path() / "telemetry.json", R"({"distinctId":"d","enabled":false})");
    test::write_file(rig.dir.path() / "telemetry_exception.json",
                     R"({"kind":"panic","component":"core","message":"boom","capturedAtUnixMs":5})");
    test::LogCapture logs;
    rig.init();
    EXPECT_FALSE(telemetry_enabled());
    EXPECT_EQ(logs.with_message("telemetry disabled by user config").size(), 1u);
    // Both entry points are tried, the merging one and the raw one, and the flush gives anything
    // that had been queued the chance to show up as a request.
    track_event("dropped", {});
    track_event_raw("dropped_raw", {});
    rig.flush();
    EXPECT_TRUE(rig.server.requests().empty());
    EXPECT_TRUE(fs::exists(rig.dir.path() / "telemetry_exception.json"));
}

TEST_F(TelemetryRun, TurningOffDropsTheUnsentAndTurningOnStartsANewSession) {
    rig.init();
    // A copy is kept because switching off and on replaces the session id.
    const std::string first_session = *current_session_id();
    // Recorded but not flushed, so it is still waiting when telemetry is turned off and has to be
    // dropped with the queue.
    track_event("before_off", {});
    test::LogCapture logs;
    ASSERT_TRUE(set_telemetry_enabled(rig.dir.path(), false));
    EXPECT_FALSE(telemetry_enabled());
    EXPECT_FALSE(load_telemetry_config(rig.dir.path()).enabled);
    track_event("while_off", {});
    rig.batch_ticker.tick();

    ASSERT_TRUE(set_telemetry_enabled(rig.dir.path(), true));
    EXPECT_TRUE(telemetry_enabled());
    EXPECT_NE(*current_session_id(), first_session);
    ASSERT_TRUE(set_telemetry_enabled(rig.dir.path(), true));  // already running: nothing new
    track_event("after_on", {});
    rig.flush();

    const auto names = rig.sent_names();
    // One app_started arrives in all, although init was followed by two calls that turn telemetry
    // on; the second of these must not start anything again.
    EXPECT_EQ(std::count(names.begin(), names.end(), "app_started"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "after_on"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "before_off"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "while_off"), 0);
    const auto changed = logs.with_message("telemetry enabled state changed");
    // The log counts calls, not changes: off, on, and the repeated on each leave a record, hence
    // three.
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0]["enabled"], false);
    EXPECT_EQ(changed[2]["enabled"], true);
}

TEST_F(TelemetryRun, AFailedSaveIsReportedAndTheSwitchStillHolds) {
    const fs::path gone = rig.dir.path() / "gone";
    rig.init();
    test::LogCapture logs;
    // Telemetry was started in the rig's own directory, but the new state is saved to one that
    // does not exist. The save fails, and the process must still be switched off, so the two
    // effects are independent of each other.
    const auto result = set_telemetry_enabled(gone, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to create telemetry config '" + (gone / "telemetry.json.tmp").string() +
                                  "': No such file or directory");
    EXPECT_FALSE(telemetry_enabled());
    const auto warned = logs.with_message("failed to persist telemetry enabled state");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["err"], result.error());
}

// Two clients switch at the same time: one turns telemetry on, and while its start is under way
// (held here where it reads analytics.json, a pipe) the other turns it off. The one that comes
// second wins, in the file and in the process: nothing that the start began runs on.
TEST_F(TelemetryRun, OfTwoSwitchesAtTheSameTimeTheSecondWins) {
    // Starting opted out keeps init from starting the client, so the first read of analytics.json
    // falls into the switch made by the thread below.
    test::write_file(rig.dir.path() / "telemetry.json", R"({"distinctId":"d","enabled":false})");
    TelemetryHost host = rig.host();
    host.analytics.reset();  // read from the configuration directory at each start of the client
    std::atomic<int> heartbeats_begun{0};  // the heartbeat samples once as it begins
    host.probes.sample = [&heartbeats_begun] {
        ++heartbeats_begun;
        return std::optional<platform::ProcessSample>();
    };
    rig.init(std::move(host));
    ASSERT_FALSE(telemetry_enabled());
    const fs::path settings = rig.dir.path() / "analytics.json";
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0) << std::strerror(errno);

    std::thread on([&] { (void)set_telemetry_enabled(rig.dir.path(), true); });
    // Opening a pipe for writing blocks until somebody opens it for reading. Getting past this
    // line therefore proves that the first switch is in the middle of its start, and the second
    // thread can only come after it.
    const int pipe = ::open(settings.c_str(), O_WRONLY);  // returns once the start reads the pipe
    ASSERT_GE(pipe, 0) << std::strerror(errno);
    // Lets the wait below end early; otherwise it lasts 50 rounds of 20 ms, one second in all.
    std::atomic<bool> off_returned{false};
    std::thread off([&] {
        (void)set_telemetry_enabled(rig.dir.path(), false);
        off_returned = true;
    });
    // The switch that came second waits for the first to finish; a switch that did not wait would
    // return meanwhile. What is checked below holds either way: this only gives it the time.
    for (int i = 0; i < 50 && !off_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An empty JSON object serves as the settings. The close that follows gives the reader its end
    // of file, without which the start would go on waiting and neither join would return.
    EXPECT_EQ(::write(pipe, "{}", 2), 2);
    ::close(pipe);
    on.join();
    off.join();

    EXPECT_FALSE(telemetry_enabled());
    EXPECT_FALSE(load_telemetry_config(rig.dir.path()).enabled);
    // The probes that the start made are stopped: the heartbeat's ticker goes with its task.
    for (int i = 0; i < 500 && heartbeats_begun == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Checked before the tickers are counted: with no heartbeat begun yet, a count of zero would
    // prove nothing. The loop above allows up to ten seconds.
    ASSERT_EQ(heartbeats_begun, 1) << "the start made its probes";
    for (int i = 0; i < 500 && rig.heartbeat_ticker.live_count() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.heartbeat_ticker.live_count(), 0u) << "a probe of the start runs on with telemetry off";
}

TEST_F(TelemetryRun, TheHeartbeatSendsEachTickUntilTheProbesStop) {
    std::atomic<std::uint64_t> ticks{0};
    auto host = rig.host();
    host.probes.sample = [&ticks] {
        // Call n returns counters that grow with n. From sample 0, taken at the beginning, to
        // sample 1 at the tick, the first grows by 200 and the second by 800: 200 / 800 is the
        // normalised 25 percent, and times the 8 it is the 200 percent expected below. The last
        // field gives 60 * 1 = 60 seconds.
        const std::uint64_t n = ticks++;
        return std::optional(platform::ProcessSample{n * 200, n * 800, 8, 1000, 2000, 60 * n});
    };
    rig.init(std::move(host));
    rig.heartbeat_ticker.tick();
    // Waits for the first beat before stopping the tasks, so that it cannot be lost to the stop;
    // the second tick then has nobody to answer it, and one beat remains.
    rig.sent_until("performance_heartbeat");
    stop_telemetry_tasks();
    rig.heartbeat_ticker.tick();
    rig.flush();
    const auto beats = named(rig.sent_events(), "performance_heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].properties["process_cpu_percent"], 200.0);
    EXPECT_EQ(beats[0].properties["process_cpu_percent_normalized"], 25.0);
    EXPECT_EQ(beats[0].properties["process_runtime_secs"], 60);
}

TEST_F(TelemetryRun, AnUnknownInterfaceIsReportedOncePerProcess) {
    rig.init();
    const auto port = serial_port("/dev/ttyUSB0", 0x1a86, 0x7523);
    report_unknown_device(port, "no_matching_controller");
    // The reason is not part of what identifies an interface, so this call adds nothing and the
    // first reason stays in the report.
    report_unknown_device(port, "controller_create_failed");  // same interface, other reason
    rig.flush();
    ASSERT_TRUE(set_telemetry_enabled(rig.dir.path(), false));
    // A report made while telemetry is off must not mark the interface as seen either: the same
    // port is reported again after switching on, and that one has to arrive.
    report_unknown_device(serial_port("/dev/ttyUSB1"), "no_matching_controller");  // off: not recorded
    ASSERT_TRUE(set_telemetry_enabled(rig.dir.path(), true));
    // Switching off and on does not clear the memory; only init does, as the end of the test
    // shows.
    report_unknown_device(port, "no_matching_controller");  // still remembered
    report_unknown_device(serial_port("/dev/ttyUSB1"), "no_matching_controller");
    rig.flush();
    const auto reports = named(rig.sent_events(), "unknown_device_report");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].properties["reason"], "no_matching_controller");
    EXPECT_EQ(reports[0].properties["candidate_id_hash"], short_hash("/dev/ttyUSB0"));
    EXPECT_EQ(reports[0].properties["os"], "linux");
    EXPECT_EQ(reports[1].properties["candidate_id_hash"], short_hash("/dev/ttyUSB1"));

    rig.init();  // a new start forgets them
    report_unknown_device(port, "no_matching_controller");
    rig.flush();
    // The server still holds the two earlier reports, so the one sent after the new start makes
    // three.
    EXPECT_EQ(named(rig.sent_events(), "unknown_device_report").size(), 3u);
}

// The body of the thread whose stack the report carries. It stays a frame of its own at any
// optimisation level: not inlined into the thread's start, and not left early by a tail call
// (the empty statement after the report keeps the call from being the function's last act).
[[gnu::noinline]] void panic_on_named_thread() {
    // The name has to be set before the report, which takes it from the thread that is running.
    platform::set_current_thread_name("ext-sample");
    report_extension_panic("extension.sample", "it broke");
    asm volatile("" ::: "memory");
}

TEST_F(TelemetryRun, ImmediateReportsCarryTheCallersStackAndThread) {
    rig.init();
    // Joined before the second report is made, so that the panic is the first of the two
    // exceptions.
    std::thread(panic_on_named_thread).join();
    report_runtime_error("core-runtime", "Failed to bind WS server: in use", std::nullopt);
    // Waits for two requests without any flush or tick: each report is sent on its own, at once.
    rig.server.wait_for(2);
    const auto reports = named(rig.sent_events(), "$exception");
    ASSERT_EQ(reports.size(), 2u);

    const auto& panic = reports[0].properties;
    EXPECT_EQ(panic["component"], "extension.sample");
    EXPECT_EQ(panic["exception_kind"], "panic");
    EXPECT_EQ(panic["$exception_level"], "fatal");
    EXPECT_EQ(panic["thread_name"], "ext-sample");
    EXPECT_EQ(panic["message"], "it broke");
    // The error code and the location are present with the value null rather than left out.
    EXPECT_EQ(panic["error_code"], nullptr);
    EXPECT_EQ(panic["location"], nullptr);
    const auto& exception = panic["$exception_list"][0];
    EXPECT_EQ(exception["type"], "Panic");
    EXPECT_EQ(exception["mechanism"], json({{"handled", false}, {"synthetic", false}}));
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_GT(frames.size(), 2u);
    // Innermost last: telemetry's own frames, then the thread's body in this file.
    EXPECT_EQ(frames.back()["filename"], "core/src/telemetry/crash_reports.cpp");
    // Searched for by name, because the number of telemetry's own frames inside it is not fixed.
    // The match is on a part of the text, as the function name may carry its namespace and
    // parameters.
    const auto body = std::find_if(frames.begin(), frames.end(), [](const json& f) {
        return f["function"].get<std::string>().find("panic_on_named_thread") != std::string::npos;
    });
    // Has to be fatal: the iterator is dereferenced below and also ends the range of outer frames.
    ASSERT_NE(body, frames.end()) << frames.dump(1);
    EXPECT_EQ((*body)["filename"], "core/tests/telemetry/telemetry_test.cpp");
    EXPECT_EQ((*body)["in_app"], true);
    EXPECT_EQ((*body)["resolved"], true);
    EXPECT_TRUE((*body)["lineno"].is_number());
    EXPECT_EQ((*body)["colno"], nullptr);
    // Outside the body the thread was started by the C and C++ runtimes, whose frames are not
    // the core's (how many of them are left depends on the optimisation level).
    EXPECT_TRUE(std::any_of(frames.begin(), body, [](const json& f) { return f["in_app"] == false; }))
        << frames.dump(1);

    // The runtime error takes the same way as the panic but counts as handled, with level "error"
    // instead of "fatal".
    const auto& error = reports[1].properties;
    EXPECT_EQ(error["component"], "core-runtime");
    EXPECT_EQ(error["exception_kind"], "runtime_error");
    EXPECT_EQ(error["$exception_level"], "error");
    EXPECT_EQ(error["$exception_list"][0]["type"], "RuntimeError");
    EXPECT_EQ(error["$exception_list"][0]["mechanism"]["handled"], true);
    EXPECT_EQ(error["session_id"], *current_session_id());
    // An extension's fault is reported once: nothing is kept for the next start.
    EXPECT_FALSE(fs::exists(rig.dir.path() / "telemetry_exception.json"));
}

}  // namespace
}  // namespace velkora::telemetry
