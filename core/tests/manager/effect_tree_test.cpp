/*
 * Checks how effects, brightness, screen and audio sources and power, stored on the nodes of a
 * device, output and segment tree, resolve into what a single scope shows. The tests build a small
 * tree, edit its nodes directly, and then query the effective values or the complete plan for a
 * scope. Whether an effect id is known depends on a fake catalogue that the fixture installs for
 * the length of each test. Revision counters link the parts: successful selection and parameter
 * changes raise them, and a plan folds the revision into its params key together with the sources.
 * The later tests cover flips, rebuilding the tree for a changed set of outputs, and the
 * operations on one node's stored parameters.
 */
#include "manager/effect_tree.hpp"

#include <gtest/gtest.h>

#include "fake_controller.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/node_effects.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {
using testing::linear_output;

// A fixed instant handed to the calls that take a time, so no result depends on the real clock.
const Instant kTreeT0 = Instant{} + std::chrono::seconds(100);

class EffectTreeTest : public ::testing::Test {
protected:
    // The catalogue knows only "wave" and "rainbow"; their defaults, speed 1.0 and hue 0.5, return
    // in the expected parameters. Ids such as "gone", "nope" and "missing" are left out on
    // purpose, to play unknown effects.
    EffectTreeTest()
        : catalog_(std::make_shared<FakeEffectCatalog>(
              FakeEffectCatalog{}.add("wave", {{"speed", 1.0}}).add("rainbow", {{"hue", 0.5}}))) {}

    // A device with two outputs; "a" has the segments s1 and s2 (10 LEDs each).
    DeviceEffectConfig tree() const {
        // The segments fill output "a" exactly, 10 + 10 = 20 LEDs, and the test of
        // default_effect_config relies on that sum. Output "b" has no segments, so it stands for
        // the plain case.
        auto t = new_effect_config({linear_output("a", 20), linear_output("b", 5)}, kTreeT0);
        auto& a = *t.find_output("a");
        for (auto id : {"s1", "s2"}) {
            SegmentNode s;
            s.id = id;
            s.leds_count = 10;
            a.segments.push_back(s);
        }
        return t;
    }

    // Writes the selection directly instead of going through select_node_effect. The catalogue is
    // therefore not asked, which lets a test select an unknown effect, and the revision stays at
    // 0.
    static void select(EffectNode& node, const std::string& id) {
        node.selection.selected = id;
        node.selection.selected_at = kTreeT0;
    }

    ScopedEffectCatalog catalog_;
};

TEST_F(EffectTreeTest, ScopesFromRequestsAndNormalisation) {
    // The arguments are the output id and then the segment id; a segment without its output cannot
    // be located, so it is refused rather than widened to the device.
    EXPECT_EQ(scope_from_request(std::nullopt, "s").error(), "Invalid scope: segment_id requires output_id");
    EXPECT_EQ(scope_from_request("o", "s").value(), Scope::segment("o", "s"));
    EXPECT_EQ(scope_from_request("o", std::nullopt).value(), Scope::output("o"));
    EXPECT_EQ(scope_from_request(std::nullopt, std::nullopt).value(), Scope::device());

    auto t = tree();
    EXPECT_EQ(normalize_scope(Scope::device(), t), Scope::device());
    EXPECT_EQ(normalize_scope(Scope::segment("a", "s1"), t), Scope::segment("a", "s1"));
    // Normalising does not validate: an unknown output passes through unchanged, and the lookup
    // made later reports it.
    EXPECT_EQ(normalize_scope(Scope::segment("zz", "s1"), t), Scope::segment("zz", "s1"));
    // With s2 gone, s1 is the only segment and stands for the whole output, so its scope collapses
    // to the output. The unknown s9 must not collapse the same way, or a wrong id would silently
    // address the output.
    t.find_output("a")->segments.pop_back();
    EXPECT_EQ(normalize_scope(Scope::segment("a", "s1"), t), Scope::output("a"));
    EXPECT_EQ(normalize_scope(Scope::segment("a", "s9"), t), Scope::segment("a", "s9"));

    auto single = new_effect_config({linear_output("only", 3)}, kTreeT0);
    // The same collapse one level up: a device with one output is addressed through that output.
    EXPECT_EQ(normalize_scope(Scope::device(), single), Scope::output("only"));

    EXPECT_EQ(effect_node_at(t, Scope::segment("zz", "s1")).error(), "Output 'zz' not found");
    EXPECT_EQ(brightness_at(t, Scope::segment("a", "s9")).error(), "Segment 's9' not found");
    // Two layers of optional: the outer one is empty when the node does not exist, the inner one
    // when the node exists but stores no screen index.
    EXPECT_EQ(node_screen_index(t, Scope::output("zz")), std::nullopt);
    EXPECT_EQ(node_screen_index(t, Scope::output("a")), std::optional<std::optional<std::uint64_t>>(std::in_place));
}

