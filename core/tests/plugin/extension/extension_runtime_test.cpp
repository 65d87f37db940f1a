/*
 * Runs Lua extension scripts in real extension threads and checks how the runtime starts them,
 * routes events to them, stops them and cleans up after them. A test writes its scripts into a
 * fixture world, loads them into the registry and then starts them, in that order. The scripts
 * answer through ext.page_emit into the world's sink, which the test thread reads together with
 * the captured log and the device and LED lock tables. As the scripts run on other threads, a test
 * first waits for a message, a log record or the end of a stop, and only then compares.
 */
#include "plugin/extension/extension_runtime.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "manager/fake_controller.hpp"
#include "manager/logical_device.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/refused_threads.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::extension::test {
namespace {

using velkora::test::LogCapture;
using velkora::test::RefusedThreadNames;
using velkora::test::refused_thread_text;

// Reports what reaches the extension through its page messages: every callback sends
// {cb = name, ...} with its arguments; a page message "done?" is answered with {cb = "done"}.
constexpr std::string_view kEchoScript = R"(
local function send(name, a, b) ext.page_emit({cb = name, a = a, b = b}) end
return {
  on_start = function() send('on_start', ext.net ~= nil, debug ~= nil) end,
  on_page_message = function(data) if data == 'done?' then send('done') else send('on_page_message', data) end end,
  on_scan_devices = function() send('on_scan_devices') end,
  on_devices_changed = function(data) send('on_devices_changed', data) end,
  on_led_locks_changed = function(data) send('on_led_locks_changed', data) end,
  on_system_media_changed = function(data) send('on_system_media_changed', data) end,
  on_system_state_changed = function(topic, data) send('on_system_state_changed', topic, data) end,
  on_stop = function() send('on_stop') end,
}
)";

// Each message must be a JSON object: value() throws on a plain string or number, so scripts that
// emit bare text are checked through the sink instead. An object without "cb" gives an empty name,
// which keeps the positions aligned with the messages.
std::vector<std::string> callbacks(const std::vector<nlohmann::json>& sent) {
    std::vector<std::string> out;
    for (const auto& data : sent) out.push_back(data.value("cb", ""));
    return out;
}

// The error text of a start; empty when it succeeded.
std::string error_of(const std::expected<void, std::string>& started) { return started ? "" : started.error(); }

// Takes the table's mutex because extension threads can register devices while a test counts them.
std::size_t device_count(manager::DeviceManager& manager) {
    std::lock_guard lock(manager.table.mutex);
    return manager.table.devices.size();
}

// Puts a device straight into the manager's table, without any script registering it. The owner is
// the extension id by which a later clean-up finds the device. A failed ASSERT_TRUE here leaves
// only this helper, not the calling test.
void attach_device(manager::DeviceManager& manager, std::string port, std::string owner) {
    auto controller = std::make_unique<manager::testing::FakeController>();
    controller->port_ = std::move(port);
    controller->serial_ = controller->port_;
    controller->owner_ = std::move(owner);
    controller->outputs_ = {manager::testing::linear_output("a", 2)};
    ASSERT_TRUE(manager::attach_controller(manager.table, std::move(controller), manager::ControllerOrigin::extension));
}

// Adds a runtime to the fixture world. The runtime is built on the base's manager and sink, so the
// base has to be complete first, and this member is released before them.
struct RuntimeWorld : ExtensionWorld {
    std::shared_ptr<ExtensionRuntime> runtime;

    // The stop bound is how long a stop waits for an extension's thread before it leaves it
    // behind; tests of that case pass a short one. A given start function takes the place of the
    // usual way to start threads, so that a test can refuse some. The runtime gets the manager's
    // own LED locks, so a test sees the same locks through the manager.
    explicit RuntimeWorld(std::chrono::milliseconds stop_bound = kDefaultStopBound, platform::ThreadStart start = {}) {
        runtime = std::make_shared<ExtensionRuntime>(manager, sink, manager->led_locks, stop_bound, std::move(start));
    }

