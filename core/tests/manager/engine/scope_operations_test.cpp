// The scope operations and setters over the real device manager with fake controllers: their
// error texts, that a refused operation changes nothing, the segment list with its controller
// call, parameter updates, power where it is stored, and nicknames.

#include "manager/engine/scope_operations.hpp"

#include <gtest/gtest.h>

#include "manager/engine/edit_preview.hpp"
#include "manager/engine/scope_setters.hpp"
#include "manager/inventory.hpp"
#include "scope_rig.hpp"

namespace velkora::manager::engine {
namespace {

using testing::fixed_output;
using testing::linear_output;
using testing::linear_segment;
using testing::ScopeRig;
using Done = std::expected<void, std::string>;

// An empty id means that level is not given: both empty address the whole device, an output id
// alone addresses an output, and a segment id without an output id is the combination the setters
// refuse.
const std::optional<std::string> kNoOpScope;
std::optional<std::string> op_id(const char* text) { return std::string(text); }

// Keeps the error and drops the value, so that getters returning a state fit the same table of
// Done results as the setters.
template <class T>
Done status(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// Device "A": the editable output "strip" (20 LEDs, at least 1) with the segments b1 and b2, and
// the fixed output "fan" (8); the device node runs "wave". Device "B": two outputs, nothing
// selected. Device "C": one output, which follows the device's "wave".
struct Devices : ScopeRig {
    // Controller of device "A", kept so that tests can read the LED counts it was sent and make it
    // refuse one.
    testing::FakeController* a = nullptr;

    // Devices are attached first, because segmenting and selecting address them by port.
    Devices() {
        auto strip = linear_output("strip", 20);
        // With this lower bound the strip accepts totals of 1..=1000, the range that the error
        // texts quote.
        strip.capabilities.min_total_leds = 1;
        a = attach("A", {strip, fixed_output("fan", 8)});
        attach("B", {linear_output("x", 5), linear_output("y", 5)});
        attach("C", {linear_output("only", 5)});
        // The two segments add up to the strip's 20 LEDs, so the total stays the one it was
        // attached with.
        segment("A", "strip", {linear_segment("b1", 10), linear_segment("b2", 10)});
        select("A", Scope::device(), "wave");
        select("C", Scope::device(), "wave");
    }
};

// Each case is a deferred call with the exact text it must fail with, and all of them run in turn
// on one set of devices. Cases with two faults pin the order of the checks: a 65-character
// nickname for the unknown port "nope" reports the length, and an unknown output with an unknown
// segment reports the output. A new check placed earlier in an operation can therefore change
// which text is expected here.
TEST(ScopeOperations, ErrorTableChangesNothing) {
    Devices d;
    auto& m = d.manager();
    const auto& sink = d.sink;
    // A layout of one segment with the given count. The case on "fan" passes 8, the count it
    // already has, so that the refusal can come only from the output not being editable.
    const auto seg = [](std::uint64_t leds) { return std::vector{linear_segment("n", leds)}; };
    const std::pair<std::function<Done()>, std::string> cases[] = {
        // the scope is checked before the port
        {[&] { return set_scope_brightness(m, "nope", kNoOpScope, op_id("b1"), 5); },
         "Invalid scope: segment_id requires output_id"},
        {[&] { return update_scope_effect_params(m, "nope", kNoOpScope, op_id("b1"), 5); },
         "Invalid scope: segment_id requires output_id"},
        {[&] { return set_scope_effect(m, "nope", kNoOpScope, op_id("b1"), "wave", sink); },
         "Invalid scope: segment_id requires output_id"},
        {[&] { return set_scope_brightness(m, "nope", kNoOpScope, kNoOpScope, 5); }, "Device not found"},
        {[&] { return set_scope_screen_index(m, "nope", kNoOpScope, kNoOpScope, 1, sink); }, "Device not found"},
        {[&] { return set_scope_brightness(m, "A", op_id("ghost"), kNoOpScope, 5); }, "Output 'ghost' not found"},
        {[&] { return set_scope_brightness(m, "A", op_id("strip"), op_id("zz"), 5); }, "Segment 'zz' not found"},
        {[&] { return set_scope_power(m, "A", op_id("ghost"), op_id("zz"), true, sink); }, "Output 'ghost' not found"},
        {[&] { return set_scope_power(m, "A", op_id("strip"), op_id("zz"), true, sink); }, "Segment 'zz' not found"},
        {[&] { return set_scope_screen_region(m, "A", op_id("ghost"), kNoOpScope, api::ScreenRegion{}); },
         "Output 'ghost' not found"},
        {[&] { return flip_scope_layout(m, "A", op_id("strip"), op_id("zz"), false); }, "Segment 'zz' not found"},
        {[&] { return set_scope_brightness(m, "A", op_id("fan"), kNoOpScope, 5); },
         "Brightness is following parent mode at this scope"},
        // one output: the device scope is that output, which follows the device
        {[&] { return set_scope_brightness(m, "C", kNoOpScope, kNoOpScope, 5); },
         "Brightness is following parent mode at this scope"},
        {[&] { return update_scope_effect_params(m, "A", kNoOpScope, kNoOpScope, 5); }, "Params must be a JSON object"},
        {[&] { return update_scope_effect_params(m, "B", kNoOpScope, kNoOpScope, nlohmann::json::object()); },
         "No active effect in this scope hierarchy"},
        {[&] { return update_scope_effect_params(m, "A", op_id("strip"), op_id("b1"), {{"bogus", 1}}); },
         "Effect 'wave' has no parameter 'bogus'"},
        {[&] { return reset_scope_effect_params(m, "A", op_id("ghost"), kNoOpScope); }, "Current scope is following parent mode"},
        {[&] { return reset_scope_effect_params(m, "A", op_id("fan"), kNoOpScope); }, "Current scope is following parent mode"},
        {[&] { return status(get_scope_screen_state(m, "A", op_id("strip"), op_id("zz"))); },
         "Scope not found"},
        {[&] { return status(get_scope_audio_device_state(m, "A", op_id("ghost"), kNoOpScope)); },
         "Scope not found"},
        {[&] { return set_device_nickname(m, "nope", std::string(65, 'x')); }, "Nickname must be at most 64 characters"},
        {[&] { return set_device_nickname(m, "nope", "x"); }, "Device not found"},
        {[&] { return set_output_nickname(m, "A", "ghost", "x"); }, "Output not found"},
        {[&] { return set_output_segments(m, "A", "ghost", seg(1)); }, "Output 'ghost' not found"},
        {[&] { return set_output_segments(m, "A", "fan", seg(8)); }, "Output 'fan' is not editable"},
        {[&] { return set_output_segments(m, "A", "strip", {}); }, "Total LED count 0 is outside allowed range 1..=1000"},
        {[&] { return set_scope_effect(m, "A", kNoOpScope, kNoOpScope, "nope", sink); }, "Effect 'nope' not found"},
        {[&] { return set_scope_mode_paused(m, "B", op_id("x"), kNoOpScope, true, sink); },
         "No active effect in this scope hierarchy"},
    };
    // One snapshot of "A" covers the whole table: it is compared after the last case, so a change
    // left behind by a refused operation on "A" shows up there and not at the case that made it.
    const auto before = d.view_json("A");
    for (const auto& [operation, error] : cases) {
        const auto result = operation();
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), error);
    }
    EXPECT_EQ(d.view_json("A"), before);
    // The log is not cleared after the setup, so this also holds the setup to sending no LED
    // count.
    EXPECT_TRUE(d.a->log->led_counts.empty());
    EXPECT_TRUE(d.t.lighting->ensured_ports().empty()) << "a refused setter leaves the runner alone";
}

// The controller is asked only when the sum of the segment counts differs from the output's
// present total, and the new layout stays only if the controller accepts. The steps build on each
// other: the total goes from 20 to 30, and the refusals at the end are measured against 30.
TEST(ScopeOperations, SetOutputSegmentsCallsTheControllerOnlyForANewTotalAndRestoresOnFailure) {
    Devices d;
    auto& m = d.manager();
    // 5 + 15 is again 20, so the segments are replaced without a call to the controller.
    ASSERT_TRUE(set_output_segments(m, "A", "strip", {linear_segment("b2", 5), linear_segment("c", 15)}));
    EXPECT_TRUE(d.a->log->led_counts.empty()) << "the total stays 20";
    auto strip = d.view("A").outputs[0];
    ASSERT_EQ(strip.segments.size(), 2u);
    EXPECT_EQ(strip.segments[0].id, "b2");

    // A new total reaches the controller once, and a running LED edit preview restores it.
    ASSERT_TRUE(begin_led_edit_preview(m, "A", "strip", "s1"));
    // Drops whatever beginning the preview logged, so that the next expectation sees only what
    // set_output_segments sends.
    d.a->log->led_counts.clear();
    ASSERT_TRUE(set_output_segments(m, "A", "strip", {linear_segment("c", 30)}));
    EXPECT_EQ(d.a->log->led_counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"strip", 30}}));
    EXPECT_EQ(d.view("A").outputs[0].leds_count, 30u);
    ASSERT_TRUE(end_led_edit_preview(m, "A", "strip", "s1"));
    // The preview began when the total was 20. Ending it must send the 30 set meanwhile, or the
    // controller would be left with a count that no longer matches the segments.
    EXPECT_EQ(d.a->log->led_counts.back(), (std::pair<std::string, std::uint64_t>{"strip", 30}));

    // The controller refuses: the whole tree is as it was.
    const auto before = d.view_json("A");
    // The refusal stays switched on for the rest of the test. The next layout has 4 + 4 = 8 LEDs,
    // which differs from 30, so the controller really is asked.
    d.a->refuse_led_count_ = "device busy";
    EXPECT_EQ(set_output_segments(m, "A", "strip", {linear_segment("a", 4), linear_segment("b", 4)}).error(),
              "device busy");
    EXPECT_EQ(d.view_json("A"), before);

    // A layout refused by the check leaves the LED count alone too.
    EXPECT_EQ(set_output_segments(m, "A", "strip", {{"m", "M", api::SegmentType::Single, 2, std::nullopt, std::nullopt, {}}}).error(),
              "Single segment must have leds_count = 1");
    EXPECT_EQ(d.view_json("A"), before);
}

