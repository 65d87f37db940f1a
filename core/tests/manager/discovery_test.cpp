// Discovery triggers and what they publish, on fake enumerators, plugins and telemetry.

#include <gtest/gtest.h>

#include "discovery_fakes.hpp"
#include "manager/discovery.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::manager {
namespace {

using testing::hid_interface;
using velkora::test::LogCapture;
using testing::TestManager;
using testing::usb_serial;

// Two interfaces of one HID device: the paths differ only in MI_00 and MI_01, and the shared
// ending 3-1.2 returns as the inst part of the port ids given to the plugins below.
constexpr const char* kHidPath0 = "HID#VID_1A86&PID_FE07&MI_00#3-1.2";
constexpr const char* kHidPath1 = "HID#VID_1A86&PID_FE07&MI_01#3-1.2";

// Keeps the order of the published list, so a comparison checks order as well as content. An empty
// array gives an empty vector; each entry must carry a string "port".
std::vector<std::string> device_ports(const nlohmann::json& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d["port"]);
    return out;
}

// Starting discovery can leave a watcher running, and the call that stops it takes no manager, so
// the fixture stops it after each test. The destructor body runs before the members are destroyed,
// while the manager and the sink still exist.
struct DiscoveryTest : ::testing::Test {
    TestManager t;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    ~DiscoveryTest() override { stop_devicechange_watcher(); }
};

TEST_F(DiscoveryTest, StartEmitsTheDeviceListEvenWhenEmptyAndStartsWatchersOnce) {
    LogCapture logs;
    start_device_discovery(t.manager, sink);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "devices-changed");
    EXPECT_EQ(events[0].data, nlohmann::json::array());
    EXPECT_TRUE(t.manager->watcher_started.load());

    // The start after the plugins are loaded finds the plugin-driven devices and starts no
    // second watcher.
    t.serial->set({usb_serial("COM3", 1, 2)});
    t.plugins->make("COM3", "COM3");
    start_device_discovery(t.manager, sink);
    events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(device_ports(events[1].data), std::vector<std::string>{"COM3"});
    EXPECT_TRUE(logs.with_message("device change watcher already running").empty());
    // One skipped browse per start: the second start ran discovery again although the watcher was
    // already there.
    EXPECT_EQ(logs.with_message("no mDNS controller types registered, skipping browse").size(), 2u);
    // The journal also records plugin calls, so only its last entry is compared.
    EXPECT_EQ(t.journal->entries().back(), "connected Acme-Model_COM3-unknown");
}

// The running event count tells the triggers apart: the first hotplug finds COM3 (1), a repeat
// adds nothing (1), the resume reopens COM3 (2), another hotplug adds nothing (2), and two manual
// scans emit once each (4), even though the second changes nothing.
TEST_F(DiscoveryTest, AHotplugWithoutChangesIsSilentWhileAManualScanEmits) {
    t.serial->set({usb_serial("COM3", 1, 2)});
    t.plugins->make("COM3", "COM3");
    reconcile_inventory(*t.manager, ReconcileReason::hotplug, sink);
    ASSERT_EQ(sink->events().size(), 1u);
    t.journal->clear();

    reconcile_inventory(*t.manager, ReconcileReason::hotplug, sink);
    reconcile_after_resume(*t.manager, sink);  // reopens COM3: a change
    EXPECT_EQ(sink->events().size(), 2u);
    // Drops the entries left by the resume, so the empty journal checked below speaks for the last
    // hotplug alone.
    t.journal->clear();
    reconcile_inventory(*t.manager, ReconcileReason::hotplug, sink);
    EXPECT_EQ(sink->events().size(), 2u);
    EXPECT_TRUE(t.journal->entries().empty()) << "no telemetry either";

    LogCapture logs;
    t.serial->set({});
    // The port and the plugin's device go together, so the next scan has one device to remove and
    // nothing to find.
    t.plugins->forget("COM3");
    manual_device_scan(*t.manager, sink);
    manual_device_scan(*t.manager, sink);  // nothing left to change
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].data, nlohmann::json::array());
    const auto completed = logs.with_message("manual scan completed");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0]["removed"], 1);
    EXPECT_EQ(completed[0]["updated"], 0);
    EXPECT_EQ(completed[1]["removed"], 0);
}