    // Sorted, so that a comparison does not depend on the order in which the runtime lists its
    // extensions.
    std::vector<std::string> sorted_running_ids() const {
        auto ids = runtime->running_ids();
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Whether the extension answers its page messages (its thread runs the script).
    bool answers(std::string_view id) {
        // An extension that does not run makes settle give up after its 20 seconds, so this then
        // returns false instead of hanging.
        const auto names = callbacks(settle(id));
        return std::find(names.begin(), names.end(), "done") != names.end();
    }

    // Waits until the extension has answered every message queued before (the scripts answer the
    // page message "done?" with {cb = "done"}), and gives what it sent.
    std::vector<nlohmann::json> settle(std::string_view id) {
        // Counts the answers instead of looking for one, as the sink keeps those of earlier calls.
        const auto answers = [&] {
            const auto names = callbacks(sink->data_of(page_event(id)));
            return std::count(names.begin(), names.end(), std::string("done"));
        };
        // Has to be read before the message is sent. A quick answer would otherwise be counted as
        // an old one, and the loop would wait until its deadline.
        const auto before = answers();
        send_page_message(*runtime, id, "done?");
        // Other messages may arrive before the answer, so each new one only leads to a new count.
        // If the answer lands between the count and the reading of the size, wait_for waits for a
        // message that may never come; the 100 ms limit keeps that cheap.
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             answers() == before && std::chrono::steady_clock::now() < deadline;)
            (void)sink->wait_for(page_event(id), sink->data_of(page_event(id)).size() + 1, 100ms);
        return sink->data_of(page_event(id));
    }
};

// Each script reports which host entries it finds, so the test sees the effect of a permission
// from inside Lua.
TEST(ExtensionRuntime, GivesEachExtensionTheHostTableItsPermissionsAllow) {
    RuntimeWorld world;
    // A nil value in a Lua table constructor leaves no key, so pairs visits only the entries that
    // exist. The fallback to an empty table lets net.tcp and net.http be read when ext.net is
    // missing. Sorting is needed because pairs has no fixed order: with HTTP alone the report is
    // "http net".
    constexpr std::string_view kReport = R"(
return { on_start = function()
  local net = ext.net or {}
  local found = {}
  for name, present in pairs({net = ext.net, tcp = net.tcp, http = net.http, process = ext.spawn_process,
                              hid = ext.hid_enumerate, system = ext.system, debug = debug}) do
    found[#found + 1] = name
  end
  table.sort(found)
  ext.page_emit(table.concat(found, ' '))
end })";
    // The id, the permissions as JSON and the expected report. The "near" row holds names that
    // differ from real ones in case, a trailing space or the part after the colon, and none of
    // them may grant anything.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"none", "[]", ""},
        {"tcp", R"(["network:tcp"])", "net tcp"},
        {"http", R"(["network:http"])", "http net"},
        {"both", R"(["network:http","network:tcp"])", "http net tcp"},
        {"all", R"(["network"])", "http net tcp"},
        {"near", R"(["Network","network ","network:udp","native:","System:info"])", ""},
        {"native", R"(["native"])", "debug"},
        {"process", R"(["process"])", "process"},
        {"hid", R"(["hardware:hid"])", "hid"},
        {"system", R"(["system:info"])", "system"},
    };
    for (const auto& [id, permissions, unused] : cases) world.add_extension(id, kReport, permissions);
    world.load();
    start_enabled_extensions(*world.runtime);
    // An extension without permissions still sends one empty string, so "nothing granted" can be
    // told from "never ran".
    for (const auto& [id, unused, expected] : cases)
        EXPECT_EQ(world.sink->wait_for(page_event(id)), std::vector<nlohmann::json>{expected}) << id;
    EXPECT_EQ(world.runtime->running_count(), std::size(cases));
    stop_all_extensions(*world.runtime);
    EXPECT_EQ(world.runtime->running_count(), 0u);
}