TEST(ScopeOperations, CountsThatWouldWrapAroundAreRefused) {
    Devices d;
    // Two counts whose sum wraps round to 20 in 64 bits must not pass as a total of 20.
    const std::uint64_t huge = UINT64_MAX - 9;
    const auto result = set_output_segments(d.manager(), "A", "strip", {linear_segment("a", huge), linear_segment("b", 30)});
    ASSERT_FALSE(result);
    // The total in the text is UINT64_MAX: the sum stops at the largest value instead of wrapping,
    // which keeps it above the limit.
    EXPECT_EQ(result.error(), "Total LED count 18446744073709551615 is outside allowed range 1..=1000");
    EXPECT_EQ(d.view("A").outputs[0].leds_count, 20u);
    EXPECT_TRUE(d.a->log->led_counts.empty());
}

// Segment b1 starts out following the device's "wave". The first accepted update makes that effect
// b1's own, with its own parameters, while the device's selection and parameters stay untouched.
TEST(ScopeOperations, ParamsUpdateOnAFollowingSegmentGivesItTheEffectAsItsOwn) {
    Devices d;
    auto& m = d.manager();
    // Moves time on from the setup, so that a selection stamped with the present time would differ
    // from the device's and fail the selected_at comparison below.
    d.clock.advance(std::chrono::seconds(30));

    // A refused value changes nothing: the segment keeps following.
    ASSERT_FALSE(update_scope_effect_params(m, "A", op_id("strip"), op_id("b1"), {{"speed", 3}, {"bogus", 1}}));
    EXPECT_TRUE(d.view("A").outputs[0].segments[0].brightness.is_following);

    ASSERT_TRUE(update_scope_effect_params(m, "A", op_id("strip"), op_id("b1"), {{"speed", 3}}));
    // The second update names only the colour. The speed of 3 from the first must survive, so
    // updates are merged into the stored parameters and do not replace them.
    ASSERT_TRUE(update_scope_effect_params(m, "A", op_id("strip"), op_id("b1"), {{"color", "blue"}}));
    const auto b1 = d.view("A").outputs[0].segments[0];
    EXPECT_EQ(b1.mode.selected_effect_id, "wave");
    EXPECT_EQ(b1.mode.effective_from, (api::ScopeDto{"A", "strip", "b1"}));
    EXPECT_EQ(nlohmann::json(*b1.mode.effective_params), (nlohmann::json{{"speed", 3}, {"color", "blue"}}));
    EXPECT_FALSE(b1.brightness.is_following);
    // Reads the settings tree itself, to compare the two stored selection times directly.
    d.edit("A", [](DeviceEffectConfig& tree) {
        EXPECT_EQ(tree.outputs[0].segments[0].node.selection.selected_at, tree.node.selection.selected_at)
            << "the effect goes on from when the device selected it";
    });
    EXPECT_EQ(nlohmann::json(*d.view("A").mode.effective_params), (nlohmann::json{{"speed", 1}, {"color", "red"}}))
        << "the device's params stay";

    // Resetting drops the stored params; a second reset of a known effect with nothing stored is fine.
    ASSERT_TRUE(reset_scope_effect_params(m, "A", op_id("strip"), op_id("b1")));
    EXPECT_EQ(nlohmann::json(*d.view("A").outputs[0].segments[0].mode.effective_params),
              (nlohmann::json{{"speed", 1}, {"color", "red"}}));
    // This succeeds where the same call on the following "fan" is refused: the reset dropped b1's
    // parameters but left it the effect as its own.
    EXPECT_TRUE(reset_scope_effect_params(m, "A", op_id("strip"), op_id("b1")));
}