TEST_F(EffectTreeTest, EffectiveResolutionTable) {
    struct Case {
        const char* what;
        std::function<void(DeviceEffectConfig&)> setup;
        Scope scope;
        // Empty when no effect is expected. effect_from is compared only when an effect is both
        // found and expected, so such rows leave it empty too.
        std::optional<std::string> effect;
        std::optional<api::ScopeDto> effect_from;
        std::uint8_t brightness;
        api::ScopeDto brightness_from;
    };
    const api::ScopeDto dev{"P", {}, {}};
    const api::ScopeDto out_a{"P", "a", {}};
    const api::ScopeDto seg{"P", "a", "s1"};
    // The nearest node with a selection decides the effect. Brightness comes from the node whose
    // effect applies and is not multiplied down the tree: 40 on the output under 80 on the device
    // gives 40, not 32. With nothing selected it is the device's, 100 by default.
    const Case cases[] = {
        {"nothing selected", [](auto&) {}, Scope::segment("a", "s1"), std::nullopt, std::nullopt, 100, dev},
        {"device effect reaches a segment",
         [](auto& t) {
             // Pausing the segment without selecting anything there does not make it a source:
             // effect and brightness still come from the device.
             select(t.node, "wave");
             t.node.brightness = 80;
             t.find_output("a")->segments[0].node.selection.paused = true;
         },
         Scope::segment("a", "s1"), "wave", dev, 80, dev},
        {"40 under 80 stays 40",
         [](auto& t) {
             select(t.node, "wave");
             t.node.brightness = 80;
             select(t.find_output("a")->node, "rainbow");
             t.find_output("a")->node.brightness = 40;
         },
         Scope::segment("a", "s1"), "rainbow", out_a, 40, out_a},
        {"unknown effect at the output hides the device's",
         [](auto& t) {
             // An unknown id still ends the search for an effect, so "wave" does not show through.
             // Brightness treats the same output differently: its 10 is passed over and the
             // device's 70 applies.
             select(t.node, "wave");
             t.node.brightness = 70;
             select(t.find_output("a")->node, "gone");
             t.find_output("a")->node.brightness = 10;
         },
         Scope::segment("a", "s2"), std::nullopt, std::nullopt, 70, dev},
        {"own segment effect",
         [](auto& t) {
             select(t.find_output("a")->segments[0].node, "wave");
             t.find_output("a")->segments[0].node.brightness = 5;
         },
         Scope::segment("a", "s1"), "wave", seg, 5, seg},
        {"missing output", [](auto&) {}, Scope::output("zz"), std::nullopt, std::nullopt, 0, dev},
    };
    for (const auto& c : cases) {
        // Each row edits the tree, so each starts from a new one.
        auto t = tree();
        c.setup(t);
        const auto effect = effective_effect(t, "P", c.scope);
        EXPECT_EQ(effect.has_value(), c.effect.has_value()) << c.what;
        if (effect && c.effect) {
            EXPECT_EQ(effect->effect_id, *c.effect) << c.what;
            EXPECT_EQ(effect->effective_from, *c.effect_from) << c.what;
        }
        const auto brightness = effective_brightness(t, "P", c.scope);
        // A scope that does not exist has no brightness at all; the 0 and the device scope in that
        // row only fill the fields and are never compared.
        if (c.scope == Scope::output("zz")) {
            EXPECT_FALSE(brightness) << c.what;
            continue;
        }
        ASSERT_TRUE(brightness) << c.what;
        EXPECT_EQ(brightness->value, c.brightness) << c.what;
        EXPECT_EQ(brightness->effective_from, c.brightness_from) << c.what;
    }
}

