/*
 * Checks how controllers are grouped into logical devices and how one of them is chosen to drive
 * the device. Most tests attach fake controllers to a bare DeviceTable and then look at its
 * entries: a controller joins a device by its physical key, the active candidate follows from
 * preference, origin and attach order, and the effect settings follow the active controller's
 * outputs. Several tests break a state on purpose, with a changed key, an unknown active port or a
 * controller that throws, to check the fallback.
 */
#include "manager/logical_device.hpp"

#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "fake_controller.hpp"
#include "manager/effect_catalog.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {
using testing::FakeController;
using testing::linear_output;

// The long form of a device path, with a prefix and a class id in braces. The tests rely on it
// giving the same physical key as the short form without them.
constexpr std::string_view kHidPath =
    "\\\\?\\HID#VID_1A86&PID_FE07#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// A fake with one output, "strip", of 30 LEDs. Tests change other fields before they attach it.
std::unique_ptr<FakeController> controller(std::string port, std::string path, std::string id = "controller.a") {
    auto c = std::make_unique<FakeController>();
    c->port_ = std::move(port);
    c->device_path_ = std::move(path);
    c->controller_id_ = std::move(id);
    c->outputs_ = {linear_output("strip", 30)};
    return c;
}

TEST(AttachController, InterfacesOfOnePhysicalDeviceJoinOneLogicalDevice) {
    DeviceTable table;
    auto a = attach_controller(table, controller("serial:ABC", std::string(kHidPath)), ControllerOrigin::native);
    auto b = attach_controller(
        table, controller("path:other", "HID#VID_1A86&PID_FE07&MI_01#7&1&0&0000", "controller.b"),
        ControllerOrigin::native);
    ASSERT_TRUE(a && b);
    // the logical device is named by the creating controller's device path, not its port
    EXPECT_EQ(a->port, kHidPath);
    EXPECT_EQ(b->port, kHidPath);
    EXPECT_EQ(a->device_id, "Acme-Strip-unknown");
    ASSERT_EQ(table.devices.size(), 1u);
    const auto& device = table.devices.at(std::string(kHidPath));
    EXPECT_EQ(device.candidates.size(), 2u);
    EXPECT_EQ(device.active_candidate_port, "serial:ABC");
    // The key keeps vendor, product and instance in lower case and leaves out the interface, so
    // the path with MI_01 leads to the same device.
    EXPECT_EQ(device.physical_device_key, "hid:vid=1a86:pid=fe07:inst=7&1&0&0000");
    EXPECT_EQ(active_controller_id(device), "controller.a");
    // Sequences count from 0: the first controller got 0, the second 1, and the counter stands at
    // the next free number.
    EXPECT_EQ(device.candidates.at("path:other").sequence, 1u);
    EXPECT_EQ(table.attach_counter.load(), 2u);
}

TEST(AttachController, EmptyPathUsesThePortAndTheTreeFollowsTheOutputs) {
    DeviceTable table;
    // Has to be in place before the attach, since the default effect of an output is looked up
    // while the settings are built.
    ScopedEffectCatalog catalog(std::make_shared<FakeEffectCatalog>(FakeEffectCatalog{}.add("rainbow")));
    // A path of blanks counts as empty, so the device takes the port as its name.
    auto c = controller("COM3", "  ");
    c->outputs_.front().default_effect = "rainbow";
    auto attached = attach_controller(table, std::move(c), ControllerOrigin::native);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->port, "COM3");
    const auto& tree = table.devices.at("COM3").effect_config->config;
    ASSERT_EQ(tree.outputs.size(), 1u);
    EXPECT_EQ(tree.outputs[0].node.selection.selected, "rainbow");
    EXPECT_EQ(tree.outputs[0].node.selection.revision, 1u);
}

