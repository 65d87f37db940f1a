// Native probing and the reconciliation it feeds, on fake enumerators and a fake plugin factory.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "discovery_fakes.hpp"
#include "manager/probe.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {

using testing::FakeController;
using testing::hid_interface;
using velkora::test::LogCapture;
using testing::TestManager;
using testing::usb_serial;

// Two interfaces of one HID device, as paths and as the candidate keys made for them. In the key
// the ids are lower-case hex, the last part of the path follows "inst=" and the interface number
// ends it, so these two differ in "mi" alone.
constexpr const char* kHidPath0 = "HID#VID_1A86&PID_FE07&MI_00#3-1.2";
constexpr const char* kHidPath1 = "HID#VID_1A86&PID_FE07&MI_01#3-1.2";
constexpr const char* kHidKey0 = "hid:vid=1a86:pid=fe07:inst=3-1.2:mi=00";
constexpr const char* kHidKey1 = "hid:vid=1a86:pid=fe07:inst=3-1.2:mi=01";

// Keeps the order of the list, so the tests that use it also check the order of the changes.
std::vector<std::string> ports_of(const std::vector<InventoryDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.port);
    return out;
}

// Counts exact lines, because the journal also holds lines a test is not interested in.
std::size_t count(const std::vector<std::string>& entries, const std::string& entry) {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

TEST(NativeProbe, ListsSerialPortsFirstWithTheirUsbDetails) {
    platform::FakeSerialEnumerator serial;
    serial.set({usb_serial("/dev/ttyUSB0", 0x1A86, 0x7523, 2), {"/dev/ttyS0", {}, {}, {}, {}, {}}});
    platform::FakeHidEnumerator hid;
    // The last interface has the number -1, which means that it has none.
    hid.set({hid_interface(kHidPath0, 0x1A86, 0xFE07, 0), hid_interface(kHidPath1, 0x1A86, 0xFE07, 1),
             hid_interface("HID#VID_046D&PID_C08B#5-2", 0x046D, 0xC08B, -1)});

    // Two serial ports take the places 0 and 1, and three HID interfaces the places 2 to 4.
    const auto candidates = probe_native_devices(serial, hid);
    ASSERT_EQ(candidates.size(), 5u);
    const auto& usb = std::get<SerialCandidate>(candidates[0]);
    EXPECT_EQ(usb.port_name, "/dev/ttyUSB0");
    EXPECT_EQ(usb.vendor_id, 0x1A86);
    EXPECT_EQ(usb.product_id, 0x7523);
    EXPECT_EQ(usb.interface_number, 2);
    EXPECT_EQ(usb.product, "Acme Serial");
    const auto& plain = std::get<SerialCandidate>(candidates[1]);
    EXPECT_EQ(plain.port_name, "/dev/ttyS0");
    EXPECT_FALSE(plain.vendor_id || plain.product_id || plain.interface_number || plain.manufacturer || plain.product);
    // A serial candidate's key is simply its port name.
    EXPECT_EQ(candidate_key(candidates[1]), "/dev/ttyS0");

    EXPECT_EQ(std::get<HidCandidate>(candidates[2]).interface_number, 0);
    EXPECT_EQ(candidate_key(candidates[3]), kHidKey1);
    const auto& no_interface = std::get<HidCandidate>(candidates[4]);
    // The -1 becomes an empty optional, and the key below therefore has no "mi" part.
    EXPECT_FALSE(no_interface.interface_number.has_value());
    // The stored path keeps its terminating NUL. It is appended as a char because a std::string
    // made from a literal stops before the NUL.
    EXPECT_EQ(no_interface.path_bytes, std::string("/dev/hidraw0") + '\0');
    EXPECT_EQ(candidate_key(candidates[4]), "hid:vid=046d:pid=c08b:inst=5-2");
}

TEST(NativeProbe, FailingEnumerationsContributeNothingAndWarnOnce) {
    LogCapture logs;
    platform::FakeSerialEnumerator serial;
    serial.fail("permission denied");
    platform::FakeHidEnumerator hid;
    hid.set({hid_interface(kHidPath0, 0x1A86, 0xFE07, 0)});
    auto candidates = probe_native_devices(serial, hid);
    // The serial failure does not stop the HID enumeration, whose one interface is still listed.
    EXPECT_EQ(candidates.size(), 1u);
    const auto warnings = logs.with_message("failed to enumerate serial ports");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["err"], "permission denied");

    // Serial is still failing, so now both sources contribute nothing and the list is empty.
    hid.fail("no udev");
    EXPECT_TRUE(probe_native_devices(serial, hid).empty());
    EXPECT_EQ(logs.with_message("failed to initialize hidapi").size(), 1u);
}

