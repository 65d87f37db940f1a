// Removing candidates and the operations on one logical device.

#include <gtest/gtest.h>

#include "discovery_fakes.hpp"
#include "manager/inventory.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {

using testing::FakeController;
using testing::FakeControllerLog;
using velkora::test::LogCapture;
using testing::TestManager;

// What a test keeps of an attached controller: the port of the logical device it joined, which can
// differ from the controller's own port, and the log shared with the controller.
struct Attached {
    std::string port;
    std::shared_ptr<FakeControllerLog> log;
};

// A controller of the physical device `path` with its own port.
Attached attach(TestManager& t, std::string port, std::string path, ControllerOrigin origin = ControllerOrigin::native,
                std::string controller_id = "controller.acme", std::optional<std::string> owner = std::nullopt,
                std::vector<OutputDescriptor> outputs = {testing::linear_output("strip", 10)}) {
    auto c = std::make_unique<FakeController>();
    c->port_ = port;
    c->device_path_ = path;
    c->controller_id_ = controller_id;
    c->owner_ = owner;
    c->outputs_ = std::move(outputs);
    // Taken before the controller is moved away. The log is shared, so releases and destruction
    // can still be read once the manager has let the controller go.
    auto log = c->log;
    auto attached = attach_and_restore(*t.manager, std::move(c), origin, nullptr);
    EXPECT_TRUE(attached.has_value());
    return {attached->port, log};
}

// A runner stand-in: a thread that runs until its flag is cleared.
void give_runner(TestManager& t, const std::string& port, std::shared_ptr<std::atomic<bool>>& flag) {
    // The test, the handle and the thread share the flag, so it lives as long as the last of them.
    // A test sees that a runner was stopped by the flag turning false.
    flag = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(t.manager->table.mutex);
    auto& device = t.manager->table.devices.at(port);
    // The thread holds its own copy of the pointer and spins until the flag is cleared. Whoever
    // stops the runner must clear the flag before joining, or the join would wait forever.
    device.runner = RunnerHandle{flag, std::thread([flag] {
                                     while (flag->load()) std::this_thread::yield();
                                 }), nullptr};
}

// Takes no lock, so a test that needs the table's mutex must hold it around the call and the use
// of the reference. The reference is good only while the device stays in the table.
LogicalDevice& device_at(TestManager& t, const std::string& port) { return t.manager->table.devices.at(port); }

TEST(RemoveCandidate, TheLastCandidateTakesItsDeviceAndRunner) {
    TestManager t;
    auto a = attach(t, "COM3", "COM3");
    std::shared_ptr<std::atomic<bool>> running;
    give_runner(t, "COM3", running);

    EXPECT_EQ(remove_candidate(*t.manager, "COM3", nullptr), "COM3");
    // Removing the last candidate stops the runner too: nothing else in this test clears the flag.
    EXPECT_FALSE(running->load());
    EXPECT_TRUE(t.ports().empty());
    EXPECT_EQ(a.log->releases, 1);
    EXPECT_TRUE(a.log->destroyed);
    // Removing a port that is already gone is no failure; it just names no device.
    EXPECT_EQ(remove_candidate(*t.manager, "COM3", nullptr), std::nullopt);
    // The stored file stays for when the device returns.
    EXPECT_TRUE(std::filesystem::exists(t.dir / "devices/Acme-Strip-unknown.json"));
}

TEST(RemoveCandidate, RemovingTheActiveOfTwoRebindsToTheOther) {
    TestManager t;
    // The two paths differ only in MI_00 and MI_01, so both controllers belong to one physical
    // device, and the table keeps the first path as its port.
    const std::string path = "HID#VID_1A86&PID_FE07&MI_00#3-1.2";
    auto first = attach(t, "serial:A", path, ControllerOrigin::native, "plugin.a");
    auto second = attach(t, "serial:B", "HID#VID_1A86&PID_FE07&MI_01#3-1.2", ControllerOrigin::native, "plugin.b");
    ASSERT_EQ(t.ports(), std::vector<std::string>{path});
    EXPECT_EQ(device_at(t, path).active_candidate_port, "serial:A");

    // The inactive one goes: nothing else changes.
    auto third = attach(t, "serial:C", path, ControllerOrigin::native, "plugin.c");
    std::shared_ptr<std::atomic<bool>> running;
    give_runner(t, path, running);
    // The return value is the port of the logical device that lost the candidate, not the
    // candidate's own port.
    EXPECT_EQ(remove_candidate(*t.manager, "serial:C", nullptr), path);
    EXPECT_TRUE(running->load());
    EXPECT_EQ(device_at(t, path).active_candidate_port, "serial:A");

    // The attaches may have asked for runners already, so only the growth from here on counts.
    const int ensured = t.lighting->ensured.load();
    EXPECT_EQ(remove_candidate(*t.manager, "serial:A", nullptr), path);
    EXPECT_FALSE(running->load());
    EXPECT_FALSE(device_at(t, path).runner.has_value());
    EXPECT_EQ(device_at(t, path).active_candidate_port, "serial:B");
    // The device's path follows the candidate now active, while its key in the table stays the
    // path it was created with.
    EXPECT_EQ(device_at(t, path).device_path, "HID#VID_1A86&PID_FE07&MI_01#3-1.2");
    EXPECT_GT(t.lighting->ensured.load(), ensured) << "the rebind asks for a new runner";
    EXPECT_EQ(first.log->releases, 1);
    EXPECT_EQ(second.log->releases, 0);
}