TEST_F(EffectTreeTest, FollowingNodesTakeTheParentsParamsAndPause) {
    auto t = tree();
    select(t.node, "wave");
    t.node.selection.paused = true;
    const auto effect = effective_effect(t, "P", Scope::segment("a", "s1"));
    ASSERT_TRUE(effect);
    // The segment selects nothing itself, so the device's pause applies to it along with the
    // effect.
    EXPECT_TRUE(effect->paused);
    EXPECT_EQ(effect->params, (nlohmann::json{{"speed", 1.0}}));  // defaults: none stored
    // Once parameters are stored on the device they take the place of the defaults for followers
    // as well, here output "b".
    t.node.selection.params["wave"] = {{"speed", 3}};
    EXPECT_EQ(effective_effect(t, "P", Scope::output("b"))->params, (nlohmann::json{{"speed", 3}}));
}

TEST_F(EffectTreeTest, ScreenAndAudioSources) {
    auto t = tree();
    auto& a = t.find_output("a")->node;
    // defaults: nothing set anywhere
    auto plan = effective_plan(t, "P", Scope::output("b"), kTreeT0);
    // No effect anywhere on the path means no plan at all, not a plan with an empty effect.
    EXPECT_FALSE(plan);
    select(t.node, "wave");
    plan = effective_plan(t, "P", Scope::output("b"), kTreeT0);
    ASSERT_TRUE(plan);
    // The plan fills in the reserved parameters even when no node sets a source: screen 0, the
    // largest 32-bit unsigned number for audio, and the full region.
    EXPECT_EQ(plan->params["__screen_index"], 0);
    EXPECT_EQ(plan->params["__audio_device_index"], 4294967295u);
    EXPECT_EQ(plan->params["__screen_region"], (nlohmann::json{{"kind", "full"}}));
    EXPECT_EQ(plan->params["speed"], 1.0);

    // an output without its own mode does not supply sources; with its own mode a region "full" still follows
    a.screen_index = 2;
    a.audio_device_index = 7;
    a.screen_region = api::ScreenRegion{api::ScreenRegion::Kind::Top, {}};
    t.node.screen_region = api::ScreenRegion{api::ScreenRegion::Kind::Left, {}};
    // Output "a" now stores its own sources but selects no effect, so they are ignored. The device
    // has no screen index, which leaves that one empty, while its Left region applies.
    EXPECT_FALSE(effective_screen_index(t, "P", Scope::output("a")));
    EXPECT_EQ(effective_screen_region(t, "P", Scope::output("a"))->value.kind, api::ScreenRegion::Kind::Left);
    // Selecting an effect is what brings the stored sources of "a" into force, for the output and
    // for the segments below it.
    select(a, "rainbow");
    EXPECT_EQ(effective_screen_index(t, "P", Scope::output("a"))->value, 2u);
    EXPECT_EQ(effective_audio_device_index(t, "P", Scope::segment("a", "s1"))->effective_from,
              (api::ScopeDto{"P", "a", {}}));
    EXPECT_EQ(effective_screen_region(t, "P", Scope::output("a"))->value.kind, api::ScreenRegion::Kind::Top);
    // A default region is the full one, which counts as not set: the device's Left applies again
    // although the output keeps its own effect.
    a.screen_region = api::ScreenRegion{};
    EXPECT_EQ(effective_screen_region(t, "P", Scope::output("a"))->effective_from, (api::ScopeDto{"P", {}, {}}));
}

