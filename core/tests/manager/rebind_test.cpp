// Rebinding a logical device to another of its controllers.

#include <gtest/gtest.h>

#include "discovery_fakes.hpp"
#include "manager/inventory.hpp"
#include "manager/rebind.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {

using testing::FakeController;
using velkora::test::LogCapture;
using testing::TestManager;

// Both fake controllers report this path, and the device table is keyed by it, so attaching them
// in turn gives one logical device with two candidates.
constexpr const char* kPath = "HID#VID_1A86&PID_FE07&MI_00#3-1.2";

// The assertion needs a void function, and its failure returns from this helper only, so the
// fixture's constructor would still go on.
void attach(TestManager& t, std::string port, std::string controller_id, std::vector<OutputDescriptor> outputs) {
    auto c = std::make_unique<FakeController>();
    c->port_ = std::move(port);
    c->device_path_ = kPath;
    c->controller_id_ = std::move(controller_id);
    c->outputs_ = std::move(outputs);
    ASSERT_TRUE(attach_and_restore(*t.manager, std::move(c), ControllerOrigin::native, nullptr));
}

std::vector<OutputDescriptor> strips(std::string a, std::string b) {
    return {testing::linear_output(std::move(a), 30, "Strip 1"), testing::linear_output(std::move(b), 60, "Strip 2")};
}

struct DeviceRebindTest : ::testing::Test {
    TestManager t;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

    DeviceRebindTest() {
        attach(t, "serial:A", "plugin.a", strips("strip_1", "strip_2"));
        attach(t, "serial:B", "plugin.b", strips("zone0", "zone1"));
        std::lock_guard lock(t.manager->table.mutex);
        auto& device = t.manager->table.devices.at(kPath);
        // The thread holds its own shared pointer to the flag, so the flag stays valid for as long
        // as the loop reads it.
        device.runner = RunnerHandle{running, std::thread([flag = running] {
                                         while (flag->load()) std::this_thread::yield();
                                     }), nullptr};
        // The tree has its own mutex, taken here while the table's is held.
        std::lock_guard tree_lock(device.effect_config->mutex);
        device.effect_config->config.find_output("strip_1")->nickname = "Desk edge";
    }
    ~DeviceRebindTest() override {
        // Clearing the flag first lets the spinning loop end even when the test never stopped the
        // runner.
        running->store(false);
        std::lock_guard lock(t.manager->table.mutex);
        auto& device = t.manager->table.devices.at(kPath);
        if (device.runner) stop_device_runner(std::move(*device.runner));
    }
    // Takes no lock itself, so it can be called with the table mutex already held.
    LogicalDevice& device() { return t.manager->table.devices.at(kPath); }
};

TEST_F(DeviceRebindTest, SwitchingControllersCarriesSettingsToTheNewOutputIds) {
    // Saved while the tree still has the strip ids, before the switch replaces them.
    save_device_config(*t.manager, kPath);
    LogCapture logs;
    // Called without the table mutex, unlike rebind_device in the next test, which runs with it
    // held.
    ASSERT_TRUE(set_preferred_controller(*t.manager, kPath, "plugin.b", nullptr));
    EXPECT_EQ(device().active_candidate_port, "serial:B");
    EXPECT_FALSE(running->load()) << "the old runner was stopped";
    {
        std::lock_guard lock(device().effect_config->mutex);
        const auto& tree = device().effect_config->config;
        ASSERT_EQ(tree.outputs.size(), 2u);
        EXPECT_EQ(tree.outputs[0].id, "zone0");
        EXPECT_EQ(tree.outputs[0].nickname, "Desk edge");
    }
    const auto remapped = logs.with_message("remapped persisted output ids after device rebind");
    ASSERT_EQ(remapped.size(), 1u);
    // Both outputs count, strip_1 to zone0 and strip_2 to zone1, although only the first carries a
    // nickname.
    EXPECT_EQ(remapped[0]["remapped_outputs"], 2);
    EXPECT_EQ(remapped[0]["port"], kPath);
}

TEST_F(DeviceRebindTest, KeepingTheActiveControllerKeepsItsRunnerAndRemapsNothing) {
    LogCapture logs;
    std::lock_guard lock(t.manager->table.mutex);
    ASSERT_TRUE(rebind_device(*t.manager, device(), nullptr));
    EXPECT_TRUE(running->load());
    EXPECT_TRUE(device().runner.has_value());
    EXPECT_TRUE(logs.with_message("remapped persisted output ids after device rebind").empty());
}

TEST_F(DeviceRebindTest, AFailedMergeLeavesTheDeviceAsItWas) {
    std::filesystem::remove_all(t.dir / "devices");
    // A plain file now holds the folder's name, so the folder cannot be created and the switch
    // fails on its way.
    testing::write_file(t.dir / "devices", "in the way");
    const std::string id_before = device().device_id;
    auto failed = set_preferred_controller(*t.manager, kPath, "plugin.b", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to create devices dir")) << failed.error();
    EXPECT_EQ(device().active_candidate_port, "serial:A");
    EXPECT_EQ(device().device_id, id_before);
    // A live runner shows that the failure came before anything was torn down; stopping it first
    // would leave the device dark after a refused switch.
    EXPECT_TRUE(running->load());
}

}  // namespace
}  // namespace velkora::manager