// Sends the same events to three extensions with different permissions and compares what each one
// saw, in order.
TEST(ExtensionRuntime, RoutesEventsByPermission) {
    RuntimeWorld world;
    world.add_extension("plain", kEchoScript);
    world.add_extension("watcher", kEchoScript, R"(["system:process","media:session"])");
    world.add_extension("focus", kEchoScript, R"(["system:window-focus"])");
    world.load();
    for (const char* id : {"plain", "watcher", "focus"}) start_extension(*world.runtime, id);

    const nlohmann::json data = {{"value", 1}};
    // "Devices-changed" and "notification" appear in none of the expected lists below: event names
    // are matched with their case, and an event without a callback is dropped.
    for (const char* event : {"devices-changed", "Devices-changed", "system.process.changed", "system.focus.changed",
                              "system.media.changed", "notification", "led-locks-changed"})
        dispatch_extension_event(*world.runtime, event, data);
    broadcast_scan_devices(*world.runtime);
    send_page_message(*world.runtime, "watcher", 7);
    send_page_message(*world.runtime, "nobody", 7);

    // The "done?" of settle is queued behind the events sent above, so once it is answered they
    // have all been handled. A string as first argument is the topic and is added to the name, as
    // in "on_system_state_changed:process"; the page message 7 is a number and leaves the name
    // bare.
    const auto routed = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& sent : world.settle(id)) {
            const std::string cb = sent.value("cb", "");
            if (cb == "on_start" || cb == "done") continue;
            out.push_back(sent.contains("a") && sent["a"].is_string() ? cb + ":" + sent["a"].get<std::string>() : cb);
            if (cb != "on_page_message" && cb != "on_scan_devices") {
                // The system state callback gets its topic first, so the event's data is in "b"
                // there and in "a" for the others.
                EXPECT_EQ(sent.value(cb == "on_system_state_changed" ? "b" : "a", nlohmann::json()), data) << id << " " << cb;
            }
        }
        return out;
    };
    EXPECT_EQ(routed("plain"), (std::vector<std::string>{"on_devices_changed", "on_led_locks_changed", "on_scan_devices"}));
    // The order is that of the dispatches. The process permission does not bring the focus event,
    // though both arrive in the same callback; only the topic tells them apart.
    EXPECT_EQ(routed("watcher"),
              (std::vector<std::string>{"on_devices_changed", "on_system_state_changed:process", "on_system_media_changed",
                                        "on_led_locks_changed", "on_scan_devices", "on_page_message"}));
    EXPECT_EQ(routed("focus"), (std::vector<std::string>{"on_devices_changed", "on_system_state_changed:window_focus",
                                                         "on_led_locks_changed", "on_scan_devices"}));
}

TEST(ExtensionRuntime, DropsThe257thEventWhileAStopLandsBehindTheOthers) {
    // "devices-changed" carries every device, so only its newest copy waits; the other events
    // queue up to the bound.
    const std::tuple<std::string_view, std::string_view, nlohmann::json> cases[] = {
        {"led-locks-changed", "on_led_locks_changed", {{"count", 256}, {"last", 255}}},
        {"devices-changed", "on_devices_changed", {{"count", 1}, {"last", 256}}},
    };
    for (const auto& [event, callback, seen] : cases) {
        RuntimeWorld world;
        // The script sleeps inside on_start, so its thread takes no event from the queue while the
        // test fills it. The on_stop callback reports how many events came through and which was
        // the last.
        world.add_extension("busy", R"(
local count, last = 0, nil
return {
  on_start = function() ext.page_emit('started') ext.sleep(10^9) end,
  )" + std::string(callback) + R"( = function(data) count = count + 1 last = data end,
  on_stop = function() ext.page_emit({count = count, last = last}) end,
})");
        world.load();
        start_extension(*world.runtime, "busy");
        // Without this wait the events could be sent before the script is in its sleep.
        ASSERT_EQ(world.sink->wait_for(page_event("busy")).size(), 1u);
        // Sends 0 to 256. For "led-locks-changed" the values 0 to 255 fill the 256 places and 256
        // is dropped, so the count is 256 and the last is 255. For "devices-changed" each event
        // replaces the waiting one, so one call sees 256.
        for (int i = 0; i < 257; ++i) dispatch_extension_event(*world.runtime, event, i);
        // The stop ends the sleep (which would last for days), and the queued events come first.
        stop_extension(*world.runtime, "busy");
        // Needs no wait: the stop returns after the thread has run on_stop, so its report already
        // follows "started".
        const auto sent = world.sink->data_of(page_event("busy"));
        ASSERT_EQ(sent.size(), 2u) << event;
        EXPECT_EQ(sent[1], seen) << event;
    }
}