TEST_F(EffectTreeTest, PlansTurnOffAndKeyOnRegionChanges) {
    auto t = tree();
    auto& b = t.find_output("b")->node;
    select(b, "wave");
    // Set by hand because select leaves it at 0. The value 5 tells the selection's revision apart
    // from the power revision used further down.
    b.selection.revision = 5;
    const auto on = effective_plan(t, "P", Scope::output("b"), kTreeT0);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->effect_id, "wave");
    EXPECT_EQ(on->params_key, params_key(5, 0, {}, kDefaultAudioDeviceIndex));

    // a region change moves the key and the reserved parameter, not the revision
    t.node.screen_region = api::ScreenRegion::custom(1, 2, 300, 40);
    const auto moved = effective_plan(t, "P", Scope::output("b"), kTreeT0);
    EXPECT_NE(moved->params_key, on->params_key);
    EXPECT_EQ(moved->params["__screen_region"],
              (nlohmann::json{{"kind", "custom"}, {"x", 1}, {"y", 2}, {"width", 300}, {"height", 40}}));
    EXPECT_EQ(b.selection.revision, 5u);
    // One pixel of height is enough to change the key.
    t.node.screen_region = api::ScreenRegion::custom(1, 2, 300, 41);
    EXPECT_NE(effective_plan(t, "P", Scope::output("b"), kTreeT0)->params_key, moved->params_key);

    // off: turn_off with the power revision as base, back on: the effect again
    switch_power(b.power, true, kTreeT0 + std::chrono::seconds(1));
    // Asked for at 9 seconds, while the switch happened at 1 second. The plan must report the time
    // of the switch, so that repeated queries while off look the same.
    const auto off = effective_plan(t, "P", Scope::output("b"), kTreeT0 + std::chrono::seconds(9));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->effect_id, "turn_off");
    EXPECT_EQ(off->selected_at, kTreeT0 + std::chrono::seconds(1));
    EXPECT_EQ(off->effective_from, (api::ScopeDto{"P", "b", {}}));
    EXPECT_FALSE(off->paused);
    // The first argument is 1, the power revision after one switch, not the selection's 5. The
    // region still takes part in the key.
    EXPECT_EQ(off->params_key, params_key(1, 0, t.node.screen_region, kDefaultAudioDeviceIndex));
    EXPECT_EQ(off->params.size(), 3u);  // only the reserved parameters
    switch_power(b.power, false, kTreeT0);
    // Switching off left the selection alone, so "wave" returns without being selected again.
    EXPECT_EQ(effective_plan(t, "P", Scope::output("b"), kTreeT0)->effect_id, "wave");
}

