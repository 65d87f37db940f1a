/*
 * Checks the actions that apply to all lights when the manager was built without a lighting
 * engine. An empty device table makes them succeed with nothing to do and no event sent; a single
 * device makes them fail.
 */
#include "manager/lighting_engine.hpp"

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/recording_sink.hpp"

namespace velkora::manager {
namespace {

DeviceManagerServices no_backends() {
    // All services keep their defaults, so the manager has no lighting engine.
    DeviceManagerServices services;
    return services;
}

TEST(GlobalActions, WithoutDevicesSucceedWithoutEvents) {
    test::TempDir tmp;
    auto manager = preload_device_configs(tmp.path(), no_backends());
    test::RecordingSink sink;
    for (auto action : {api::ShortcutAction::TurnAllLightsOn, api::ShortcutAction::ToggleAllLights,
                        api::ShortcutAction::DecreaseAllBrightness})
        EXPECT_TRUE(run_global_action(*manager, sink, action));
    // Success alone would not show that nothing was announced, so the sink is checked too.
    EXPECT_TRUE(sink.names().empty());
    EXPECT_TRUE(collect_active_effect_usages(*manager).empty());
}

TEST(GlobalActions, WithDevicesAndNoEngineFail) {
    test::TempDir tmp;
    auto manager = preload_device_configs(tmp.path(), no_backends());
    LogicalDevice device;
    device.port = "COM3";
    // Put straight into the table without a controller: one entry is enough to make the engine
    // necessary.
    manager->table.devices.emplace(device.port, std::move(device));
    test::RecordingSink sink;
    EXPECT_EQ(run_global_action(*manager, sink, api::ShortcutAction::TurnAllLightsOff).error(),
              "Lighting engine is not available");
}

}  // namespace
}  // namespace velkora::manager