// Both removal paths, when the rebind after the active candidate went cannot save the device's
// file: the device has taken its other candidate before the old one is released, and runs on it
// with the settings it has.
TEST(RemoveCandidate, AFailedSaveLeavesTheDeviceRunningOnItsOtherCandidate) {
    using Remove = std::function<void(TestManager&)>;
    // Each removal path with the warning it logs when the save fails; the loop puts both through
    // the same checks.
    const std::pair<std::string_view, Remove> cases[] = {
        {"failed to refresh logical device after candidate removal",
         [](TestManager& t) { EXPECT_TRUE(remove_candidate_from(*t.manager, "serial:A", nullptr)); }},
        {"failed to refresh logical device after batched candidate removal",
         [](TestManager& t) {
             // This path picks candidates by their owner plugin, not by port, and returns the
             // ports of the devices it touched.
             EXPECT_EQ(remove_candidates_batched(*t.manager, {"plugin.a"}, nullptr), std::vector<std::string>{"HID#A"});
         }},
    };
    for (const auto& [warning, remove] : cases) {
        SCOPED_TRACE(warning);
        TestManager t;
        // Stays empty if the release never happens, so the later comparison with "plugin.b" fails
        // in that case as well.
        std::optional<std::string> active_at_release;
        auto first = std::make_unique<FakeController>();
        first->port_ = "serial:A";
        first->device_path_ = "HID#A";
        // emplace returns the string it stored, so the owner and the controller id are both
        // "plugin.a". The owner must be set for the batched removal to find this candidate.
        first->controller_id_ = first->owner_.emplace("plugin.a");
        first->outputs_ = {testing::linear_output("strip", 10)};
        first->on_release = [&] {
            // Released outside the table's lock: what another caller sees meanwhile.
            std::lock_guard lock(t.manager->table.mutex);
            active_at_release = active_controller_id(t.manager->table.devices.at("HID#A"));
        };
        auto first_log = first->log;
        ASSERT_TRUE(attach_and_restore(*t.manager, std::move(first), ControllerOrigin::native, nullptr));
        // Its output has another id and another length than the first controller's, so the checks
        // at the end can tell whether the settings were fitted to it.
        attach(t, "serial:B", "HID#A", ControllerOrigin::native, "plugin.b", "plugin.b",
               {testing::linear_output("zone0", 20)});
        // A setting made while the old controller is active; it has to outlast the change of
        // outputs.
        t.edit_settings("HID#A", [](DeviceEffectConfig& tree) { tree.node.brightness = 40; });
        std::shared_ptr<std::atomic<bool>> running;
        give_runner(t, "HID#A", running);
        // Done after both attaches, so that the removal meets a plain file where the folder
        // belongs. Creating the folder then fails whatever rights the test runs with.
        std::filesystem::remove_all(t.dir / "devices");
        testing::write_file(t.dir / "devices", "in the way");
        LogCapture logs;
        // Read just before the removal, so the check below can ask for exactly one more request
        // for a runner.
        const int ensured = t.lighting->ensured.load();

        remove(t);

        const auto failed = logs.with_message(warning);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(failed[0]["err"].get<std::string>().starts_with("Failed to create devices dir")) << failed[0];
        EXPECT_EQ(active_at_release, "plugin.b");
        EXPECT_EQ(first_log->releases, 1);
        EXPECT_FALSE(running->load()) << "the runner of the old controller was stopped";
        EXPECT_EQ(t.lighting->ensured.load(), ensured + 1) << "the device was given a runner on the other";
        // The table's lock is taken before the settings' lock, and both are held while the fields
        // are compared.
        std::lock_guard lock(t.manager->table.mutex);
        auto& device = device_at(t, "HID#A");
        EXPECT_EQ(device.active_candidate_port, "serial:B");
        EXPECT_EQ(active_controller(device).controller_id, "plugin.b");
        std::lock_guard tree_lock(device.effect_config->mutex);
        const auto& tree = device.effect_config->config;
        ASSERT_EQ(tree.outputs.size(), 1u);
        EXPECT_EQ(tree.outputs[0].id, "zone0") << "the settings fit the outputs of the controller left";
        EXPECT_EQ(tree.outputs[0].leds_count, 20u);
        EXPECT_EQ(tree.node.brightness, 40) << "and keep what the user set";
    }
}