TEST_F(EffectTreeTest, ParamsKeyArithmetic) {
    using K = api::ScreenRegion::Kind;
    // With revision, screen and audio at 0 and a full region the key is 0, so each following line
    // isolates the factor of one input. The products are unsigned 64-bit and wrap on overflow, as
    // with Bottom, which counts as 2.
    EXPECT_EQ(params_key(0, 0, {}, 0), 0u);
    EXPECT_EQ(params_key(0, 1, {}, 0), 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(params_key(0, 0, {K::Bottom, {}}, 0), 2 * 0xA3F19DE73B54C801ull);
    EXPECT_EQ(params_key(0, 0, {}, 1), 0xD1B54A32D192ED03ull);
    const std::uint64_t k = 0x517CC1B727220A95ull;
    // The rectangle 1, 2, 3, 4 is folded in order of x, y, width and height, multiplying before
    // each addition, so swapping two values changes the result.
    const std::uint64_t h = ((1 * k + 2) * k + 3) * k + 4;
    // The revision is joined by exclusive or, after the region's hash has been multiplied by the
    // region factor and shifted by a constant.
    EXPECT_EQ(params_key(7, 0, api::ScreenRegion::custom(1, 2, 3, 4), 0),
              7 ^ (h * 0xA3F19DE73B54C801ull + 0xEB6D6EAA9132A875ull));
}

TEST_F(EffectTreeTest, ClearingDescendantsResetsPauseAndCountsOnlyRealSelections) {
    auto t = tree();
    auto& a = *t.find_output("a");
    select(a.node, "wave");
    a.segments[1].node.selection.paused = true;
    t.find_output("b")->node.selection.paused = true;
    clear_descendant_selections(t, Scope::device());
    EXPECT_FALSE(a.node.selection.selected);
    // Only "a" had a selection to lose, so only its revision moves, from 0 to 1. The other nodes
    // were merely paused; they are resumed without counting as changed.
    EXPECT_EQ(a.node.selection.revision, 1u);
    EXPECT_EQ(a.segments[1].node.selection.revision, 0u);
    EXPECT_FALSE(a.segments[1].node.selection.paused);
    EXPECT_FALSE(t.find_output("b")->node.selection.paused);
    clear_descendant_selections(t, Scope::output("missing"));  // changes nothing, no failure
}

TEST_F(EffectTreeTest, FlipsByType) {
    using T = api::SegmentType;
    struct Case {
        T type;
        bool h, v, vertical;
        bool out_h, out_v;
    };
    // A horizontal flip leaves Single alone and toggles Linear, clearing a vertical flag it may
    // hold: false, true becomes true, false. A vertical flip does nothing to Linear. Matrix and
    // Preset toggle the requested axis and keep the other.
    const Case cases[] = {
        {T::Single, false, false, false, false, false}, {T::Linear, false, true, false, true, false},
        {T::Linear, false, false, true, false, false},  {T::Matrix, false, false, true, false, true},
        {T::Preset, true, true, false, false, true},
    };
    for (const auto& c : cases) {
        // The flags are changed in place through references, so the row's values are copied first.
        bool h = c.h, v = c.v;
        flip_by_type(c.type, h, v, c.vertical);
        EXPECT_EQ(std::pair(h, v), std::pair(c.out_h, c.out_v)) << static_cast<int>(c.type);
    }

    auto t = tree();
    // a segmented output flips its segments, not itself
    ASSERT_TRUE(flip_scope_transform(t, Scope::output("a"), false));
    EXPECT_FALSE(t.find_output("a")->flip_horizontal);
    EXPECT_TRUE(t.find_output("a")->segments[0].flip_horizontal);
    // The device scope reaches the outputs below it; "b" has no segments and so carries the flip
    // itself.
    ASSERT_TRUE(flip_scope_transform(t, Scope::device(), false));
    EXPECT_TRUE(t.find_output("b")->flip_horizontal);
    EXPECT_TRUE(flip_scope_transform(t, Scope::output("b"), true));  // vertical on Linear: no change
    EXPECT_FALSE(t.find_output("b")->flip_vertical);
    EXPECT_EQ(flip_scope_transform(t, Scope::segment("a", "zz"), true).error(), "Segment 'zz' not found");
    EXPECT_EQ(flip_scope_transform(t, Scope::output("zz"), true).error(), "Output 'zz' not found");
}

TEST_F(EffectTreeTest, DefaultConfigKeepsSettingsAndDropsUnfittingSegments) {
    velkora::test::LogCapture logs;
    auto t = tree();
    auto& a = *t.find_output("a");
    a.node.brightness = 33;
    a.nickname = "Desk";
    t.nickname = "Device";

    // Has the same 20 LEDs as the stored output "a", so its segments still fit and are kept along
    // with its settings.
    auto changed = linear_output("a", 20);
    auto fresh = linear_output("c", 8);
    fresh.default_effect = "missing";
    auto matrix = linear_output("m", 4);
    matrix.output_type = api::SegmentType::Matrix;
    matrix.transform = {true, true};
    matrix.default_effect = "wave";
    // The output list is rebuilt in the order given here: "c", "a", "m". The reference a, taken
    // before the call, must not be used after it; the checks below look the outputs up again.
    default_effect_config(t, {fresh, changed, matrix}, kTreeT0);

    ASSERT_EQ(t.outputs.size(), 3u);
    EXPECT_EQ(t.outputs[0].id, "c");
    EXPECT_FALSE(t.outputs[0].node.selection.selected);
    EXPECT_EQ(t.outputs[1].node.brightness, 33);
    EXPECT_EQ(t.outputs[1].nickname, "Desk");
    EXPECT_EQ(t.outputs[1].segments.size(), 2u);  // still adds up to 20
    EXPECT_TRUE(t.outputs[2].flip_horizontal && t.outputs[2].flip_vertical);
    // A default effect known to the catalogue is applied like a real selection: the revision
    // becomes 1 and the catalogue's defaults are stored as its parameters.
    EXPECT_EQ(t.outputs[2].node.selection.selected, "wave");
    EXPECT_EQ(t.outputs[2].node.selection.revision, 1u);
    EXPECT_EQ(t.outputs[2].node.selection.params.at("wave"), (nlohmann::json{{"speed", 1.0}}));
    EXPECT_EQ(t.find_output("b"), nullptr);
    EXPECT_EQ(t.find_output("m"), &t.outputs[2]);
    EXPECT_EQ(t.nickname, "Device");
    const auto warned = logs.with_message("Default effect specified by plugin not available");
    // An unavailable default effect costs one warning, and the output is still created without a
    // selection.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["effect_id"], "missing");
    EXPECT_EQ(warned[0]["err"], "Effect 'missing' not found");

    // 60 -> 30 with segments adding up to 60: dropped; unchanged count but not editable: dropped
    auto u = tree();
    // Output "a" shrinks from 20 to 10 LEDs while its segments still add up to 20, so none of them
    // is kept.
    default_effect_config(u, {linear_output("a", 10)}, kTreeT0);
    EXPECT_TRUE(u.outputs[0].segments.empty());
    auto w = tree();
    auto locked = linear_output("a", 20);
    locked.capabilities.editable = false;
    default_effect_config(w, {locked}, kTreeT0);
    EXPECT_TRUE(w.outputs[0].segments.empty());
}

TEST_F(EffectTreeTest, NodeEffectOperations) {
    EffectSelection node;
    node.params["zeta"] = {{"x", 1}};
    node.params["alpha"] = {{"x", 2}};
    node.params["wave"] = {{"speed", 9}};
    node.selected = "zeta";
    node.paused = true;
    const auto pruned = prune_unknown_effects(node);
    // The unknown ids come back in alphabetical order although "zeta" was stored first. Losing the
    // selection also ends its pause, but pruning does not count as a change, so the revision stays
    // 0.
    EXPECT_EQ(pruned.removed_params, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(pruned.cleared_selection, "zeta");
    EXPECT_FALSE(node.paused);
    EXPECT_EQ(node.revision, 0u);

    EXPECT_EQ(select_node_effect(node, "nope", kTreeT0).error(), "Effect 'nope' not found");
    ASSERT_TRUE(select_node_effect(node, "wave", kTreeT0));
    EXPECT_EQ(node.params.at("wave"), (nlohmann::json{{"speed", 9}}));  // stored params stay
    ASSERT_TRUE(select_node_effect(node, "rainbow", kTreeT0));
    // Two successful selections give 2; the refused "nope" before them left the revision
    // untouched.
    EXPECT_EQ(node.revision, 2u);
    EXPECT_TRUE(has_known_selection(node));
    EXPECT_EQ(node_effect_params(node, "rainbow"), (nlohmann::json{{"hue", 0.5}}));
    EXPECT_EQ(node_effect_params(node, "nope"), std::nullopt);
}

TEST_F(EffectTreeTest, MergingAndResettingStoredParams) {
    EffectSelection node;
    node.params["wave"] = {{"speed", 1}, {"color", "red"}};
    ASSERT_TRUE(merge_node_effect_params(node, "wave", {{"speed", 3}}));
    // The merge works key by key: speed is replaced and color survives.
    EXPECT_EQ(node.params.at("wave"), (nlohmann::json{{"speed", 3}, {"color", "red"}}));
    EXPECT_EQ(node.revision, 1u);
    ASSERT_TRUE(merge_node_effect_params(node, "rainbow", {{"hue", 0.1}}));  // starts from the defaults
    EXPECT_EQ(node.params.at("rainbow"), (nlohmann::json{{"hue", 0.1}}));
    EXPECT_EQ(merge_node_effect_params(node, "nope", {{"x", 1}}).error(), "Effect 'nope' not found");
    // One step for each successful merge; the refused one adds nothing.
    EXPECT_EQ(node.revision, 2u);

    ASSERT_TRUE(reset_node_effect_params(node, "wave"));
    // Resetting removes the stored entry instead of writing the defaults into it.
    EXPECT_FALSE(node.params.contains("wave"));
    EXPECT_EQ(node.revision, 3u);
    ASSERT_TRUE(reset_node_effect_params(node, "wave")) << "known, nothing stored: nothing to do";
    EXPECT_EQ(node.revision, 3u);
    EXPECT_EQ(reset_node_effect_params(node, "nope").error(), "Effect 'nope' not found");
    // A reset fails only when the effect is unknown and nothing is stored for it, so leftovers of
    // an effect that no longer exists can still be removed.
    node.params["gone"] = nlohmann::json::object();
    EXPECT_TRUE(reset_node_effect_params(node, "gone")) << "unknown, but something stored";
    EXPECT_EQ(node.revision, 4u);
}

}  // namespace
}  // namespace velkora::manager