TEST(ExtensionRuntime, StopEndsAScriptThatNeverReturns) {
    LogCapture logs;
    RuntimeWorld world;
    // An error raised once in the inner loop would be caught by pcall, and the outer loop would
    // begin again. The stop therefore has to end the script in spite of pcall, and on_stop must
    // still be able to run afterwards.
    world.add_extension("spinner", R"(return {
      on_start = function()
        ext.page_emit('spinning')
        while true do pcall(function() while true do end end) end
      end,
      on_stop = function() ext.page_emit('stopped') end,
    })");
    world.load();
    start_extension(*world.runtime, "spinner");
    ASSERT_EQ(world.sink->wait_for(page_event("spinner")).size(), 1u);
    stop_extension(*world.runtime, "spinner");
    EXPECT_EQ(world.sink->data_of(page_event("spinner")), (std::vector<nlohmann::json>{"spinning", "stopped"}));
    EXPECT_TRUE(logs.with_message("extension did not stop in time; leaving its thread to finish").empty());
    // Exactly one failure, that of the interrupted on_start; a second would mean that the
    // interruption also hit on_stop.
    const auto failed = logs.with_message("lua callback failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].value("err", "").find("plugin is stopping"), std::string::npos);
}

TEST(ExtensionRuntime, StopRunsOnStopAndCleansUp) {
    LogCapture logs;
    RuntimeWorld world;
    world.add_extension("acme.lamps", kEchoScript);
    world.add_extension("acme.quiet", kEchoScript);
    world.load();
    attach_device(*world.manager, "ext:lamp-1", "acme.lamps");
    attach_device(*world.manager, "ext:lamp-2", "acme.lamps");
    attach_device(*world.manager, "ext:other", "someone.else");
    // The extension holds one lock on a device of another owner and one on its own, and the other
    // owner holds a lock on the same output. The clean-up thus has to go by the owner of a lock,
    // not by the device or output it is on.
    auto& led_locks = *world.manager->led_locks;
    (void)led_locks.lock_leds("acme.lamps", "ext:other", "a", {0}, {});
    (void)led_locks.lock_leds("someone.else", "ext:other", "a", {1}, {});
    (void)led_locks.lock_leds("acme.lamps", "ext:lamp-1", "a", {1}, {});
    start_extension(*world.runtime, "acme.lamps");
    start_extension(*world.runtime, "acme.quiet");
    world.settle("acme.lamps");
    world.settle("acme.quiet");
    ASSERT_EQ(device_count(*world.manager), 3u);

    stop_extension(*world.runtime, "acme.lamps");
    EXPECT_EQ(callbacks(world.sink->data_of(page_event("acme.lamps"))).back(), "on_stop");
    EXPECT_EQ(device_count(*world.manager), 1u);
    // Two devices go, but the change is announced once for both.
    EXPECT_EQ(world.sink->data_of("devices-changed").size(), 1u);
    const auto disconnected = world.telemetry->disconnected();
    ASSERT_EQ(disconnected.size(), 2u);
    // "ext:lamp-" has nine characters, so substr(9) leaves the number: "ext:lamp-1" belongs to the
    // device id ending in "ext_lamp_1".
    for (const auto& [port, device_id] : disconnected) EXPECT_EQ(device_id, "Acme-Strip-ext_lamp_" + port.substr(9)) << port;
    // Only "ext:other" is still listed, with the other owner's LED 1; the extension's lock on LED
    // 0 there is gone too.
    const auto locks = led_locks.list_led_locks_for_ports({"ext:other", "ext:lamp-1"});
    ASSERT_EQ(locks.size(), 1u);
    ASSERT_EQ(locks[0].locked_leds.size(), 1u);
    EXPECT_EQ(locks[0].locked_leds[0].owner, "someone.else");
    EXPECT_EQ(world.runtime->running_ids(), std::vector<std::string>{"acme.quiet"});

    // An extension without devices leaves the device list alone.
    stop_extension(*world.runtime, "acme.quiet");
    EXPECT_EQ(world.sink->data_of("devices-changed").size(), 1u);
    // The message is matched as a whole: as part of the longer text in the next check it would be
    // found four times here.
    EXPECT_EQ(logs.with_message("extension stopped").size(), 2u);
    EXPECT_EQ(logs.with_message("extension stopped via stop_extension").size(), 2u);
    EXPECT_TRUE(logs.with_message("extension did not stop in time; leaving its thread to finish").empty());

    // Stopping what does not run does nothing and logs nothing.
    stop_extension(*world.runtime, "acme.quiet");
    EXPECT_EQ(logs.with_message("extension stopped via stop_extension").size(), 2u);
}