// "fan" follows the device's "wave" throughout, so each source state has two sides: what is stored
// on the fan itself, and what is in force, which comes from the device.
TEST(ScopeOperations, BrightnessRegionFlipsAndSourceStates) {
    Devices d;
    auto& m = d.manager();
    ASSERT_TRUE(set_scope_brightness(m, "A", kNoOpScope, kNoOpScope, 255));
    EXPECT_EQ(d.view("A").brightness.value, 255) << "stored as given";

    ASSERT_TRUE(set_scope_screen_region(m, "A", op_id("fan"), kNoOpScope, api::ScreenRegion::custom(1, 2, 3, 4)));
    ASSERT_TRUE(set_scope_screen_index(m, "A", kNoOpScope, kNoOpScope, 2, d.sink));
    ASSERT_TRUE(set_scope_audio_device_index(m, "A", op_id("fan"), kNoOpScope, 7, d.sink));
    auto screen = get_scope_screen_state(m, "A", op_id("fan"), kNoOpScope);
    ASSERT_TRUE(screen);
    // The index 2 was set on the device, so the fan has none selected, yet 2 is in force and
    // effective_from names the device scope.
    EXPECT_EQ(screen->selected_index, std::nullopt);
    EXPECT_EQ(screen->effective_index, 2u);
    EXPECT_EQ(screen->effective_from, (api::ScopeDto{"A", std::nullopt, std::nullopt}));
    EXPECT_EQ(screen->selected_region, api::ScreenRegion::custom(1, 2, 3, 4));
    EXPECT_TRUE(screen->effective_region.is_full()) << "a following output's own region is not in force";
    auto audio = get_scope_audio_device_state(m, "A", op_id("fan"), kNoOpScope);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->selected_index, 7u);
    // The device scope was given no audio device index here, so the fan's 7 is not used and
    // effective_from names no scope.
    EXPECT_EQ(audio->effective_index, 4294967295u) << "a following output's own device is not in force";
    EXPECT_EQ(audio->effective_from, std::nullopt);

    // Flipping a Linear output vertically changes nothing and succeeds; the device scope flips
    // the segments of a segmented output.
    ASSERT_TRUE(flip_scope_layout(m, "A", op_id("fan"), kNoOpScope, true));
    EXPECT_FALSE(d.view("A").outputs[1].transform.flip_vertical);
    ASSERT_TRUE(flip_scope_layout(m, "A", kNoOpScope, kNoOpScope, false));
    const auto view = d.view("A");
    // The strip has segments, so the flip lands on them and its own flag stays clear. The fan has
    // none and takes the flip itself.
    EXPECT_TRUE(view.outputs[0].segments[1].transform.flip_horizontal);
    EXPECT_FALSE(view.outputs[0].transform.flip_horizontal);
    EXPECT_TRUE(view.outputs[1].transform.flip_horizontal);
}