TEST(AttachController, AnAttachedPortIsRefusedWhileTheCounterAdvances) {
    DeviceTable table;
    ASSERT_TRUE(attach_controller(table, controller("COM3", "COM3"), ControllerOrigin::native));
    auto again = controller("COM3", "elsewhere");
    // Kept because the controller is moved into the call and is gone afterwards.
    auto log = again->log;
    // The port alone decides: another path and another origin do not help.
    EXPECT_FALSE(attach_controller(table, std::move(again), ControllerOrigin::network));
    EXPECT_TRUE(log->destroyed);
    // The refused controller is destroyed without a release, as it never became part of a device.
    EXPECT_EQ(log->releases, 0);
    // The refused attach used up a number, so sequences can have gaps; only their order matters.
    EXPECT_EQ(table.attach_counter.load(), 2u);
    ASSERT_EQ(table.devices.size(), 1u);
    EXPECT_EQ(table.devices.at("COM3").candidates.size(), 1u);
}

TEST(AttachController, AReplacedDeviceHasItsRunnerStoppedAndCandidatesReleased) {
    DeviceTable table;
    velkora::test::LogCapture logs;
    auto first = controller("path:a", "COM7");
    auto first_log = first->log;
    ASSERT_TRUE(attach_controller(table, std::move(first), ControllerOrigin::native));
    // Use this reference only up to the next attach, which puts another device in this entry.
    auto& old = table.devices.at("COM7");
    // With this key the next controller no longer matches the device, yet its path gives the same
    // port, and that is what leads to the replacement.
    old.physical_device_key = "hid:vid=0001:pid=0002";  // as after a rebind to another interface
    auto running = std::make_shared<std::atomic<bool>>(true);
    old.runner = RunnerHandle{running, std::thread([running] {
                                  while (running->load()) std::this_thread::yield();
                              }), nullptr};

    ASSERT_TRUE(attach_controller(table, controller("path:b", "COM7"), ControllerOrigin::native));
    // The old runner has been told to stop by the time the attach returns.
    EXPECT_FALSE(running->load());
    EXPECT_EQ(first_log->releases, 1);
    EXPECT_TRUE(first_log->destroyed);
    EXPECT_EQ(table.devices.at("COM7").active_candidate_port, "path:b");
    ASSERT_EQ(logs.with_message("replacing logical device stored under the same port").size(), 1u);
}

// The controllers of a replaced device go once the table's lock is let go: their teardown (a
// controller plugin's on_shutdown, which may run up to its limit) holds up no view of the devices.
TEST(AttachController, AReplacedDevicesControllersGoOutsideTheTableLock) {
    DeviceTable table;
    auto first = controller("path:a", "COM7");
    // Empty means the controller was never destroyed, which the checks below tell apart from
    // destroyed under the lock.
    std::optional<bool> lock_free;
    first->on_destroy = [&] {
        // The try runs on another thread because a thread must not try a mutex it already holds.
        // Waiting for the answer keeps the destructor from finishing before the lock has been
        // tested.
        lock_free = std::async(std::launch::async, [&] {
                        std::unique_lock lock(table.mutex, std::try_to_lock);
                        return lock.owns_lock();
                    }).get();
    };
    ASSERT_TRUE(attach_controller(table, std::move(first), ControllerOrigin::native));
    // Forces the replacement in the same way as the test above.
    table.devices.at("COM7").physical_device_key = "hid:vid=0001:pid=0002";

    ASSERT_TRUE(attach_controller(table, controller("path:b", "COM7"), ControllerOrigin::native));
    // Checked first, since the value is read in the next line.
    ASSERT_TRUE(lock_free.has_value()) << "the replaced controller was not let go";
    EXPECT_TRUE(*lock_free) << "the replaced controller was let go under the table's lock";
    EXPECT_EQ(table.devices.at("COM7").active_candidate_port, "path:b");
}

// A candidate without a controller: the choice needs only its port, id, origin and sequence.
ControllerCandidate candidate(std::string port, std::string id, ControllerOrigin origin, std::uint64_t seq) {
    ControllerCandidate c;
    c.port = std::move(port);
    c.controller_id = std::move(id);
    c.origin = origin;
    c.sequence = seq;
    return c;
}