TEST(ExtensionRuntime, CleansUpAfterAFailedEntryScriptAndStartsItAnew) {
    LogCapture logs;
    RuntimeWorld world;
    world.add_extension("broken", "ext.page_emit('ran') error('boom')");
    world.add_extension("number", "return 5");
    world.load();
    attach_device(*world.manager, "ext:broken", "broken");
    start_extension(*world.runtime, "broken");
    start_extension(*world.runtime, "number");

    // No stop is called here. The scripts fail on their own threads after the starts have
    // returned, so the test polls for the record of the finished clean-up.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         logs.with_message("extension stopped").size() < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    const auto failures = logs.with_message("failed to evaluate extension entry script");
    ASSERT_EQ(failures.size(), 2u);
    // A set, because the two threads may fail in either order.
    std::set<std::string> errors;
    for (const auto& failure : failures) errors.insert(failure.value("err", ""));
    EXPECT_TRUE(errors.contains("error converting Lua number to table")) << ::testing::PrintToString(errors);
    EXPECT_EQ(device_count(*world.manager), 0u);
    EXPECT_EQ(world.sink->data_of("devices-changed").size(), 1u);
    EXPECT_EQ(world.sink->data_of(page_event("broken")), std::vector<nlohmann::json>{"ran"});
    EXPECT_TRUE(logs.with_message("lua callback failed").empty());

    // Still listed; messages to it go nowhere; a new start joins the ended thread and runs anew.
    EXPECT_EQ(world.runtime->running_count(), 2u);
    send_page_message(*world.runtime, "broken", 1);
    start_extension(*world.runtime, "broken");
    // The sink keeps the message of the first run, so the second "ran" proves that the script was
    // evaluated again.
    EXPECT_EQ(world.sink->wait_for(page_event("broken"), 2).size(), 2u);
    EXPECT_TRUE(logs.with_message("extension already running, skipping start").empty());
    // The thread of "number" ended long ago, but it is still listed, so the stop is carried out
    // and logged.
    stop_extension(*world.runtime, "number");
    EXPECT_EQ(logs.with_message("extension stopped via stop_extension").size(), 1u);
}

TEST(ExtensionRuntime, SkipsCallbacksThatAreNoFunctionsAndGoesOnAfterOnesThatFail) {
    LogCapture logs;
    RuntimeWorld world;
    // One callback raises and one is a number. Both extensions must still answer a page message
    // afterwards, and only the raised error may be logged.
    world.add_extension("raises", R"(return {
      on_start = function() error('start failed') end,
      on_page_message = function() ext.page_emit({cb = 'done'}) end,
      on_scan_devices = 5,
    })");
    world.add_extension("silent", R"(return { on_start = 5, on_page_message = function() ext.page_emit({cb = 'done'}) end })");
    world.load();
    start_extension(*world.runtime, "raises");
    start_extension(*world.runtime, "silent");
    broadcast_scan_devices(*world.runtime);
    EXPECT_EQ(callbacks(world.settle("raises")), std::vector<std::string>{"done"});
    EXPECT_EQ(callbacks(world.settle("silent")), std::vector<std::string>{"done"});
    const auto failed = logs.with_message("lua callback failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["callback"], "on_start");
    EXPECT_EQ(failed[0]["extension_id"], "raises");
    EXPECT_NE(failed[0].value("err", "").find("start failed"), std::string::npos);

    // A second start of a running extension starts no second thread.
    start_extension(*world.runtime, "raises");
    EXPECT_EQ(logs.with_message("extension already running, skipping start").size(), 1u);
    start_extension(*world.runtime, "unknown.id");
    EXPECT_EQ(logs.with_message("extension plugin not found in registry").size(), 1u);
    EXPECT_EQ(world.runtime->running_count(), 2u);
}