TEST_F(DiscoveryTest, NewDevicesAreAlignedWithLinkedControlBeforeTheirTelemetry) {
    set_linked_control_enabled(*t.manager, true);
    t.serial->set({usb_serial("COM3", 1, 2), usb_serial("COM4", 1, 2)});
    t.plugins->make("COM3", "COM3");
    t.plugins->make("COM4", "COM4");
    reconcile_inventory(*t.manager, ReconcileReason::hotplug, sink);
    auto journal = t.journal->entries();
    // Plugin calls are filtered out because only the order of the sync and the connect telemetry
    // matters here. The single sync entry names both ports: the alignment runs once for the batch,
    // before the first connect.
    std::erase_if(journal, [](const std::string& e) { return e.starts_with("plugin "); });
    EXPECT_EQ(journal, (std::vector<std::string>{"sync COM3 COM4", "connected Acme-Model_COM3-unknown",
                                                 "connected Acme-Model_COM4-unknown"}));
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(device_ports(sink->events()[0].data), (std::vector<std::string>{"COM3", "COM4"}));
}

// One device reached through two interfaces loses one of them: it is listed as removed (its
// telemetry names the device by its id, as the connect did) and stays in the list.
TEST_F(DiscoveryTest, ADeviceThatLostOneOfTwoControllersIsReportedDisconnectedButStaysListed) {
    LogCapture logs;
    t.hid->set({hid_interface(kHidPath0, 0x1A86, 0xFE07, 0), hid_interface(kHidPath1, 0x1A86, 0xFE07, 1)});
    t.plugins->make("hid:vid=1a86:pid=fe07:inst=3-1.2:mi=00", "serial:A", kHidPath0);
    t.plugins->make("hid:vid=1a86:pid=fe07:inst=3-1.2:mi=01", "serial:B", kHidPath1);
    reconcile_inventory(*t.manager, ReconcileReason::hotplug, sink);
    // Both controllers fold into one device, listed under the path of its first interface.
    ASSERT_EQ(t.ports(), std::vector<std::string>{kHidPath0});
    // Taken before the interface is lost, to prove that the disconnect reports the id the device
    // had while complete.
    const std::string device_id = sink->events().back().data[0]["id"];
    t.journal->clear();

    t.hid->set({hid_interface(kHidPath0, 0x1A86, 0xFE07, 0)});
    reconcile_inventory(*t.manager, ReconcileReason::hotplug, sink);
    // The telemetry carries the device's listed port, kHidPath0, although the interface that
    // vanished is kHidPath1.
    EXPECT_EQ(t.journal->entries(),
              std::vector<std::string>{std::string("disconnected ") + kHidPath0 + " " + device_id});
    EXPECT_EQ(device_ports(sink->events().back().data), std::vector<std::string>{kHidPath0});

    const auto completed = logs.with_message("inventory reconciliation completed");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1]["removed"], 1);
    // Index 1 is the second reconciliation. Its spans run from the outermost inwards, so the
    // trigger is found on the scan that encloses the reconcile.
    ASSERT_EQ(completed[1]["spans"].size(), 2u);
    EXPECT_EQ(completed[1]["spans"][0]["name"], "devices.scan");
    EXPECT_EQ(completed[1]["spans"][0]["trigger"], "hotplug");
    EXPECT_EQ(completed[1]["spans"][1]["name"], "devices.reconcile");
}

// Changes are handed straight to the publishing step, with neither port in the manager. An added
// device is looked up again and skipped when it is gone, while a removed one is reported from the
// change record alone.
TEST_F(DiscoveryTest, ADeviceGoneBeforePublicationGetsNoConnectEvent) {
    InventoryChanges changes;
    changes.added.push_back({"COM9", "Acme-Gone-unknown"});
    changes.removed.push_back({"COM8", "Acme-Old-unknown"});
    publish_inventory_changes(*t.manager, changes, sink);
    EXPECT_EQ(t.journal->entries(),
              std::vector<std::string>{"disconnected COM8 Acme-Old-unknown"});
    EXPECT_TRUE(sink->events().empty());
}

// The machine's own back-ends: its serial ports and HID interfaces (often none at all), the udev
// watcher; the device list is published either way.
TEST(StartDeviceDiscoveryOnThisMachine, ListsWhatTheMachineHas) {
    testing::TempDir dir;
    auto services = default_device_manager_services();
    // Must be emptied before the services are moved into the manager, so that this test runs
    // without an mDNS daemon.
    services.mdns_daemon = {};
    auto manager = preload_device_configs(dir.path(), std::move(services));
    auto sink = std::make_shared<test::RecordingSink>();
    start_device_discovery(manager, sink);
    // No fixture cleans up here, so the test stops the watcher itself, and does so before reading
    // the events: a device change on the machine after this point cannot add to them.
    stop_devicechange_watcher();
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "devices-changed");
    EXPECT_TRUE(events[0].data.is_array());
}

}  // namespace
}  // namespace velkora::manager