// Power is written to the smallest units, a segmented output's segments or an output without
// segments. The state of an output or device above them is worked out: it is off only when all
// units below it are off.
TEST(ScopeOperations, PowerIsStoredOnTheRenderUnits) {
    ScopeRig rig;
    rig.attach("A", {linear_output("strip", 20), fixed_output("fan", 8)});
    rig.attach("bare", {});
    rig.segment("A", "strip", {linear_segment("b1", 10), linear_segment("b2", 10)});
    // Calls set_power_at directly on the settings tree and carries its result out of the edit
    // callback.
    auto power = [&](const std::string& port, const Scope& scope, bool off) {
        Done done;
        rig.edit(port, [&](DeviceEffectConfig& tree) { done = set_power_at(tree, scope, off, rig.clock.now()); });
        return done;
    };

    ASSERT_TRUE(power("A", Scope::output("strip"), true));
    auto view = rig.view("A");
    EXPECT_FALSE(view.outputs[0].power.selected_is_off) << "a segmented output's own flag stays clear";
    EXPECT_TRUE(view.outputs[0].power.effective_is_off);
    // The flags sit on b1 and b2, but since both are off the output itself is named as the source.
    EXPECT_EQ(view.outputs[0].power.effective_from, (api::ScopeDto{"A", "strip", std::nullopt}));
    EXPECT_TRUE(view.outputs[0].segments[0].power.selected_is_off);
    EXPECT_FALSE(view.power.effective_is_off) << "the fan is still on";

    ASSERT_TRUE(power("A", Scope::output("fan"), true));
    view = rig.view("A");
    EXPECT_FALSE(view.power.selected_is_off);
    // With strip and fan both off the device counts as off, although its own flag was never set.
    EXPECT_TRUE(view.power.effective_is_off);
    EXPECT_EQ(view.power.effective_from, (api::ScopeDto{"A", std::nullopt, std::nullopt}));

    // Switching a flag to the value it has counts nothing.
    std::uint64_t revision = 0;
    // The fan is already off, so switching the whole device off reaches it with the value it has
    // and must leave its revision as it was.
    rig.edit("A", [&](DeviceEffectConfig& tree) { revision = tree.outputs[1].node.power.revision; });
    ASSERT_TRUE(power("A", Scope::device(), true));
    rig.edit("A", [&](DeviceEffectConfig& tree) { EXPECT_EQ(tree.outputs[1].node.power.revision, revision); });

    // A device without outputs keeps its power on its own node.
    ASSERT_TRUE(power("bare", Scope::device(), true));
    EXPECT_TRUE(rig.view("bare").power.effective_is_off);
    ASSERT_TRUE(power("bare", Scope::device(), false));
    EXPECT_FALSE(rig.view("bare").power.effective_is_off);
}

TEST(ScopeOperations, NicknamesNameTheDeviceAtOnce) {
    Devices d;
    auto& m = d.manager();
    // Spaces around the nickname are trimmed before it is stored.
    ASSERT_TRUE(set_device_nickname(m, "A", "  Desk  "));
    EXPECT_EQ(d.view_json("A")["name"], "Desk");
    // Only spaces trim down to nothing, which clears the nickname, and the shown name falls back
    // to "Strip".
    ASSERT_TRUE(set_device_nickname(m, "A", "   "));
    EXPECT_EQ(d.view("A").nickname, std::nullopt);
    EXPECT_EQ(d.view_json("A")["name"], "Strip");
    ASSERT_TRUE(set_output_nickname(m, "A", "fan", "Front fan"));
    EXPECT_EQ(d.view("A").outputs[1].nickname, "Front fan");
}

}  // namespace
}  // namespace velkora::manager::engine
