// The scope setters over the real device manager: effect selection with its usage report, the
// pause at the node that holds the effect, the screen and audio indexes, and the runner update
// after every successful change.

#include "manager/engine/scope_setters.hpp"

#include <gtest/gtest.h>

#include "scope_rig.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;
using testing::linear_output;
using testing::linear_segment;
using testing::ScopeRig;

// Passed for both ids it addresses the whole device. With only the first id set the scope is that
// output, and with both set it is a segment of that output.
const std::optional<std::string> kNoScope;
std::optional<std::string> scope_id(const char* text) { return std::string(text); }

// "A": outputs "strip" (segments b1, b2) and "fan"; nothing selected.
struct SetterDevice : ScopeRig {
    // The device has to be attached before it can be segmented, because the segment call edits the
    // settings tree of "A". The two segments of 10 split the strip's 20 LEDs, and "fan" stays
    // without segments of its own. In the views below, outputs[0] is "strip" and outputs[1] is
    // "fan".
    SetterDevice() {
        attach("A", {linear_output("strip", 20), linear_output("fan", 8)});
        segment("A", "strip", {linear_segment("b1", 10), linear_segment("b2", 10)});
    }
    // Reads the time stored on the node itself, copied out through a local because the tree is
    // only reached inside the edit callback. The lookup's result is dereferenced unchecked, so the
    // scope must exist on "A".
    std::optional<Instant> selected_at(const Scope& scope) {
        std::optional<Instant> at;
        edit("A", [&](DeviceEffectConfig& tree) { at = find_effect_node(tree, scope)->selected_at; });
        return at;
    }
};

TEST(ScopeSetters, SelectingReportsOnlyTheEffectThatEnded) {
    SetterDevice d;
    auto& m = d.manager();
    ASSERT_TRUE(set_scope_effect(m, "A", kNoScope, kNoScope, "wave", d.sink));
    EXPECT_TRUE(d.journal("usage").empty()) << "nothing was in effect before";
    const auto device_time = d.selected_at(Scope::device());

    // The effect already in effect keeps its time: it does not restart and has not ended.
    d.clock.advance(10s);
    // Until now "fan" followed the device's wave. It now gets a selection of its own, but of the
    // same effect, so the new node takes over the device's time instead of the clock's, which is
    // 10 s later.
    ASSERT_TRUE(set_scope_effect(m, "A", scope_id("fan"), kNoScope, "wave", d.sink));
    EXPECT_EQ(d.selected_at(Scope::output("fan")), device_time);
    EXPECT_TRUE(d.journal("usage").empty());

    d.clock.advance(5s);
    ASSERT_TRUE(set_scope_effect(m, "A", scope_id("fan"), kNoScope, "rainbow", d.sink));
    // 10 s plus 5 s since the device's selection gives 15 s. Had the fan's own selection restarted
    // the time, the report would say 5 s.
    EXPECT_EQ(d.journal("usage"), std::vector<std::string>{"usage Acme-Strip-A wave 15s output switch"});

    // Selecting at the device scope makes everything below follow and switches the device on.
    ASSERT_TRUE(set_scope_power(m, "A", scope_id("strip"), kNoScope, true, d.sink));
    ASSERT_TRUE(set_scope_effect(m, "A", kNoScope, kNoScope, "rainbow", d.sink));
    const auto view = d.view("A");
    // The fan's own rainbow selection was removed rather than overwritten, so its effect now comes
    // from the device scope.
    EXPECT_EQ(view.outputs[1].mode.selected_effect_id, std::nullopt);
    EXPECT_EQ(view.outputs[1].mode.effective_from, (api::ScopeDto{"A", std::nullopt, std::nullopt}));
    EXPECT_FALSE(view.power.effective_is_off);
    EXPECT_FALSE(view.outputs[0].segments[0].power.selected_is_off);
    EXPECT_EQ(d.journal("usage").size(), 2u) << "the device's wave gave way to rainbow";

    // Without an effect id the scope follows again and is no longer paused.
    ASSERT_TRUE(set_scope_effect(m, "A", scope_id("fan"), kNoScope, "wave", d.sink));
    ASSERT_TRUE(set_scope_mode_paused(m, "A", scope_id("fan"), kNoScope, true, d.sink));
    ASSERT_TRUE(set_scope_effect(m, "A", scope_id("fan"), kNoScope, std::nullopt, d.sink));
    const auto fan = d.view("A").outputs[1];
    EXPECT_EQ(fan.mode.effective_effect_id, "rainbow");
    EXPECT_FALSE(fan.mode.selected_is_paused);
    // Six effect selections, one power change and one pause make eight. Attaching, segmenting and
    // viewing the device add nothing to the count.
    EXPECT_EQ(d.t.lighting->ensured_ports().size(), 8u) << "every successful setter updates the runner";
}

