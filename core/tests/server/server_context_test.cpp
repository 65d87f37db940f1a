/*
 * Applies a configuration to a manager and a shortcut state, then checks that both took it over.
 */
#include "server/server_context.hpp"

#include <gtest/gtest.h>

namespace velkora::server {
namespace {

TEST(ApplyCoreConfig, SetsLinkedControlAndTheShortcutBindings) {
    auto manager = manager::preload_device_configs("/nonexistent");
    auto [shortcuts, updates] = shortcut::new_shortcut_state();
    auto config = api::default_core_config();
    config.linked_control = true;
    config.shortcuts.bindings = {{api::ShortcutAction::ToggleAllLights, " Ctrl+Alt+L "}};
    apply_core_config(*manager, *shortcuts, config);
    EXPECT_TRUE(manager::is_linked_control_enabled(*manager));
    const auto stored = shortcut::current_shortcut_config(*shortcuts);
    // All five actions are listed, bound or not; the toggle action sits at index 2 and its
    // accelerator has lost the surrounding spaces.
    ASSERT_EQ(stored.bindings.size(), 5u);
    EXPECT_EQ(stored.bindings[2].accelerator, "Ctrl+Alt+L");
    EXPECT_FALSE(stored.bindings[0].accelerator);
}

}  // namespace
}  // namespace velkora::server
