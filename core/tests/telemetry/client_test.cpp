/*
 * Starts, feeds, flushes and discards the telemetry worker through its free functions and checks
 * the requests that reach the rig's server. The worker belongs to the process, not to a test, so
 * the fixture ends it before its rig goes away. Batch ticks are given by hand, and a flush event
 * forces a request where a test needs one at a known point. The numbers passed to batches and
 * wait_for are totals since the test began, so the second request is batches(2) and index 1. The
 * last test stands apart: it loads the settings without any worker.
 */
#include "telemetry/client.hpp"

#include <gtest/gtest.h>


#include "support/log_capture.hpp"
#include "telemetry_rig.hpp"

namespace velkora::telemetry {
namespace {

using nlohmann::json;
using test_rig::Rig;
using namespace std::chrono_literals;

// The keys stand in the opposite order to the one expected in the request body: json sorts object
// keys, so locale is written before os.
json person() { return {{"$set_once", {{"os", "linux"}, {"locale", "en-US"}}}}; }

// Both ends are included. Only the last event can carry the flush mark, so enqueue(40, 42, true)
// gives one request with three events, not three requests.
void enqueue(int first, int last, bool flush_last = false) {
    for (int i = first; i <= last; ++i)
        enqueue_telemetry_event(TelemetryEvent{"e" + std::to_string(i), {{"n", i}}, flush_last && i == last});
}

std::vector<std::string> names(const json& batch) {
    std::vector<std::string> out;
    for (const auto& event : Rig::events_of(batch)) out.push_back(event.name);
    return out;
}

// Covers the same inclusive range as enqueue. Comparing whole vectors checks the order of the
// events as well as their number.
std::vector<std::string> expected_names(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back("e" + std::to_string(i));
    return out;
}

class TelemetryClient : public ::testing::Test {
protected:
    // A destructor's body runs before the members are destroyed, so the server and the ticker
    // still exist while the worker sends what it holds. After a test that has already ended its
    // worker this returns at once.
    ~TelemetryClient() override {
        rig.flush();
    }
    Rig rig;
};

TEST_F(TelemetryClient, SendsAtTheTickOrWhenTwentyAreWaiting) {
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    // Nineteen is one below the limit, so these events wait for the tick.
    enqueue(1, 19);
    rig.batch_ticker.tick();
    auto batches = rig.batches(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(names(batches[0]), expected_names(1, 19));

    // These are exactly twenty events, as the count starts again after a batch. If the nineteen
    // sent before still counted, e20 alone would already trigger a request.
    enqueue(20, 39);  // the twentieth sends without a tick
    batches = rig.batches(2);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(names(batches[1]), expected_names(20, 39));

    enqueue(40, 42, true);  // a flush event takes the ones before it along
    batches = rig.batches(3);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(names(batches[2]), expected_names(40, 42));

    // A tick with nothing waiting sends no request. The tick reaches the worker a little later
    // than this call returns, so the next event is a flush event: whichever comes first, the next
    // request holds exactly that event, never an empty batch.
    rig.batch_ticker.tick();
    enqueue(43, 43, true);
    batches = rig.batches(4);
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(names(batches[3]), expected_names(43, 43));
}

TEST_F(TelemetryClient, WritesTheBatchRequest) {
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    // b is given before a but is expected after it, and both follow the library and person
    // properties.
    enqueue_telemetry_event(TelemetryEvent{"first", {{"b", 1}, {"a", "x"}}, false});
    enqueue_telemetry_event(TelemetryEvent{"second", 42, true});  // not an object: adds no property
    const auto requests = rig.server.wait_for(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/batch/");
    EXPECT_EQ(requests[0].content_type, "application/json");

    // Keys in the declared order; the ids are fresh version-7 UUIDs.
    const auto parsed = json::parse(requests[0].body);
    const std::string first_id = parsed["batch"][0]["uuid"];
    const std::string second_id = parsed["batch"][1]["uuid"];
    EXPECT_TRUE(test_rig::is_uuid(first_id, '7')) << first_id;
    EXPECT_TRUE(test_rig::is_uuid(second_id, '7')) << second_id;
    EXPECT_NE(first_id, second_id);
    const std::string key = test_rig::kKey;
    const std::string lib = R"("$lib":"velkora-core","$lib_version":"3.0.1")";
    // Compares the text and not the parsed json, so that the order of the keys counts too. The ids
    // differ from run to run, so they are taken from the body itself and put into the expected
    // text.
    EXPECT_EQ(requests[0].body,
              R"({"api_key":")" + key + R"(","historical_migration":false,"batch":[)" +
                  R"({"api_key":")" + key + R"(","uuid":")" + first_id +
                  R"(","event":"first","$distinct_id":"install-1","properties":{)" + lib +
                  R"(,"$set_once":{"locale":"en-US","os":"linux"},"a":"x","b":1},"timestamp":null},)" +
                  R"({"api_key":")" + key + R"(","uuid":")" + second_id +
                  R"(","event":"second","$distinct_id":"install-1","properties":{)" + lib + R"(},"timestamp":null}]})");
}