TEST(RemoveCandidates, ByOwnerPlugin) {
    TestManager t;
    attach(t, "COM3", "COM3", ControllerOrigin::native, "plugin.a", "plugin.a");
    attach(t, "COM4", "COM4", ControllerOrigin::native, "plugin.b", "plugin.b");
    // Joins the device of COM4 under another owner, so that device outlives the removal of
    // plugin.b.
    attach(t, "ext:1", "COM4", ControllerOrigin::extension, "extension.x", "x");
    attach(t, "COM5", "COM5", ControllerOrigin::native, "plugin.a", "plugin.a");

    // An empty list of plugins removes nothing; it does not stand for all of them.
    EXPECT_TRUE(remove_candidates_batched(*t.manager, {}, nullptr).empty());
    EXPECT_TRUE(remove_candidates_batched(*t.manager, {"plugin.none"}, nullptr).empty());
    // The ports come back in port order, not in the order of the plugin ids. COM4 is among them
    // although its device stays, because it lost a candidate.
    EXPECT_EQ(remove_candidates_batched(*t.manager, {"plugin.b", "plugin.a"}, nullptr),
              (std::vector<std::string>{"COM3", "COM4", "COM5"}));
    ASSERT_EQ(t.ports(), std::vector<std::string>{"COM4"});
    EXPECT_EQ(device_at(t, "COM4").active_candidate_port, "ext:1");
    // The same device is named again, this time because its last candidate goes and takes it
    // along.
    EXPECT_EQ(remove_candidates_of_plugin(*t.manager, "x", nullptr), std::vector<std::string>{"COM4"});
    EXPECT_TRUE(t.ports().empty());
}

TEST(DetachExtensionDevice, OnlyDetachesWhatAnExtensionRegistered) {
    TestManager t;
    attach(t, "COM3", "COM3");
    // With an empty path the logical device is named by the controller's port, so "ext:lamp" is
    // the name of both.
    attach(t, "ext:lamp", "", ControllerOrigin::extension, "extension.x", "x");
    // A native controller's port and an unknown port are refused with different messages, and
    // neither call changes the table.
    EXPECT_EQ(detach_extension_device(*t.manager, "COM3", nullptr).error(), "Controller 'COM3' is not an extension device");
    EXPECT_EQ(detach_extension_device(*t.manager, "ext:none", nullptr).error(), "Extension device 'ext:none' not found");
    EXPECT_EQ(t.ports().size(), 2u);
    EXPECT_EQ(detach_extension_device(*t.manager, "ext:lamp", nullptr), "ext:lamp");
    EXPECT_EQ(t.ports(), std::vector<std::string>{"COM3"});
}

