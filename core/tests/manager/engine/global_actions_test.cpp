// The all-device operations over the real device manager: switching everything on, off and by
// toggle, the brightness step, the global action bytes and the snapshot of effects in use.

#include "manager/engine/global_actions.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "manager/engine/scope_operations.hpp"
#include "scope_rig.hpp"

namespace velkora::manager::engine {
namespace {

using testing::fixed_output;
using testing::linear_output;
using testing::linear_segment;
using testing::ScopeRig;

// Drives the all-device operations through a rig with a real device manager and checks what they
// leave behind: the state in each device's view, the events in the recording sink and the JSON
// files under the rig's "devices" folder. The rig's own edits add no event to the sink, so the
// events counted come from the operation under test. Each scenario builds a fresh rig, so devices,
// events and saved files do not carry over from one to the next.
bool off(ScopeRig& rig, const std::string& port) { return rig.view(port).power.effective_is_off; }

// The folder may not exist before the first save, and directory_iterator would throw on a missing
// path, hence the early 0. The comparison adds 1 or 0 per entry, so files of another extension are
// not counted.
std::size_t saved_files(ScopeRig& rig) {
    const auto dir = rig.t.dir.path() / "devices";
    if (!std::filesystem::exists(dir)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.path().extension() == ".json";
    return count;
}

// "A" with the segmented output "strip" (b1, b2) and the fixed output "fan"; "B" with one output.
struct TwoDevices : ScopeRig {
    TwoDevices() {
        attach("A", {linear_output("strip", 20), fixed_output("fan", 8)});
        attach("B", {linear_output("only", 5)});
        segment("A", "strip", {linear_segment("b1", 10), linear_segment("b2", 10)});
    }
    void power(const std::string& port, const Scope& scope, bool is_off) {
        // ASSERT_TRUE needs a function returning void, which this lambda is. A failure leaves only
        // the lambda, not the calling test.
        edit(port, [&](DeviceEffectConfig& tree) { ASSERT_TRUE(set_power_at(tree, scope, is_off, clock.now())); });
    }
};

TEST(GlobalActions, ToggleTurnsOnOnlyWhenEverythingIsOff) {
    constexpr std::uint8_t kToggle = 2;
    {
        TwoDevices rig;
        rig.power("A", Scope::device(), true);
        rig.power("B", Scope::device(), true);
        run_global_action(rig.manager(), kToggle, rig.sink);
        EXPECT_FALSE(off(rig, "A"));
        EXPECT_FALSE(off(rig, "B"));
        EXPECT_EQ(rig.sink->names(), std::vector<std::string>{"devices-changed"});
        // The toggle saves both devices, one file each.
        EXPECT_EQ(saved_files(rig), 2u);
    }
    {
        // One segment still on makes its device count as on: everything goes off.
        TwoDevices rig;
        rig.power("A", Scope::device(), true);
        rig.power("B", Scope::device(), true);
        rig.power("A", Scope::segment("strip", "b2"), false);
        // "B" is entirely off while "A" is not, so a toggle that turned everything on as soon as
        // one device was off would fail here.
        run_global_action(rig.manager(), kToggle, rig.sink);
        EXPECT_TRUE(off(rig, "A"));
        EXPECT_TRUE(off(rig, "B"));
    }
    {
        ScopeRig rig;
        run_global_action(rig.manager(), kToggle, rig.sink);
        EXPECT_TRUE(rig.sink->names().empty()) << "no devices: the off path changes nothing";
    }
}

TEST(GlobalActions, ActionBytes) {
    TwoDevices rig;
    // Byte 1 switches everything off.
    run_global_action(rig.manager(), 1, rig.sink);
    EXPECT_TRUE(off(rig, "A"));
    run_global_action(rig.manager(), 9, rig.sink);  // unknown values act as "on"
    EXPECT_FALSE(off(rig, "A"));
    EXPECT_FALSE(off(rig, "B"));
    // Byte 4 steps down by 5, from 100 to 95; byte 3 below steps back up to 100.
    run_global_action(rig.manager(), 4, rig.sink);
    EXPECT_EQ(rig.view("A").brightness.value, 95);
    run_global_action(rig.manager(), 3, rig.sink);
    EXPECT_EQ(rig.view("A").brightness.value, 100);
    // Two switches (bytes 1 and 9) times two devices give 4; attaching the devices and the two
    // brightness steps add none.
    EXPECT_EQ(rig.t.lighting->ensured_ports().size(), 4u) << "each switch brings both runners up to date";
}

TEST(GlobalActions, BrightnessStepsSaturateAndSkipFollowingNodes) {
    TwoDevices rig;
    // An effect of its own stops b1 from following, so its brightness takes part in the step.
    rig.select("A", Scope::segment("strip", "b1"), "wave");
    rig.edit("A", [](DeviceEffectConfig& tree) {
        tree.node.brightness = 98;
        tree.outputs[0].segments[0].node.brightness = 3;
        tree.outputs[0].segments[1].node.brightness = 50;  // follows its output
        tree.outputs[1].node.brightness = 60;              // follows the device
    });
    // Out of range on purpose: the step brings 200 down to 100, and that counts as a change, so
    // "B" is in the returned list.
    rig.edit("B", [](DeviceEffectConfig& tree) { tree.node.brightness = 200; });

    EXPECT_EQ(adjust_all_brightness(rig.manager(), 5, rig.sink), (std::vector<std::string>{"A", "B"}));
    // The edit serves only to read the stored tree: 98 + 5 is capped at 100, 3 + 5 gives 8, and
    // the following nodes keep 50 and 60.
    rig.edit("A", [](DeviceEffectConfig& tree) {
        EXPECT_EQ(tree.node.brightness, 100);
        EXPECT_EQ(tree.outputs[0].segments[0].node.brightness, 8);
        EXPECT_EQ(tree.outputs[0].segments[1].node.brightness, 50);
        EXPECT_EQ(tree.outputs[1].node.brightness, 60);
    });
    rig.edit("B", [](DeviceEffectConfig& tree) { EXPECT_EQ(tree.node.brightness, 100); });
    EXPECT_EQ(rig.sink->names(), std::vector<std::string>{"devices-changed"});

    // A device whose every value is at the top changes nothing and announces nothing.
    rig.edit("A", [](DeviceEffectConfig& tree) { tree.outputs[0].segments[0].node.brightness = 100; });
    // The following nodes of "A" still hold 50 and 60, but they are skipped and so do not count as
    // room to rise.
    EXPECT_TRUE(adjust_all_brightness(rig.manager(), 5, rig.sink).empty());
    EXPECT_EQ(rig.sink->names().size(), 1u);

    DeviceEffectConfig low;
    low.node.brightness = 3;
    // 3 - 5 stops at 0 and reports a change; the second call finds 0 already there and reports
    // none.
    EXPECT_TRUE(adjust_effect_brightness(low, -5));
    EXPECT_EQ(low.node.brightness, 0);
    EXPECT_FALSE(adjust_effect_brightness(low, -5));
}

TEST(GlobalActions, SetAllDevicesPowerReportsOnceAndNothingWithoutDevices) {
    ScopeRig empty;
    EXPECT_TRUE(set_all_devices_power(empty.manager(), true, empty.sink).empty());
    EXPECT_TRUE(empty.sink->names().empty());

    TwoDevices rig;
    EXPECT_EQ(set_all_devices_power(rig.manager(), true, rig.sink), (std::vector<std::string>{"A", "B"}));
    const auto events = rig.sink->events();
    // Two devices share one event, whose data has an entry per device carrying the new state.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "devices-changed");
    ASSERT_EQ(events[0].data.size(), 2u);
    EXPECT_TRUE(events[0].data[0]["power"]["effective_is_off"].get<bool>());
}

TEST(GlobalActions, ActiveEffectUsagesNameTheirScopes) {
    TwoDevices rig;
    rig.attach("C", {linear_output("strip", 4)});
    rig.segment("C", "strip", {linear_segment("b1", 2), linear_segment("b2", 2)});
    rig.select("A", Scope::output("fan"), "rainbow");
    rig.select("A", Scope::segment("strip", "b2"), "gone");  // not in the catalogue: no entry
    // The order matters: only the selections on "A" are older than this step. 61.5 seconds are
    // reported as 61, and the later ones on "B" and "C" as 0.
    rig.clock.advance(std::chrono::milliseconds(61500));
    rig.select("B", Scope::device(), "wave");  // its one output follows
    rig.select("C", Scope::segment("strip", "b1"), "wave");

    const auto usages = collect_active_effect_usages(rig.manager());
    std::vector<std::string> described;
    for (const auto& u : usages)
        described.push_back(u.port + " " + u.effect_id + " " + u.scope_key + " " + std::to_string(u.active_seconds));
    // Comparing whole lines also fixes the order, by port. Scopes without a selection, such as
    // segment b2 of "C", give no entry.
    EXPECT_EQ(described, (std::vector<std::string>{"A rainbow output:fan 61", "B wave device 0",
                                                   "C wave segment:strip:b1 0"}));
    EXPECT_EQ(usages[0].device_id, "Acme-Strip-A");
}

}  // namespace
}  // namespace velkora::manager::engine