TEST(ScopeSetters, PauseLandsOnTheNodeThatHoldsTheEffect) {
    SetterDevice d;
    auto& m = d.manager();
    ASSERT_TRUE(set_scope_effect(m, "A", scope_id("strip"), kNoScope, "wave", d.sink));
    // "b1" has no effect of its own and follows the strip's wave, so the pause is stored on
    // "strip" and reaches its sibling "b2" as well.
    ASSERT_TRUE(set_scope_mode_paused(m, "A", scope_id("strip"), scope_id("b1"), true, d.sink));
    auto strip = d.view("A").outputs[0];
    EXPECT_TRUE(strip.mode.selected_is_paused);
    EXPECT_TRUE(strip.segments[1].mode.effective_is_paused) << "b2 follows the paused output";
    EXPECT_FALSE(strip.segments[0].mode.selected_is_paused);

    set_pause_mode_enabled(m, false);
    ASSERT_TRUE(set_scope_mode_paused(m, "A", scope_id("strip"), kNoScope, true, d.sink));
    // The call above still succeeds with pause mode disabled, yet the flag that was set earlier in
    // this test ends up false. Reading the tree instead of a view checks the stored value itself.
    d.edit("A", [](DeviceEffectConfig& tree) { EXPECT_FALSE(tree.outputs[0].node.selection.paused); });
}

TEST(ScopeSetters, IndexesAreOwnUntilClearedAgain) {
    SetterDevice d;
    auto& m = d.manager();
    ASSERT_TRUE(set_scope_effect(m, "A", scope_id("fan"), kNoScope, "wave", d.sink));
    ASSERT_TRUE(set_scope_screen_index(m, "A", kNoScope, kNoScope, 1, d.sink));
    ASSERT_TRUE(set_scope_screen_index(m, "A", scope_id("fan"), kNoScope, 3, d.sink));
    ASSERT_TRUE(set_scope_audio_device_index(m, "A", scope_id("fan"), kNoScope, 2, d.sink));
    // The fan's own 3 wins over the device's 1.
    EXPECT_EQ(get_scope_screen_state(m, "A", scope_id("fan"), kNoScope)->effective_index, 3u);
    EXPECT_EQ(get_scope_audio_device_state(m, "A", scope_id("fan"), kNoScope)->effective_index, 2u);

    // Passing no index removes the fan's own value, so the lookup falls back to the nearest scope
    // above that has one, here the device with 1.
    ASSERT_TRUE(set_scope_screen_index(m, "A", scope_id("fan"), kNoScope, std::nullopt, d.sink));
    ASSERT_TRUE(set_scope_audio_device_index(m, "A", scope_id("fan"), kNoScope, std::nullopt, d.sink));
    const auto screen = get_scope_screen_state(m, "A", scope_id("fan"), kNoScope);
    EXPECT_EQ(screen->effective_index, 1u);
    EXPECT_EQ(screen->effective_from, (api::ScopeDto{"A", std::nullopt, std::nullopt}));
    // No audio index was ever set on the device, so once the fan's own 2 is cleared there is
    // nothing to inherit and the default comes back.
    EXPECT_EQ(get_scope_audio_device_state(m, "A", scope_id("fan"), kNoScope)->effective_index, 4294967295u);
}

}  // namespace
}  // namespace velkora::manager::engine
