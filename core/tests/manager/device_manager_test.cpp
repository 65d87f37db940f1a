// The manager's state at start, its switches and the listeners that LED-lock and edit-preview
// changes reach.

#include <gtest/gtest.h>

#include "discovery_fakes.hpp"
#include "manager/device_manager.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::manager {
namespace {

using testing::FakeController;
using velkora::test::LogCapture;
using testing::TestManager;

// Puts a FakeController straight into the manager's table, so no enumerator or plugin factory
// takes part. ASSERT_TRUE leaves only this helper when it fails; the calling test runs on without
// the device.
void attach_port(TestManager& t, const std::string& port) {
    auto c = std::make_unique<FakeController>();
    c->port_ = port;
    ASSERT_TRUE(attach_controller(t.manager->table, std::move(c), ControllerOrigin::native));
}

TEST(PreloadDeviceConfigs, IndexesTheStoredDevicesAndStartsWithTheSwitches) {
    testing::TempDir dir;
    // The index key is the file name without its extension, so this file must come back as
    // "Acme-Strip-1" below.
    testing::write_file(dir / "devices/Acme-Strip-1.json", R"({"device":{"nickname":"Desk"},"effects":{}})");
    auto manager = preload_device_configs(dir.path(), {});
    {
        // The index is read under its own mutex, and the block releases it before the switches are
        // queried.
        std::lock_guard lock(manager->config_index.mutex);
        ASSERT_EQ(manager->config_index.entries.size(), 1u);
        EXPECT_EQ(manager->config_index.entries.begin()->first, "Acme-Strip-1");
    }
    EXPECT_TRUE(pause_mode_enabled(*manager));
    EXPECT_FALSE(is_linked_control_enabled(*manager));
    // Pointer identity matters here: the list must hold the very objects reachable as led_locks
    // and edit_previews, or a lock taken through one would be invisible to code that walks the
    // other.
    ASSERT_EQ(manager->demand_sources.size(), 3u);
    EXPECT_EQ(manager->demand_sources[1].get(), manager->led_locks.get());
    EXPECT_EQ(manager->demand_sources[2].get(), manager->edit_previews.get());
}

TEST(PreloadDeviceConfigs, AnUnreadableDevicesFolderGivesAnEmptyIndex) {
    testing::TempDir dir;
    // A plain file in the folder's place makes listing it fail without relying on permissions,
    // which a privileged test run would ignore.
    testing::write_file(dir / "devices", "not a folder");
    LogCapture logs;
    auto manager = preload_device_configs(dir.path(), {});
    EXPECT_TRUE(manager->config_index.entries.empty());
    // The failure costs only the index: a usable manager still comes back, with one warning that
    // names the configuration folder.
    const auto warnings = logs.with_message("failed to preload device configs; starting with an empty in-memory index");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["config_dir"], dir.path().string());
}

TEST(LedLocksListener, RefreshesEachPortOnceInOrderAndPublishesTheLocks) {
    TestManager t;
    attach_port(t, "a");
    attach_port(t, "b");
    auto sink = std::make_shared<test::RecordingSink>();
    set_led_locks_listener(t.manager, sink);
    // With the listener already set, this lock runs it on the calling thread. That accounts for
    // the leading "b" in ensured_ports and for events[0] further down.
    t.manager->led_locks->lock_leds("ext.x", "b", "strip", {3}, {255, 0, 0});

    LogCapture logs;
    // The list is unsorted, holds "b" twice and names a port without a device. It is reduced to a,
    // b, ghost: each known port gets one refresh, and ghost fails before it reaches the lighting
    // service.
    led_locks_change_listener(t.manager, sink, {"b", "ghost", "a", "b"});
    EXPECT_EQ(t.lighting->ensured_ports(), (std::vector<std::string>{"b", "a", "b"}))
        << "the change above, then a and b in order; the unknown port has no device";
    const auto refresh_failed = logs.with_message("failed to refresh runner state from demand update");
    ASSERT_EQ(refresh_failed.size(), 1u);
    EXPECT_EQ(refresh_failed[0]["port"], "ghost");
    EXPECT_EQ(refresh_failed[0]["err"], "Device not found");

    // A failed refresh does not stop the event, and ghost stays among the affected ports. The
    // locks list still has one entry, since only LED 3 on b was locked.
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "led-locks-changed");
    EXPECT_EQ(events[1].data["affectedPorts"], (nlohmann::json{"a", "b", "ghost"}));
    ASSERT_EQ(events[1].data["locks"].size(), 1u);
    EXPECT_EQ(events[1].data["locks"][0]["port"], "b");
    EXPECT_EQ(events[1].data["locks"][0]["locked_led_count"], 1);
}