TEST(ActiveCandidate, ChoiceByPreferenceOriginAndAttachOrder) {
    CandidateMap map;
    for (auto c : {candidate("ext", "extension.x", ControllerOrigin::extension, 3),
                   candidate("nat", "controller.n", ControllerOrigin::native, 5),
                   candidate("net", "network.m", ControllerOrigin::network, 4)})
        map.emplace(c.port, c);
    // Without a preference "net" wins: the extension attached earlier (3 against 4) but ranks
    // behind other origins, and the native one came later (5).
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "net"},
        {"extension.x", "ext"},        // a preferred id held only by an extension wins
        {"controller.n", "nat"},
        {"controller.gone", "net"},    // an unknown preference falls back to the automatic choice
    };
    for (const auto& [preferred, port] : cases)
        EXPECT_EQ(port_for_controller_id(map, preferred), port) << preferred.value_or("none");
    // No candidates give an empty port, not an error.
    EXPECT_EQ(port_for_controller_id({}, std::nullopt), "");

    CandidateMap only_extensions;
    for (auto c : {candidate("e2", "extension.b", ControllerOrigin::extension, 9),
                   candidate("e1", "extension.a", ControllerOrigin::extension, 2)})
        only_extensions.emplace(c.port, c);
    // Among extensions alone the attach order decides: 2 comes before 9.
    EXPECT_EQ(port_for_controller_id(only_extensions, std::nullopt), "e1");
}