TEST(NativeProbe, CreatesControllersAndSkipsKnownDevicesSilently) {
    TestManager t;
    // Both ports are found, but only COM3 has a plugin that makes a controller for it.
    t.serial->set({usb_serial("COM3", 0x1A86, 0x7523), usb_serial("COM4", 0x1A86, 0x7523)});
    t.plugins->make("COM3", "COM3");

    auto first = apply_native_probe(*t.manager, nullptr);
    EXPECT_EQ(ports_of(first.added), std::vector<std::string>{"COM3"});
    EXPECT_EQ(t.plugins->calls("COM3"), 1);
    EXPECT_EQ(count(t.journal->entries(), "unknown COM4 no_matching_controller"), 1u);

    // Cleared so that the counts below cover the second probe alone.
    t.journal->clear();
    LogCapture logs;
    auto second = apply_native_probe(*t.manager, nullptr);
    EXPECT_FALSE(second.changed());
    EXPECT_EQ(t.plugins->calls("COM3"), 1) << "an attached device is not opened again";
    const auto journal = t.journal->entries();
    EXPECT_EQ(count(journal, "plugin COM3"), 0u);
    // Skipping a known device must not look like finding no controller for it.
    EXPECT_EQ(count(journal, "unknown COM3 no_matching_controller"), 0u);
    const auto finished = logs.with_message("native inventory probe finished");
    ASSERT_EQ(finished.size(), 1u);
    // Both ports are still enumerated, but COM3 is skipped as attached and COM4 gets no
    // controller, so nothing is found.
    EXPECT_EQ(finished[0]["candidate_count"], 2);
    EXPECT_EQ(finished[0]["found_count"], 0);
}

TEST(NativeProbe, DriversComeBeforeThePluginsAndPluginErrorsAreReported) {
    auto journal = std::make_shared<testing::Journal>();
    TestManager t([&](DeviceManagerServices& s) {
        // Drivers are asked in order: the first fails, the second declines with a null pointer,
        // the third takes COM3. Neither an error nor a null pointer ends the search.
        s.drivers = {
            {"broken", [](const DeviceCandidate&) -> ControllerCreation { return std::unexpected("bus error"); }},
            {"picky", [](const DeviceCandidate&) -> ControllerCreation { return std::unique_ptr<Controller>(); }},
            {"serial-driver",
             [](const DeviceCandidate& c) -> ControllerCreation {
                 if (candidate_key(c) != "COM3") return std::unique_ptr<Controller>();
                 auto controller = std::make_unique<FakeController>();
                 controller->port_ = "COM3";
                 return std::unique_ptr<Controller>(std::move(controller));
             }},
        };
    });
    t.serial->set({usb_serial("COM3", 1, 2), usb_serial("COM5", 1, 2)});
    // No driver takes COM5, so it gets as far as the plugins, which fail.
    t.plugins->on("COM5", [](const DeviceCandidate&) -> ControllerCreation { return std::unexpected("script failed"); });
    LogCapture logs;
    auto changes = apply_native_probe(*t.manager, nullptr);
    EXPECT_EQ(ports_of(changes.added), std::vector<std::string>{"COM3"});
    // Once a driver has made the controller, the plugins are not asked.
    EXPECT_EQ(t.plugins->calls("COM3"), 0);
    // A failed creation is journalled with a reason of its own, distinct from
    // no_matching_controller.
    EXPECT_EQ(count(t.journal->entries(), "unknown COM5 controller_create_failed"), 1u);
    const auto driver_errors = logs.with_message("driver failed to create controller");
    ASSERT_EQ(driver_errors.size(), 2u);  // one per candidate
    EXPECT_EQ(driver_errors[0]["driver"], "broken");
    EXPECT_EQ(driver_errors[0]["err"], "bus error");
    const auto plugin_errors = logs.with_message("failed to create controller from plugins");
    ASSERT_EQ(plugin_errors.size(), 1u);
    EXPECT_EQ(plugin_errors[0]["port"], "COM5");
}

