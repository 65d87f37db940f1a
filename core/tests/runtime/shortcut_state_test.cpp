/*
 * Checks that the shortcut state holds one binding per action, in the order of the enum values,
 * whatever list is stored.
 */
#include "runtime/shortcut_state.hpp"

#include <gtest/gtest.h>

namespace velkora::runtime {
namespace {

using api::ShortcutAction;

TEST(ShortcutState, KeepsFiveNormalisedBindings) {
    auto state = new_shortcut_state();
    auto initial = current_shortcut_config(*state);
    ASSERT_EQ(initial.bindings.size(), 5u);
    for (const auto& b : initial.bindings) EXPECT_FALSE(b.accelerator);

    api::ShortcutConfigDto config;
    config.bindings = {
        {ShortcutAction::ToggleAllLights, "  Ctrl+Alt+L "},
        {ShortcutAction::TurnAllLightsOn, "Ctrl+1"},
        {ShortcutAction::TurnAllLightsOn, std::nullopt},  // the last binding of an action wins
        {ShortcutAction::DecreaseAllBrightness, " \t"},   // blank counts as none
    };
    store_shortcut_config(*state, config);
    auto stored = current_shortcut_config(*state);
    ASSERT_EQ(stored.bindings.size(), 5u);
    // Four entries for three actions went in; the actions not named are filled in, and position i
    // belongs to the action with value i.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(static_cast<std::size_t>(stored.bindings[i].action), i);
    EXPECT_FALSE(stored.bindings[0].accelerator);
    // ToggleAllLights is the one action left with a usable accelerator, stored without its outer
    // spaces.
    EXPECT_EQ(stored.bindings[2].accelerator, "Ctrl+Alt+L");
    EXPECT_FALSE(stored.bindings[4].accelerator);
}

}  // namespace
}  // namespace velkora::runtime