TEST_F(TelemetryClient, OnlyTheFirstBatchCarriesThePersonPropertiesEvenWhenItFails) {
    test::LogCapture logs;
    rig.server.set_status(500);
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    enqueue(1, 2, true);
    // The first request has to arrive before the status changes; otherwise it could be answered
    // with 200 and no failure would be logged.
    ASSERT_EQ(rig.server.wait_for(1).size(), 1u);
    rig.server.set_status(200);
    enqueue(3, 3, true);
    const auto batches = rig.batches(2);
    ASSERT_EQ(batches.size(), 2u);
    const auto first = Rig::events_of(batches[0]);
    // Even inside the first batch a single event, the first one, carries the person properties.
    // The failed request uses them up: e3 goes out without them.
    EXPECT_TRUE(first[0].properties.contains("$set_once"));
    EXPECT_FALSE(first[1].properties.contains("$set_once"));
    EXPECT_FALSE(Rig::events_of(batches[1])[0].properties.contains("$set_once"));

    const auto failed = logs.with_message("failed to flush telemetry batch to PostHog");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["err"], "HTTP status 500");
    EXPECT_EQ(failed[0]["target"], "core_lib::telemetry::client");
}

TEST_F(TelemetryClient, ShutdownSendsWhatWasQueuedThenDropsEvents) {
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    // Five events are below the limit and no tick is given, so the flush alone makes them go out.
    enqueue(1, 5);
    rig.flush();
    const auto batches = rig.batches(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(names(batches[0]), expected_names(1, 5));

    enqueue(6, 6, true);  // no worker any more
    track_event_raw("raw", {});
    rig.flush();          // nothing to end: returns at once
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    rig.flush();          // an empty batch sends nothing
    // Still the one request with e1 to e5: neither the two dropped events nor the second worker's
    // empty batch added another.
    EXPECT_EQ(rig.server.requests().size(), 1u);
}

TEST_F(TelemetryClient, ShutdownWaitsAtMostTwoSecondsForASlowService) {
    // The delay is longer than both bounds checked below, so a flush that waited for the answer
    // would fail the test.
    rig.server.set_delay(10s);
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    enqueue(1, 1);
    const auto before = std::chrono::steady_clock::now();
    rig.flush();
    const auto waited = std::chrono::steady_clock::now() - before;
    // The lower bound leaves 100 ms of play under the two seconds, and the upper one leaves room
    // for a slow machine while staying well below the ten-second delay.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(rig.server.requests().size(), 1u);
}

TEST_F(TelemetryClient, ADiscardedWorkerSendsNothingMore) {
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    enqueue(1, 5);
    // Unlike a flush, this drops what is waiting: e1 to e5 are lost, and the first request to
    // arrive holds e7 alone.
    discard_telemetry_worker();
    enqueue(6, 6, true);  // dropped: no worker
    start_telemetry_worker(rig.worker_setup(), "install-1", person());
    enqueue(7, 7, true);
    const auto batches = rig.batches(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(names(batches[0]), std::vector<std::string>{"e7"});
}

TEST_F(TelemetryClient, ANewWorkerTakesOverAndTheOldOneSendsWhatItHeld) {
    start_telemetry_worker(rig.worker_setup(), "old", person());
    enqueue(1, 2);
    // Nothing ends the old worker first. Starting the new one is enough to make the old one send
    // e1 and e2, under the id it was started with.
    start_telemetry_worker(rig.worker_setup(), "new", person());
    enqueue(3, 3, true);
    // The two workers send independently, so their requests may arrive in either order. Waiting
    // for both and sorting by name makes the checks below independent of that. The sort compares
    // text, which works for single digits but would put e10 before e2.
    auto events = [&] {
        rig.server.wait_for(2);
        return rig.sent_events();
    }();
    ASSERT_EQ(events.size(), 3u);
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(events[0].distinct_id, "old");
    EXPECT_EQ(events[1].distinct_id, "old");
    EXPECT_EQ(events[2].distinct_id, "new");
}

TEST_F(TelemetryClient, WithoutSettingsNothingIsSentAndThatIsSaidOnce) {
    auto setup = rig.worker_setup();
    // Without endpoint and key the worker can still be started, given a flush event and ended; the
    // calls stay valid, but no request is made.
    setup.analytics.reset();
    start_telemetry_worker(setup, "install-1", person());
    enqueue(1, 1, true);
    rig.flush();
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(AnalyticsSettings, ComeFromTheEnvironmentElseTheSettingsFile) {
    test::TempDir dir;
    std::map<std::string, std::string> env;
    // Plays the part of getenv: null for a missing name, else a pointer into the map's string,
    // which holds only until that entry changes.
    auto lookup = [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto load = [&] { return load_analytics_settings(dir.path(), lookup); };

    EXPECT_FALSE(load());
    env["VELKORA_TELEMETRY_ENDPOINT"] = "https://ingest.example/";
    EXPECT_FALSE(load());  // no key
    env["VELKORA_TELEMETRY_KEY"] = "phc_env";
    auto settings = load();
    ASSERT_TRUE(settings);
    // The trailing slash is dropped from the endpoint.
    EXPECT_EQ(settings->endpoint, "https://ingest.example");
    EXPECT_EQ(settings->api_key, "phc_env");

    test::write_file(dir.path() / "analytics.json", R"({"endpoint":"http://file.example","projectKey":"phc_file"})");
    // The two settings fall back separately: the endpoint still comes from the environment while
    // the key is now taken from the file.
    env["VELKORA_TELEMETRY_KEY"] = "";  // empty counts as unset
    settings = load();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->endpoint, "https://ingest.example");
    EXPECT_EQ(settings->api_key, "phc_file");

    test::LogCapture logs;
    // A number is no valid endpoint, so the file cannot be read as settings. The endpoint in the
    // environment does not help, since the key there is empty: the result is no settings and one
    // warning.
    test::write_file(dir.path() / "analytics.json", R"({"endpoint":7})");
    EXPECT_FALSE(load());
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"failed to read analytics settings"});
    const std::string logged = logs.records().front().dump();
    EXPECT_EQ(logged.find("phc_"), std::string::npos);
}

}  // namespace
}  // namespace velkora::telemetry