TEST(NativeProbe, KeepsTheFirstOfTwoControllersWithOnePort) {
    TestManager t;
    t.hid->set({hid_interface(kHidPath0, 0x1A86, 0xFE07, 0), hid_interface(kHidPath1, 0x1A86, 0xFE07, 1)});
    auto second_log = std::make_shared<testing::FakeControllerLog>();
    // Two interfaces of one device whose controllers report the same port; the candidate keys
    // differ, so the clash shows only after both have been created.
    t.plugins->make(kHidKey0, "serial:ABC", kHidPath0);
    // Built by hand to give the second controller a log of its own, which tells its fate apart
    // from that of the first.
    t.plugins->on(kHidKey1, [second_log](const DeviceCandidate&) -> ControllerCreation {
        auto c = std::make_unique<FakeController>();
        c->port_ = "serial:ABC";
        c->device_path_ = kHidPath1;
        c->log = second_log;
        return std::unique_ptr<Controller>(std::move(c));
    });
    LogCapture logs;
    auto changes = apply_native_probe(*t.manager, nullptr);
    const auto warnings = logs.with_message("duplicate controller port from probes, keeping first");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["controller_port"], "serial:ABC");
    // The loser is destroyed without a release, since it was never attached.
    EXPECT_TRUE(second_log->destroyed);
    EXPECT_EQ(second_log->releases, 0);
    ASSERT_EQ(changes.added.size(), 1u);
    // Where a controller has a device path, the inventory lists the device under that path and not
    // under the controller's port.
    EXPECT_EQ(changes.added[0].port, kHidPath0);
}

TEST(NativeProbe, AnEmptyProbeRemovesOnlyNativeDevices) {
    TestManager t;
    t.serial->set({usb_serial("COM3", 1, 2), usb_serial("COM4", 1, 2)});
    t.plugins->make("COM3", "COM3");
    t.plugins->make("COM4", "COM4");
    ASSERT_EQ(apply_native_probe(*t.manager, nullptr).added.size(), 2u);
    // Attached straight to the table, without a probe, so the origin is what sets these two apart
    // from the COM devices.
    for (auto origin : {ControllerOrigin::network, ControllerOrigin::extension}) {
        auto c = std::make_unique<FakeController>();
        c->port_ = origin == ControllerOrigin::network ? "10.0.0.5:4000" : "ext:lamp";
        ASSERT_TRUE(attach_controller(t.manager->table, std::move(c), origin));
    }

    // The enumeration succeeds and finds nothing, so the COM devices count as unplugged.
    t.serial->set({});
    auto changes = apply_native_probe(*t.manager, nullptr);
    EXPECT_EQ(ports_of(changes.removed), (std::vector<std::string>{"COM3", "COM4"}));
    EXPECT_EQ(t.ports(), (std::vector<std::string>{"10.0.0.5:4000", "ext:lamp"}));
}

TEST(NativeProbe, ManualProbeReopensSerialPorts) {
    TestManager t;
    t.serial->set({usb_serial("COM3", 1, 2)});
    auto first_log = std::make_shared<testing::FakeControllerLog>();
    int made = 0;
    t.plugins->on("COM3", [&](const DeviceCandidate&) -> ControllerCreation {
        auto c = std::make_unique<FakeController>();
        c->port_ = "COM3";
        // Only the first controller gets this log, so what it records below cannot come from the
        // reopened one.
        if (made++ == 0) c->log = first_log;
        return std::unique_ptr<Controller>(std::move(c));
    });
    ASSERT_EQ(apply_native_probe(*t.manager, nullptr).added.size(), 1u);

    // With both flags off the manual probe behaves like a routine one and leaves the attached
    // device open.
    auto untouched = apply_manual_probe(*t.manager, false, false, nullptr);
    EXPECT_FALSE(untouched.changed());
    EXPECT_EQ(made, 1);

    // The first flag makes it close the serial port and open it again. The old controller is
    // released once and destroyed, and the port appears as removed and as added although the set
    // of devices ends up the same.
    auto changes = apply_manual_probe(*t.manager, true, false, nullptr);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(first_log->releases, 1);
    EXPECT_TRUE(first_log->destroyed);
    EXPECT_EQ(ports_of(changes.added), std::vector<std::string>{"COM3"});
    EXPECT_EQ(ports_of(changes.removed), std::vector<std::string>{"COM3"});
    EXPECT_EQ(t.ports(), std::vector<std::string>{"COM3"});
}