TEST(ActiveCandidate, AnActivePortThatNamesNoCandidateGivesAStandInThatRefusesChanges) {
    DeviceTable table;
    ASSERT_TRUE(attach_controller(table, controller("p", "dev"), ControllerOrigin::native));
    auto& device = table.devices.at("dev");
    // Breaks the link between the device and its candidate by hand.
    device.active_candidate_port = "gone";
    velkora::test::LogCapture logs;

    // The function returns a reference, so the callers need no null check even when the active
    // port names nothing.
    const ControllerCandidate& stand_in = active_controller(device);
    EXPECT_EQ(logs.with_message("active controller candidate missing").size(), 1u);
    EXPECT_EQ(active_controller_id(device), "");
    // Changes are refused with an error, while a frame is accepted below and goes nowhere.
    auto refused = stand_in.controller->with([](Controller& c) { return c.set_output_led_count("strip", 5); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Device has no active controller");
    EXPECT_TRUE(stand_in.controller->with([](Controller& c) { return c.update({{"strip", {1, 2, 3}}}); }));
    auto outputs = stand_in.controller->with([](Controller& c) { return c.outputs(); });
    ASSERT_TRUE(outputs);
    EXPECT_TRUE(outputs->empty());
    auto rebuilt = rebuild_effect_config(device);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error(), "Device has no active controller");
    EXPECT_EQ(device.effect_config->config.outputs.size(), 1u) << "the tree keeps its outputs and settings";
}

TEST(LogicalDeviceLookups, IdentitiesPortsAndNativeKeys) {
    DeviceTable table;
    auto a = controller("HID#VID_0001&PID_0002&MI_00#x", "HID#VID_0001&PID_0002&MI_00#x");
    auto b = controller("HID#VID_0001&PID_0002&MI_01#x", "HID#VID_0001&PID_0002&MI_01#x", "controller.b");
    // Only this serial sets the second controller's identity apart from the others.
    b->serial_ = "S1";
    auto c = controller("ext-port", "HID#VID_0001&PID_0002&MI_02#x", "extension.e");
    c->manufacturer_ = "Acme";
    ASSERT_TRUE(attach_controller(table, std::move(a), ControllerOrigin::native));
    ASSERT_TRUE(attach_controller(table, std::move(b), ControllerOrigin::native));
    ASSERT_TRUE(attach_controller(table, std::move(c), ControllerOrigin::extension));
    // The three paths differ in their interface number alone, so the table holds a single device.
    const auto& device = table.devices.begin()->second;

    const auto identities = candidate_identities(device);
    // The first and third controller give the same identity, and the result keeps it once, in
    // attach order.
    ASSERT_EQ(identities.size(), 2u);  // two candidates share one identity
    EXPECT_EQ(identities[0].serial_id, "");
    EXPECT_EQ(identities[1].serial_id, "S1");

    EXPECT_EQ(logical_port_of_candidate(table.devices, "ext-port"), device.port);
    EXPECT_EQ(logical_port_of_candidate(table.devices, "nowhere"), std::nullopt);
    EXPECT_TRUE(native_candidate_ports(table.devices, {}).empty());
    // The keys are asked for with interface 01 first, yet the ports come back with 00 first. The
    // extension's port is in the request and not in the result.
    EXPECT_EQ(native_candidate_ports(table.devices, {"hid:vid=0001:pid=0002:inst=x:mi=01",
                                                     "hid:vid=0001:pid=0002:inst=x:mi=00", "ext-port"}),
              (std::vector<std::string>{"HID#VID_0001&PID_0002&MI_00#x", "HID#VID_0001&PID_0002&MI_01#x"}));
}

TEST(LogicalDeviceView, AvailableControllersSortedByNameWithPoisonedOnesById) {
    DeviceTable table;
    auto a = controller("p1", "dev", "controller.zeta");
    a->controller_name_ = "Zeta";
    auto b = controller("p2", "dev", "extension.alpha");
    b->controller_name_ = "Beta";
    auto c = controller("p3", "dev", "controller.aaa");
    c->controller_name_ = "Omega";
    ASSERT_TRUE(attach_controller(table, std::move(a), ControllerOrigin::native));
    ASSERT_TRUE(attach_controller(table, std::move(b), ControllerOrigin::extension));
    ASSERT_TRUE(attach_controller(table, std::move(c), ControllerOrigin::network));
    auto& device = table.devices.at("dev");
    (void)device.candidates.at("p3").controller->with([](Controller&) { throw std::runtime_error("boom"); });

    // The mode is not stored but follows from whether a preferred id is set.
    EXPECT_EQ(controller_selection_mode(device), api::ControllerSelectionMode::Auto);
    device.preferred_controller_id = "controller.zeta";
    EXPECT_EQ(controller_selection_mode(device), api::ControllerSelectionMode::Manual);

    // Stands in for the lookup of translated names: it gets the controller's id and its plain
    // name, and adds a German name for one id only.
    const auto list = available_controllers(device, [](std::string_view id, std::string_view name) {
        api::LocalizedText text{std::string(name), {}};
        if (id == "extension.alpha") text.by_locale["de"] = "Beta (de)";
        return text;
    });
    ASSERT_EQ(list.size(), 3u);
    // Beta comes first although it was attached second. "Omega" would stand between Beta and Zeta,
    // but that controller threw, so its id takes the place of the name and lands last.
    EXPECT_EQ(list[0].name.raw, "Beta");
    EXPECT_EQ(list[0].name.by_locale.at("de"), "Beta (de)");
    EXPECT_FALSE(list[0].is_native);
    EXPECT_EQ(list[1].name.raw, "Zeta");
    EXPECT_TRUE(list[1].is_active);
    EXPECT_EQ(list[2].name.raw, "controller.aaa");  // poisoned: the id stands in
    EXPECT_TRUE(list[2].is_native);                // network controllers count as native

    // releasing a poisoned candidate skips it without harm
    release_candidate(device.candidates.at("p3"));
    // A working candidate is released right after the poisoned one, which must not have disturbed
    // anything.
    release_candidate(device.candidates.at("p1"));
}

TEST(LogicalDeviceTree, RebuildFollowsTheActiveControllersOutputs) {
    DeviceTable table;
    auto c = controller("p", "dev");
    c->outputs_ = {linear_output("a", 10), linear_output("b", 20)};
    ASSERT_TRUE(attach_controller(table, std::move(c), ControllerOrigin::native));
    auto& device = table.devices.at("dev");
    // Set on the second output, so the rebuild has to match settings to the right output.
    device.effect_config->config.outputs[1].node.brightness = 40;
    // Changes the length in the controller only; the settings still say 20 until they are rebuilt.
    ASSERT_TRUE(device.candidates.at("p").controller->with([](Controller& ctl) {
        return ctl.set_output_led_count("b", 25);
    }));
    ASSERT_TRUE(rebuild_effect_config(device));
    const auto& tree = device.effect_config->config;
    ASSERT_EQ(tree.outputs.size(), 2u);
    EXPECT_EQ(tree.outputs[1].leds_count, 25u);
    EXPECT_EQ(tree.outputs[1].node.brightness, 40);  // the user's setting stays

    (void)device.candidates.at("p").controller->with([](Controller&) { throw 1; });
    // The throw above is a plain int, not a std::exception, and poisons the controller all the
    // same. The rebuild reports that as an error.
    auto failed = rebuild_effect_config(device);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Controller lock poisoned");
}

}  // namespace
}  // namespace velkora::manager
