// Linked control over the real device manager with three devices: a change at one scope copied to
// every device at its device scope, a target that went away, sources that copy nothing, the
// brightness copy and a newly connected device.

#include "manager/engine/linked_control.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "manager/engine/scope_setters.hpp"
#include "scope_rig.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager::engine {
namespace {

using testing::linear_output;
using testing::ScopeRig;

const std::optional<std::string> kNone;
std::optional<std::string> id(const char* text) { return std::string(text); }

// "A" with the outputs o1 and o2, "B" with one output, "C" with two; A's o2 runs "rainbow" with
// its own params, brightness, pause, display, region and audio device.
struct ThreeDevices : ScopeRig {
    ThreeDevices() {
        attach("A", {linear_output("o1", 4), linear_output("o2", 4)});
        attach("B", {linear_output("only", 4)});
        attach("C", {linear_output("c1", 4), linear_output("c2", 4)});
        select("B", Scope::device(), "wave");
        auto& m = manager();
        EXPECT_TRUE(set_scope_effect(m, "A", id("o2"), kNone, "rainbow", sink));
        EXPECT_TRUE(update_scope_effect_params(m, "A", id("o2"), kNone, {{"hue", 0.25}}));
        EXPECT_TRUE(set_scope_brightness(m, "A", id("o2"), kNone, 40));
        EXPECT_TRUE(set_scope_mode_paused(m, "A", id("o2"), kNone, true, sink));
        EXPECT_TRUE(set_scope_screen_index(m, "A", id("o2"), kNone, 2, sink));
        EXPECT_TRUE(set_scope_screen_region(m, "A", id("o2"), kNone, api::ScreenRegion::custom(0, 0, 10, 5)));
        EXPECT_TRUE(set_scope_audio_device_index(m, "A", id("o2"), kNone, 5, sink));
    }

    std::size_t saved_files() const {
        const auto dir = t.dir.path() / "devices";
        if (!std::filesystem::exists(dir)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }

    // What a device shows at its device scope, in one line.
    std::string device_state(const std::string& port) {
        const auto view = this->view(port);
        auto screen = get_scope_screen_state(manager(), port, kNone, kNone);
        auto audio = get_scope_audio_device_state(manager(), port, kNone, kNone);
        return view.mode.effective_effect_id.value_or("-") + " " +
               nlohmann::json(view.mode.effective_params.value_or(api::EffectParamValues{})).dump() + " b" +
               std::to_string(view.brightness.effective_value) + (view.mode.effective_is_paused ? " paused" : "") +
               (view.power.effective_is_off ? " off" : "") + " screen " + std::to_string(screen->effective_index) +
               " " + api::screen_region_to_value(screen->effective_region).dump() + " audio " +
               std::to_string(audio->effective_index);
    }
};

TEST(LinkedControl, ThreeDevicesTakeTheSourceScopesSettingsAtDeviceScope) {
    ThreeDevices rig;
    ASSERT_TRUE(set_scope_power(rig.manager(), "A", kNone, kNone, true, rig.sink));  // the source itself is off
    ASSERT_EQ(rig.saved_files(), 0u);

    sync_linked_scopes(rig.manager(), "A", id("o2"), kNone, rig.sink);

    const std::string expected =
        R"(rainbow {"hue":0.25} b40 paused screen 2 {"height":5,"kind":"custom","width":10,"x":0,"y":0} audio 5)";
    for (const char* port : {"A", "B", "C"}) EXPECT_EQ(rig.device_state(port), expected) << port;
    const auto a = rig.view("A");
    EXPECT_EQ(a.mode.effective_from, (api::ScopeDto{"A", std::nullopt, std::nullopt}));
    EXPECT_EQ(a.outputs[1].mode.selected_effect_id, std::nullopt) << "the outputs follow the device now";
    EXPECT_EQ(rig.saved_files(), 3u);
    EXPECT_TRUE(rig.sink->names().empty()) << "the callers publish";
}

TEST(LinkedControl, ATargetThatWentAwayIsSkippedWithAWarning) {
    ThreeDevices rig;
    test::LogCapture logs;
    auto state = linked_source_state(rig.manager(), "A", id("o2"), kNone);
    ASSERT_TRUE(state);
    sync_linked_effect(rig.manager(), *state, {"B", "gone", "C"}, rig.sink);
    const auto warnings = logs.with_message("failed to sync linked effect");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["port"], "gone");
    EXPECT_EQ(warnings[0]["err"], "Device not found");
    EXPECT_EQ(rig.view("C").mode.effective_effect_id, "rainbow");
    EXPECT_EQ(rig.saved_files(), 2u);
}

TEST(LinkedControl, SourcesWithoutAnEffectCopyNothing) {
    ThreeDevices rig;
    const auto before = rig.view_json("B");
    sync_linked_scopes(rig.manager(), "C", kNone, kNone, rig.sink);           // nothing in effect
    sync_linked_scopes(rig.manager(), "A", kNone, id("o2"), rig.sink);        // segment without output
    sync_linked_scopes(rig.manager(), "A", id("ghost"), kNone, rig.sink);     // no such output
    sync_linked_scopes(rig.manager(), "nope", kNone, kNone, rig.sink);        // no such device
    EXPECT_EQ(rig.view_json("B"), before);
    EXPECT_EQ(rig.saved_files(), 0u);
}

TEST(LinkedControl, BrightnessAloneIsCopied) {
    ThreeDevices rig;
    sync_linked_brightness(rig.manager(), "A", id("o2"), kNone);
    EXPECT_EQ(rig.view("A").brightness.value, 40);
    EXPECT_EQ(rig.view("C").brightness.value, 40);
    // B's device scope is its one output, which follows the device and so takes no brightness.
    EXPECT_EQ(rig.view("B").brightness.value, 100);
    EXPECT_EQ(rig.view("C").mode.effective_effect_id, std::nullopt) << "effects stay as they were";
    EXPECT_EQ(rig.saved_files(), 2u) << "only the devices that took it";
}

TEST(LinkedControl, ANewDeviceFollowsTheFirstDeviceWithAnEffect) {
    ThreeDevices rig;
    rig.attach("0-new", {linear_output("n", 4)});  // listed first: the sources come after it
    rig.attach("AA", {linear_output("aa1", 4), linear_output("aa2", 4)});
    sync_linked_new_device(rig.manager(), {}, rig.sink);
    EXPECT_EQ(rig.view("0-new").mode.effective_effect_id, std::nullopt);

    // "A" has nothing at its device scope and "AA" is new too: "B" is the source.
    sync_linked_new_device(rig.manager(), {"0-new", "AA"}, rig.sink);
    EXPECT_EQ(rig.view("0-new").mode.effective_effect_id, "wave");
    EXPECT_EQ(rig.view("AA").mode.effective_effect_id, "wave");
    EXPECT_EQ(rig.view("C").mode.effective_effect_id, std::nullopt);
}

}  // namespace
}  // namespace velkora::manager::engine