TEST(EditPreviewListener, RefreshesRunnersWithoutPublishing) {
    TestManager t;
    attach_port(t, "a");
    auto sink = std::make_shared<test::RecordingSink>();
    set_edit_preview_listener(t.manager, sink);
    auto& previews = *t.manager->edit_previews;
    // False is not a refusal here: the session exists afterwards, as the update with the same id
    // succeeds.
    EXPECT_FALSE(previews.begin_edit_preview_session("a", "strip", "s1", 10, 20));
    EXPECT_TRUE(t.lighting->ensured_ports().empty()) << "a session without a frame demands nothing";
    // The update is what creates the demand, so the port's runner is ensured now and not when the
    // session began.
    ASSERT_TRUE(previews.update_edit_preview_session("a", "strip", "s1", 0, {}));
    EXPECT_EQ(t.lighting->ensured_ports(), std::vector<std::string>{"a"});
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(t.manager->edit_previews->needs_runner("a", {}));
    // Ending the session changes demand as well, so the port is refreshed a second time even
    // though this source no longer needs a runner.
    ASSERT_TRUE(previews.end_edit_preview_session("a", "strip", "s1"));
    EXPECT_FALSE(t.manager->edit_previews->needs_runner("a", {}));
    EXPECT_EQ(t.lighting->ensured_ports().size(), 2u);
}

// A runner that expires a preview calls the listener on its own thread; the refresh (which
// takes the table lock and may stop that very runner) is handed to a task instead.
TEST(LedLocksListener, PostsTheRefreshWhenCalledFromARunner) {
    // Declared before the manager because post_task captures both by reference; locals are
    // destroyed in reverse order, so they outlive it.
    std::vector<std::function<void()>> posted;
    std::mutex posted_mutex;
    TestManager t([&](DeviceManagerServices& s) {
        s.post_task = [&](std::function<void()> job) {
            std::lock_guard lock(posted_mutex);
            posted.push_back(std::move(job));
        };
    });
    attach_port(t, "a");
    auto sink = std::make_shared<test::RecordingSink>();
    set_led_locks_listener(t.manager, sink);
    std::thread runner([&] {
        // The mark belongs to the calling thread alone, which the last check of this test confirms
        // from the test's own thread.
        mark_device_runner_thread();
        t.manager->led_locks->lock_leds("ext.x", "a", "strip", {0}, {1, 2, 3});
    });
    // Joining orders the runner's writes before the reads below, which therefore take no lock on
    // posted.
    runner.join();
    EXPECT_TRUE(t.lighting->ensured_ports().empty());
    EXPECT_TRUE(sink->events().empty());
    ASSERT_EQ(posted.size(), 1u);
    // Run from the unmarked test thread, the job does both halves that were put off: the refresh
    // and the event.
    posted[0]();
    EXPECT_EQ(t.lighting->ensured_ports(), std::vector<std::string>{"a"});
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].name, "led-locks-changed");
    EXPECT_FALSE(on_device_runner_thread());
}

TEST(LedLocksListener, DoesNothingOnceTheManagerIsGone) {
    auto sink = std::make_shared<test::RecordingSink>();
    std::weak_ptr<DeviceManager> gone;
    {
        TestManager t;
        // A weak pointer does not prolong the manager's life, so it expires when t leaves the
        // block, provided nothing else still owns the manager.
        gone = t.manager;
    }
    led_locks_change_listener(gone, sink, {"a"});
    EXPECT_TRUE(sink->events().empty());
}

TEST(EmitDevicesChanged, PublishesEveryDeviceView) {
    TestManager t;
    attach_port(t, "COM3");
    test::RecordingSink sink;
    emit_devices_changed(*t.manager, sink);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "devices-changed");
    ASSERT_EQ(events[0].data.size(), 1u);
    EXPECT_EQ(events[0].data[0]["port"], "COM3");
    // The last part reads "unknown" because format_device_id puts that word in place of an empty
    // part.
    EXPECT_EQ(events[0].data[0]["id"], "Acme-Strip-unknown");
    EXPECT_EQ(events[0].data[0]["active_controller_id"], "controller.acme");
}

}  // namespace
}  // namespace velkora::manager