TEST(ExtensionRuntime, StartsOnlyTheEnabledExtensionsUntilItIsClosed) {
    LogCapture logs;
    RuntimeWorld world;
    start_enabled_extensions(*world.runtime);  // an empty registry: nothing, not even a log record
    EXPECT_TRUE(logs.records().empty()) << logs.records().size();

    world.add_extension("on", kEchoScript);
    world.add_extension("off", kEchoScript);
    world.add_extension("unknown", kEchoScript);
    world.load();
    // The extension "unknown" gets no state at all and is expected to run: only an explicit false
    // keeps one from starting.
    core::replace_extension_enabled_states({{"on", true}, {"off", false}});
    start_enabled_extensions(*world.runtime);
    auto ids = world.runtime->running_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"on", "unknown"}));
    const auto skipped = logs.with_message("skipping disabled extension");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["extension_id"], "off");

    // After the close, both the start of all enabled extensions and the start of a single one are
    // tried, and neither may leave anything running.
    close_extension_runtime(*world.runtime);
    stop_all_extensions(*world.runtime);
    start_enabled_extensions(*world.runtime);
    start_extension(*world.runtime, "off");
    EXPECT_EQ(world.runtime->running_count(), 0u);
    EXPECT_TRUE(world.runtime->stopping());
}

TEST(ExtensionRuntime, AThreadThatCannotStartFailsOnlyItsExtension) {
    // The two fields complement each other: what is refused must be missing from the running ids,
    // and nothing else may be.
    struct Case {
        std::set<std::string> refused;  // extension ids
        std::vector<std::string> running;
    };
    const Case cases[] = {
        {{}, {"a", "b", "c"}},
        {{"b"}, {"a", "c"}},
        {{"a", "c"}, {"b"}},
        {{"a", "b", "c"}, {}},
    };
    for (const auto& c : cases) {
        const std::string label = "refused " + std::to_string(c.refused.size()) + ", running " + std::to_string(c.running.size());
        LogCapture logs;
        // Declared before the world so that it outlives the runtime, which keeps the start
        // function taken from it.
        RefusedThreadNames threads;
        RuntimeWorld world(kDefaultStopBound, threads.start());
        for (const char* id : {"a", "b", "c"}) world.add_extension(id, kEchoScript);
        world.load();
        std::set<std::string> names;
        // The threads are refused by name, which is "ext-" followed by the extension id.
        for (const std::string& id : c.refused) names.insert("ext-" + id);
        threads.refuse(names);
        // One line per extension that did not start, in the order tried (the registry's).
        std::string error;
        // Builds the expected text in the registry's own order, so the test does not rely on that
        // order being alphabetical. Refusing "a" and "c" gives two lines with one line break
        // between them and none at the end.
        for (const auto& entry : core::extension_registry()->entries) {
            if (!c.refused.contains(entry.meta.id)) continue;
            if (!error.empty()) error += '\n';
            error += entry.meta.id + ": Failed to spawn extension thread: " + refused_thread_text();
        }

        EXPECT_EQ(error_of(start_enabled_extensions(*world.runtime)), error) << label;
        EXPECT_EQ(world.sorted_running_ids(), c.running) << label;
        for (const std::string& id : c.running) EXPECT_TRUE(world.answers(id)) << label << ": " << id;
        const auto records = logs.with_message("failed to spawn extension thread");
        ASSERT_EQ(records.size(), c.refused.size()) << label;
        for (const auto& record : records) {
            EXPECT_TRUE(c.refused.contains(record["extension_id"].get<std::string>())) << label << record;
            EXPECT_EQ(record["err"], refused_thread_text()) << label;
        }

        // Nothing of a failed start stays behind: the next start tries again.
        threads.refuse({});
        // The extensions that already run are skipped without an error, so the text is empty and
        // only the refused ones are started.
        EXPECT_EQ(error_of(start_enabled_extensions(*world.runtime)), "") << label;
        EXPECT_EQ(world.sorted_running_ids(), (std::vector<std::string>{"a", "b", "c"})) << label;
        for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(world.answers(id)) << label << ": " << id;
        stop_all_extensions(*world.runtime);
    }
}

