/*
 * Starts the core as a separate process with a local HTTP server as its analytics service and
 * checks what arrives there. The service's address and key reach the core through environment
 * variables, so these are set before a core starts. Each test runs two cores one after the other
 * on the same temporary directory, because the second run depends on what the first left in its
 * configuration: the identity with its opt-out switch, or the report of a crash.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/control.hpp"
#include "support/core_process.hpp"
#include "support/http_test_server.hpp"

namespace velkora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::CoreUnderTest;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kTelemetryPrivateNetwork = test::enter_private_network();

// The analytics service of the cores these tests start: the local server.
class AnalyticsEnvironment {
public:
    explicit AnalyticsEnvironment(const test::HttpTestServer& server) {
        ::setenv("VELKORA_TELEMETRY_ENDPOINT", server.url().c_str(), 1);
        ::setenv("VELKORA_TELEMETRY_KEY", "phc_ProcessTestKeyForTheLocalServerOnly000000", 1);
    }
    // Removes the variables; values they had before the test are not put back.
    ~AnalyticsEnvironment() {
        ::unsetenv("VELKORA_TELEMETRY_ENDPOINT");
        ::unsetenv("VELKORA_TELEMETRY_KEY");
    }
};

struct Sent {
    std::string name;
    json properties;
    // Stands beside the properties in a batch entry, not inside them.
    std::string distinct_id;
};

// Parses every request received so far on each call, and returns the events in the order the
// server lists them.
std::vector<Sent> sent_events(const test::HttpTestServer& server) {
    std::vector<Sent> out;
    for (const auto& request : server.requests()) {
        const json body = json::parse(request.body);
        for (const auto& entry : body["batch"]) out.push_back({entry["event"], entry["properties"], entry["$distinct_id"]});
    }
    return out;
}

std::optional<Sent> wait_for_event(const test::HttpTestServer& server, std::string_view name,
                                   std::chrono::milliseconds deadline = 15s) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (std::size_t seen = 0;;) {
        for (auto& event : sent_events(server))
            if (event.name == name) return event;
        // A request that arrives between the search and this count is already included, so the
        // wait below would not notice it. The limit of 500 ms brings the loop back to search
        // again.
        seen = server.requests().size();
        // Checked after a search, so even a deadline of zero looks once.
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        (void)server.wait_for(seen + 1, 500ms);
    }
}

void shut_down(CoreUnderTest& core) {
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(runtime::send_control_command(runtime::ControlCommand::shutdown, 2s));
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
}

TEST(TelemetryProcess, ARunningCoreReportsToTheServiceUntilTheUserOptsOut) {
    if (!kTelemetryPrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
    test::HttpTestServer server;
    AnalyticsEnvironment environment(server);
    test::TempDir tmp;
    {
        CoreUnderTest core(tmp.path());
        ASSERT_TRUE(core.read_port()) << core.stderr_text();
        const auto started = wait_for_event(server, "app_started");  // at the first tick, 5 s in
        ASSERT_TRUE(started) << core.core_log();
        // Read after app_started has arrived, when the core already has an identity to send.
        const auto identity = json::parse(test::read_file(core.config_dir / "telemetry.json"));
        EXPECT_EQ(started->distinct_id, identity["distinctId"]);
        EXPECT_EQ(started->properties["os"], "linux");
        EXPECT_EQ(started->properties["app_version"], "3.0.1");
        EXPECT_TRUE(started->properties["session_id"].is_string());
        shut_down(core);
        // The exit sequence's events went out before the process ended.
        const auto events = sent_events(server);
        for (const char* name : {"session_summary", "app_shutdown", "system_hardware_info"})
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Sent& e) { return e.name == name; })) << name;
        // Searches for the beginning of the key only, so a shortened form in the log fails as
        // well.
        EXPECT_EQ(core.core_log().find("phc_ProcessTestKey"), std::string::npos);  // the key is never logged
    }

    // The opt-out as the switch saves it; the next run sends nothing at all.
    auto identity = json::parse(test::read_file(tmp.path() / "config" / "telemetry.json"));
    // Changes this one field and keeps the rest of the identity as the first core saved it.
    identity["enabled"] = false;
    test::write_file(tmp.path() / "config" / "telemetry.json", identity.dump());
    // Taken after the first core has exited, so none of its requests can still raise the count.
    const std::size_t before = server.requests().size();
    {
        CoreUnderTest core(tmp.path());
        ASSERT_TRUE(core.read_port()) << core.stderr_text();
        // Shows that the core got as far as reading the switch. Without this, an unchanged count
        // could also come from a core stopped too early.
        EXPECT_NE(core.wait_for_log("telemetry disabled by user config"), "");
        shut_down(core);
    }
    // Compared after the exit, so events of the shutdown sequence would be noticed too.
    EXPECT_EQ(server.requests().size(), before);
}

TEST(TelemetryProcess, ACrashLeavesAReportThatTheNextStartSends) {
    test::HttpTestServer server;
    AnalyticsEnvironment environment(server);
    test::TempDir tmp;
    {
        CoreUnderTest crash(tmp.path(), {"--crash-test"});
        ASSERT_TRUE(crash.read_port()) << crash.stderr_text();
        // The core ends by itself here, with status 101 instead of the 0 of an orderly shutdown.
        EXPECT_EQ(crash.process.wait(10s), 101);
    }
    const fs::path pending = tmp.path() / "config" / "telemetry_exception.json";
    // Stops the test if the crash left no file, since the second core would then have nothing to
    // send.
    ASSERT_TRUE(fs::exists(pending));
    {
        CoreUnderTest core(tmp.path());
        ASSERT_TRUE(core.read_port()) << core.stderr_text();
        const auto report = wait_for_event(server, "$exception", 5s);  // sent at once, not at the tick
        ASSERT_TRUE(report) << core.core_log();
        EXPECT_EQ(report->properties["component"], "core");
        EXPECT_EQ(report->properties["message"], "Crash test requested via --crash-test");
        EXPECT_EQ(report->properties["$exception_level"], "fatal");
        EXPECT_EQ(report->properties["thread_name"], "main");
        const auto& frames = report->properties["$exception_list"][0]["stacktrace"]["frames"];
        // One frame that names this source file and is marked as the program's own is enough; the
        // other frames may differ.
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const json& f) {
            return f["filename"] == "core/src/runtime/core_main.cpp" && f["in_app"] == true;
        })) << frames.dump(1);
        // The file is gone once its report has arrived, so a later start does not find it again.
        EXPECT_FALSE(fs::exists(pending));
        shut_down(core);
    }
}

}  // namespace
}  // namespace velkora::telemetry