// A device that a controller plugin drives through a HID interface has a port that names the
// device ("serial:..."): a routine probe must still recognise it and leave it alone.
TEST(NativeProbe, LeavesAttachedPluginHidDevicesAlone) {
    TestManager t;
    t.hid->set({hid_interface(kHidPath0, 0x1A86, 0xFE07, 0)});
    auto log = std::make_shared<testing::FakeControllerLog>();
    t.plugins->on(kHidKey0, [log](const DeviceCandidate&) -> ControllerCreation {
        auto c = std::make_unique<FakeController>();
        // This port is not the candidate's key, so comparing ports alone would take the device for
        // a new one at each probe. The device path ties the two together.
        c->port_ = "serial:ABC";
        c->device_path_ = kHidPath0;
        c->log = log;
        return std::unique_ptr<Controller>(std::move(c));
    });
    ASSERT_EQ(apply_native_probe(*t.manager, nullptr).added.size(), 1u);

    // Twice, because the probe that skips the device must also leave it recognisable for the next.
    for (int i = 0; i < 2; ++i) {
        auto changes = apply_native_probe(*t.manager, nullptr);
        EXPECT_FALSE(changes.changed());
    }
    EXPECT_EQ(t.plugins->calls(kHidKey0), 1);
    EXPECT_EQ(log->releases, 0);
    EXPECT_FALSE(log->destroyed);

    // A resume opens it again, found through its device path.
    auto resumed = apply_manual_probe(*t.manager, true, true, nullptr);
    // One creation from the first probe and one from the resume: the two routine probes between
    // them added none.
    EXPECT_EQ(t.plugins->calls(kHidKey0), 2);
    // Both controllers write to the same log, so the single release belongs to the one that was
    // replaced.
    EXPECT_EQ(log->releases, 1);
    EXPECT_EQ(ports_of(resumed.removed), std::vector<std::string>{kHidPath0});

    t.hid->set({});
    // The interface is gone from the enumeration, and the device is removed although its port
    // never named that interface.
    auto gone = apply_native_probe(*t.manager, nullptr);
    EXPECT_EQ(ports_of(gone.removed), std::vector<std::string>{kHidPath0});
    EXPECT_TRUE(t.ports().empty());
}

// Two probes at once: the second waits for the first, so it sees the device the first attached
// instead of opening it a second time.
TEST(NativeProbe, OverlappingProbesRunOneAfterTheOther) {
    TestManager t;
    t.serial->set({usb_serial("COM3", 1, 2)});
    t.hid->set({});
    std::mutex mutex;
    std::condition_variable cv;
    bool first_inside = false;
    // Holds the first probe inside controller creation while the second starts. If the probes
    // overlapped, the second would enumerate HID too, bring the call count to 2 and go on to open
    // COM3 again. When they are serialised the count stays at 1 and the wait runs its full 300 ms.
    t.plugins->on("COM3", [&](const DeviceCandidate&) -> ControllerCreation {
        {
            // The flag is shared with the test thread, so it is set under the mutex that the wait
            // below uses.
            std::unique_lock lock(mutex);
            first_inside = true;
            cv.notify_all();
        }
        // Give an unserialised second probe every chance to enumerate meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (t.hid->calls() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        auto c = std::make_unique<FakeController>();
        c->port_ = "COM3";
        return std::unique_ptr<Controller>(std::move(c));
    });
    std::thread first([&] { (void)apply_native_probe(*t.manager, nullptr); });
    {
        std::unique_lock lock(mutex);
        // The second probe must not start before the first is inside the plugin, or the two might
        // not meet at all. The predicate covers a notification sent before this wait began.
        cv.wait(lock, [&] { return first_inside; });
    }
    std::thread second([&] { (void)apply_native_probe(*t.manager, nullptr); });
    first.join();
    second.join();
    // A second call would mean that the later probe had looked at the table before the first had
    // attached its device.
    EXPECT_EQ(t.plugins->calls("COM3"), 1);
    EXPECT_EQ(t.ports(), std::vector<std::string>{"COM3"});
}

}  // namespace
}  // namespace velkora::manager