TEST(ExtensionRuntime, AStartWhoseThreadCannotStartAnswersTheTextAndListsNothing) {
    RefusedThreadNames threads;
    RuntimeWorld world(kDefaultStopBound, threads.start());
    world.add_extension("a", kEchoScript);
    world.add_extension("b", kEchoScript);
    world.load();
    ASSERT_EQ(error_of(start_extension(*world.runtime, "a")), "");
    threads.refuse({"ext-b"});

    const std::string failed = "Failed to spawn extension thread: " + refused_thread_text();
    EXPECT_EQ(error_of(start_extension(*world.runtime, "b")), failed);
    EXPECT_EQ(world.runtime->running_ids(), std::vector<std::string>{"a"});
    send_page_message(*world.runtime, "b", "lost");  // no queue to put it in
    EXPECT_EQ(error_of(start_extension(*world.runtime, "b")), failed) << "not taken for a running extension";
    // Two refusals show that the second start really tried to make a thread again, instead of
    // being skipped.
    EXPECT_EQ(threads.refused(), (std::vector<std::string>{"ext-b", "ext-b"}));
    EXPECT_TRUE(world.answers("a"));

    threads.refuse({});
    EXPECT_EQ(error_of(start_extension(*world.runtime, "b")), "");
    EXPECT_EQ(world.runtime->running_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(world.answers("b"));
    const auto b_saw = callbacks(world.settle("b"));
    // The "done?" of settle is answered as "done" and not as on_page_message, so any
    // on_page_message here could only be the lost one.
    EXPECT_EQ(std::count(b_saw.begin(), b_saw.end(), "on_page_message"), 0) << "the message sent before it ran";
    EXPECT_EQ(error_of(start_extension(*world.runtime, "unknown.id")), "") << "an unknown id is only logged";
}

TEST(ExtensionRuntime, LeavesAThreadThatOutlivesTheBoundToFinishOnItsOwn) {
    LogCapture logs;
    RuntimeWorld world(100ms);
    world.add_extension("stuck", R"(
local fixture = require('velkora_native_fixture')
return { on_start = function() ext.page_emit('blocking') fixture.block_ms(1500) end })",
                        R"(["native"])");
    // The library has to be in place before the start, as the entry script requires it on its
    // first line.
    std::filesystem::create_directories(world.plugin_dir("stuck") / "lib");
    std::filesystem::copy_file(velkora::test::native_fixture_path(), world.plugin_dir("stuck") / "lib/velkora_native_fixture.so");
    world.load();
    start_extension(*world.runtime, "stuck");
    ASSERT_EQ(world.sink->wait_for(page_event("stuck")).size(), 1u);
    // The native call blocks for 1500 ms and cannot be interrupted like a Lua loop, so this stop
    // gives up after its 100 ms and returns while the thread still runs.
    stop_extension(*world.runtime, "stuck");
    EXPECT_EQ(logs.with_message("extension did not stop in time; leaving its thread to finish").size(), 1u);
    EXPECT_EQ(world.runtime->running_count(), 0u);
    // The thread goes on to its clean-up once the native call returns.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         logs.with_message("extension stopped").empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(logs.with_message("extension stopped").size(), 1u);
}