TEST(UpdateDeviceOutput, ChangesTheControllerAndTheTreeOfTheActiveCandidate) {
    TestManager t;
    auto active = attach(t, "COM3", "COM3");
    // The same path makes this a second candidate of COM3. The first one attached stays active.
    auto inactive = attach(t, "COM3b", "COM3", ControllerOrigin::native, "controller.other");
    // The preview starts with 10 LEDs to restore, which the update further down has to replace.
    t.manager->edit_previews->begin_edit_preview_session("COM3", "strip", "s1", 10, 10);

    EXPECT_EQ(update_device_output(*t.manager, "COM9", "strip", 5, std::nullopt).error(), "Device not found");

    // An output the tree does not have is refused before the controller changes.
    EXPECT_EQ(update_device_output(*t.manager, "COM3", "ghost", 5, std::nullopt).error(), "Output 'ghost' not found");
    EXPECT_TRUE(active.log->led_counts.empty());

    EXPECT_EQ(update_device_output(*t.manager, "COM3", "strip", 20, std::nullopt), "COM3");
    // Exactly one entry: the refused call for "ghost" left no trace in the controller.
    EXPECT_EQ(active.log->led_counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"strip", 20}}));
    {
        // The block ends the lock on the settings before the calls below work on the same device.
        std::lock_guard lock(device_at(t, "COM3").effect_config->mutex);
        EXPECT_EQ(device_at(t, "COM3").effect_config->config.find_output("strip")->leds_count, 20u);
    }
    // Beginning a session under the same id returns the one that is running, so the zeros passed
    // here do not count and the stored number can be read.
    EXPECT_EQ(t.manager->edit_previews->begin_edit_preview_session("COM3", "strip", "s1", 0, 0)->restore_led_count, 20u)
        << "the running preview now restores the new count";

    // The inactive candidate: its controller only.
    EXPECT_EQ(update_device_output(*t.manager, "COM3b", "strip", 30, std::nullopt), "COM3");
    EXPECT_EQ(inactive.log->led_counts.size(), 1u);
    {
        std::lock_guard lock(device_at(t, "COM3").effect_config->mutex);
        // Still 20 and not 30: the settings follow the active candidate alone.
        EXPECT_EQ(device_at(t, "COM3").effect_config->config.find_output("strip")->leds_count, 20u);
    }
    // The default of the interface refuses matrix updates.
    EXPECT_EQ(update_device_output(*t.manager, "COM3", "strip", 4, api::MatrixMap{}).error(),
              "Controller does not support output updates");
}

TEST(SetPreferredController, PinsAndClearsTheChoice) {
    TestManager t;
    attach(t, "COM3", "COM3", ControllerOrigin::native, "plugin.a");
    attach(t, "COM3b", "COM3", ControllerOrigin::native, "plugin.b");
    // The file is named by the device id, not by the port, so both candidates of the device share
    // it.
    const auto file = t.dir / "devices/Acme-Strip-unknown.json";

    EXPECT_EQ(set_preferred_controller(*t.manager, "COM9", "plugin.b", nullptr).error(), "Device not found");
    // The preference overrides the attach order: without it COM3, attached first, would be active.
    ASSERT_TRUE(set_preferred_controller(*t.manager, "COM3", "plugin.b", nullptr));
    EXPECT_EQ(device_at(t, "COM3").active_candidate_port, "COM3b");
    EXPECT_NE(testing::read_file(file).find("\"preferredControllerId\": \"plugin.b\""), std::string::npos);

    // An id that no candidate has: the automatic choice, the preference kept.
    ASSERT_TRUE(set_preferred_controller(*t.manager, "COM3", "plugin.none", nullptr));
    EXPECT_EQ(device_at(t, "COM3").active_candidate_port, "COM3");
    EXPECT_EQ(device_at(t, "COM3").preferred_controller_id, "plugin.none");

    // Clearing sticks, in memory and in the file.
    ASSERT_TRUE(set_preferred_controller(*t.manager, "COM3", std::nullopt, nullptr));
    // No value at all, as opposed to an id that matches nothing, which would be kept as above.
    EXPECT_EQ(device_at(t, "COM3").preferred_controller_id, std::nullopt);
    EXPECT_EQ(testing::read_file(file).find("preferredControllerId"), std::string::npos);
}

TEST(SaveDeviceConfig, LogsWhatItCannotSave) {
    TestManager t;
    LogCapture logs;
    // No device is in the table, so the export fails before there is anything to write; the test
    // learns of it from the log.
    save_device_config(*t.manager, "COM9");
    const auto failed = logs.with_message("failed to export device config for saving");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["port"], "COM9");
    EXPECT_EQ(failed[0]["err"], "Device not found");
}

TEST(RestoreDeviceConfig, AFailedRebindStillAsksForARunner) {
    TestManager t;
    // Set before the attach, because attaching is what runs the restore that has to fail.
    t.lighting->ensure_error = "no runner today";
    LogCapture logs;
    // The attach itself still succeeds, as the helper checks; only the restore after it reports
    // the error.
    attach(t, "COM3", "COM3");
    const auto failed = logs.with_message("failed to restore logical device config");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["err"], "no runner today");
    // Two requests: the one whose error is logged, and another made in spite of it.
    EXPECT_EQ(t.lighting->ensured.load(), 2);
}

}  // namespace
}  // namespace velkora::manager