// A stop that waits for a thread stuck in native code holds no lock of the runtime: another
// extension starts and stops meanwhile. Once the stop has left the thread, what its run made is
// gone; the extension started anew registers the same device and lock, and the old run, once its
// native call returns, neither takes them over by registering and locking them again nor removes
// them in its late clean-up.
TEST(ExtensionRuntime, AStopThatWaitsHoldsNoLockAndTheLateCleanUpSparesTheNextRun) {
    LogCapture logs;
    // The bound has to leave time for the other extension to start, answer and stop while the stop
    // of the stuck one is still waiting.
    RuntimeWorld world(1500ms);
    // The script registers and locks at its start and again after the native call, so the old run
    // tries to take the same port and LED a second time. The page message names the file whose
    // creation ends the call.
    world.add_extension("stuck", R"(
local fixture = require('velkora_native_fixture')
local function take()
  ext.register_device({controller_port = 'stuck:1', outputs = {{id = 'a', leds_count = 2}}})
  ext.lock_leds('stuck:1', 'a', {0})
end
return {
  on_start = function()
    take()
    ext.page_emit('started')
  end,
  on_page_message = function(release)
    ext.page_emit('blocking')
    fixture.block_until(release, 60000)
    take()
  end,
})",
                        R"(["native"])");
    std::filesystem::create_directories(world.plugin_dir("stuck") / "lib");
    std::filesystem::copy_file(velkora::test::native_fixture_path(), world.plugin_dir("stuck") / "lib/velkora_native_fixture.so");
    world.add_extension("other", kEchoScript);
    world.load();
    const auto& locks = *world.manager->led_locks;
    const std::filesystem::path release = world.plugin_dir("stuck") / "release";
    ASSERT_EQ(error_of(start_extension(*world.runtime, "stuck")), "");
    ASSERT_EQ(world.sink->wait_for(page_event("stuck")).size(), 1u);
    send_page_message(*world.runtime, "stuck", release.string());
    // Waits for "blocking", so that the stop meets a thread in or just before its native call and
    // not an idle one.
    ASSERT_EQ(world.sink->wait_for(page_event("stuck"), 2).size(), 2u);
    ASSERT_EQ(device_count(*world.manager), 1u);

    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        stop_extension(*world.runtime, "stuck");
        stopped = true;
    });
    // A stopping extension leaves the running ids before its thread has ended, so an empty list
    // shows that the stop is under way.
    ASSERT_TRUE(velkora::test::eventually([&] { return world.runtime->running_ids().empty(); })) << "the stop has begun";
    EXPECT_EQ(error_of(start_extension(*world.runtime, "other")), "");
    EXPECT_TRUE(world.answers("other"));
    stop_extension(*world.runtime, "other");
    EXPECT_FALSE(stopped) << "the other extension waited for the stuck one's stop";
    stopping.join();
    EXPECT_EQ(logs.with_message("extension did not stop in time; leaving its thread to finish").size(), 1u);
    EXPECT_EQ(device_count(*world.manager), 0u) << "removed when the thread was left";
    EXPECT_FALSE(locks.output_has_led_locks("stuck:1", "a"));

    ASSERT_EQ(error_of(start_extension(*world.runtime, "stuck")), "");
    // The third message is the "started" of the new run, after "started" and "blocking" of the old
    // one. As it follows take() in the script, the new device and lock are in place here.
    ASSERT_EQ(world.sink->wait_for(page_event("stuck"), 3).size(), 3u);
    EXPECT_EQ(device_count(*world.manager), 1u);
    EXPECT_TRUE(locks.output_has_led_locks("stuck:1", "a"));
    // The old run's native call returns; it registers and locks again, and its thread ends after
    // its clean-up.
    std::ofstream(release).close();
    ASSERT_TRUE(velkora::test::eventually([&] { return logs.with_message("extension stopped").size() == 2; }, 30s))
        << "the other extension's and the old run's";
    EXPECT_EQ(device_count(*world.manager), 1u) << "the new run's device stays";
    EXPECT_TRUE(locks.output_has_led_locks("stuck:1", "a")) << "and so does its lock";
    EXPECT_EQ(world.runtime->running_ids(), std::vector<std::string>{"stuck"});
    // The new run must still own what it registered: its own stop removes the device and the lock
    // that the old run's clean-up left alone.
    stop_extension(*world.runtime, "stuck");
    EXPECT_EQ(device_count(*world.manager), 0u);
    EXPECT_FALSE(locks.output_has_led_locks("stuck:1", "a"));
}

}  // namespace
}  // namespace velkora::plugin::extension::test
