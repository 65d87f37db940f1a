// The rule by which a runner's effect call is ended, on the runner's manual clock: only a call
// whose own unit's effect was replaced or stopped (or whose runner stopped) is due, and only once
// it has run the grace past that moment.

#include "manager/runner_calls.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fake_controller.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/engine/scope_operations.hpp"
#include "manager/node_effects.hpp"

namespace velkora::manager {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

EffectSelection& selection_at(DeviceEffectConfig& tree, const Scope& scope) {
    return *effect_node_at(tree, scope).value();
}

void select(DeviceEffectConfig& tree, const Scope& scope, std::string_view effect_id, Instant at) {
    ASSERT_TRUE(select_node_effect(selection_at(tree, scope), effect_id, at));
}

// A device with the outputs "a" and "b" and the segmented output "seg" (segments "s1" and "s2"),
// each unit on "fx.a" selected at t0, and a runner's watch on it.
struct WatchRig {
    ScopedEffectCatalog catalog{std::make_shared<FakeEffectCatalog>(FakeEffectCatalog().add("fx.a").add("fx.b"))};
    util::ManualClock clock{t0};
    SharedEffectConfig settings;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::optional<RunnerCallWatch> watch;

    WatchRig() {
        auto seg = testing::linear_output("seg", 4);
        settings.config = new_effect_config({testing::linear_output("a", 3), testing::linear_output("b", 3), seg}, t0);
        auto& segments = settings.config.find_output("seg")->segments;
        segments = {testing::segment_node("s1", 2), testing::segment_node("s2", 2)};
        for (const Scope& scope : {Scope::output("a"), Scope::output("b"), Scope::segment("seg", "s1"),
                                   Scope::segment("seg", "s2")})
            select(settings.config, scope, "fx.a", t0);
        watch.emplace(settings, running, clock.clock());
        watch->planned(settings.generation.load());
    }

    // Changes the tree as a setter does.
    void edit(const std::function<void(DeviceEffectConfig&)>& change) {
        std::lock_guard lock(settings.mutex);
        change(settings.config);
        settings.changed();
    }
    // A call of the unit's current effect, "fx.a" selected at t0, as the frame planned it.
    void begin(std::string_view output, std::optional<std::string_view> segment_id = std::nullopt) {
        watch->unit(output, segment_id, "fx.a", t0);
        watch->begin("fx.a", t0);
    }
    // Whether the call is due at `at`.
    bool due_at(Instant at) {
        clock.set(at);
        return watch->due();
    }
};

// A call of unit "a" begins at t0 + 1 s; 100 ms later a setter changes the tree: the call is due
// a grace after the change when the change took its unit's effect away, and never otherwise.
TEST(RunnerCallWatch, OnlyACallWhoseUnitLostItsEffectIsDueAGraceAfterTheChange) {
    struct Case {
        std::string_view name;
        std::function<void(DeviceEffectConfig&, Instant)> change;
        bool due;
    };
    const Case cases[] = {
        {"another effect on its output", [](DeviceEffectConfig& t, Instant at) { select(t, Scope::output("a"), "fx.b", at); }, true},
        {"its effect selected anew", [](DeviceEffectConfig& t, Instant at) { select(t, Scope::output("a"), "fx.a", at); }, true},
        {"its output switched off",
         [](DeviceEffectConfig& t, Instant at) { ASSERT_TRUE(engine::set_power_at(t, Scope::output("a"), true, at)); }, true},
        {"its output follows nothing any more", [](DeviceEffectConfig& t, Instant) { clear_selection(selection_at(t, Scope::output("a"))); }, true},
        {"its output gone", [](DeviceEffectConfig& t, Instant) { std::erase_if(t.outputs, [](const OutputNode& o) { return o.id == "a"; }); t.rebuild_index(); }, true},
        {"another output's effect", [](DeviceEffectConfig& t, Instant at) { select(t, Scope::output("b"), "fx.b", at); }, false},
        {"another output switched off",
         [](DeviceEffectConfig& t, Instant at) { ASSERT_TRUE(engine::set_power_at(t, Scope::output("b"), true, at)); }, false},
        {"its effect selected with the same time (nothing changes)",
         [](DeviceEffectConfig& t, Instant) { select(t, Scope::output("a"), "fx.a", t0); }, false},
        {"its effect paused", [](DeviceEffectConfig& t, Instant) { selection_at(t, Scope::output("a")).paused = true; }, false},
        {"its screen and brightness",
         [](DeviceEffectConfig& t, Instant) {
             **screen_index_at(t, Scope::output("a")) = 2;
             t.find_output("a")->node.brightness = 10;
         },
         false},
        {"another effect, then its own again",
         [](DeviceEffectConfig& t, Instant at) {
             select(t, Scope::output("a"), "fx.b", at);
             select(t, Scope::output("a"), "fx.a", t0);
         },
         false},
    };
    for (const Case& c : cases) {
        WatchRig rig;
        rig.clock.set(t0 + 1s);
        rig.begin("a");
        const Instant changed = t0 + 1s + 100ms;
        rig.clock.set(changed);
        rig.edit([&](DeviceEffectConfig& tree) { c.change(tree, changed); });
        EXPECT_FALSE(rig.due_at(changed + kHungCallGrace - 1ns)) << c.name;
        EXPECT_EQ(rig.due_at(changed + kHungCallGrace), c.due) << c.name;
        EXPECT_EQ(rig.due_at(changed + 10 * kHungCallGrace), c.due) << c.name;
        rig.watch->end();
        EXPECT_FALSE(rig.watch->due()) << c.name << ": no call in progress";
    }
}

// A unit that is a segment loses its effect to a change of its own segment or of its output, and
// not to one of its sibling.
TEST(RunnerCallWatch, ASegmentsCallIsDueForItsOwnChangesOnly) {
    const std::pair<Scope, bool> cases[] = {
        {Scope::segment("seg", "s1"), true},
        {Scope::segment("seg", "s2"), false},
        {Scope::output("seg"), true},  // selecting at the output clears the segments' own choices
    };
    for (const auto& [scope, due] : cases) {
        WatchRig rig;
        rig.begin("seg", "s1");
        rig.edit([&](DeviceEffectConfig& tree) {
            select(tree, scope, "fx.b", t0);
            if (scope.kind == Scope::Kind::Output) clear_descendant_selections(tree, scope);
        });
        EXPECT_EQ(rig.due_at(t0 + kHungCallGrace), due) << scope.output_id << "/" << scope.segment_id;
    }
}

// Where the call's moment comes from when no setter is in progress with it: a call made for an
// effect that its unit's plan no longer chose (the effect still shown while a switch is pending),
// or one planned before a change that came before the call began, is due a grace after its start;
// a runner's stop counts from the first time it is seen, or from the start of a call made after.
TEST(RunnerCallWatch, ACallBegunWhenItsEffectWasAlreadyReplacedOrItsRunnerStoppedIsDueAGraceAfterItsStart) {
    {
        WatchRig rig;
        rig.clock.set(t0 + 1s);
        rig.watch->unit("a", std::nullopt, "fx.b", t0 + 500ms);  // the plan chose another effect
        rig.watch->begin("fx.a", t0);
        EXPECT_FALSE(rig.due_at(t0 + 1s + kHungCallGrace - 1ns));
        EXPECT_TRUE(rig.due_at(t0 + 1s + kHungCallGrace));
    }
    {
        WatchRig rig;
        rig.edit([](DeviceEffectConfig& tree) { select(tree, Scope::output("a"), "fx.b", t0 + 500ms); });
        rig.clock.set(t0 + 1s);
        rig.begin("a");  // planned before the change
        EXPECT_FALSE(rig.due_at(t0 + 1s + kHungCallGrace - 1ns));
        EXPECT_TRUE(rig.due_at(t0 + 1s + kHungCallGrace));
    }
    {
        WatchRig rig;
        rig.edit([](DeviceEffectConfig& tree) { select(tree, Scope::output("b"), "fx.b", t0 + 500ms); });
        rig.begin("a");  // planned before a change elsewhere
        EXPECT_FALSE(rig.due_at(t0 + 10 * kHungCallGrace));
    }
    {
        WatchRig rig;
        rig.begin("a");
        rig.running->store(false);
        EXPECT_FALSE(rig.due_at(t0 + 1s));  // seen stopping first now
        EXPECT_FALSE(rig.due_at(t0 + 1s + kHungCallGrace - 1ns));
        EXPECT_TRUE(rig.due_at(t0 + 1s + kHungCallGrace));
        rig.watch->end();
        rig.clock.set(t0 + 5s);
        rig.begin("a");  // a teardown's call, say, after the stop
        EXPECT_FALSE(rig.due_at(t0 + 5s + kHungCallGrace - 1ns));
        EXPECT_TRUE(rig.due_at(t0 + 5s + kHungCallGrace));
    }
}

TEST(CallEndMoment, TheFirstMomentCountsAndAGraceRunsFromItOrFromALaterStart) {
    CallEndMoment moment;
    EXPECT_FALSE(moment.passed(t0, t0 + 1h, 1s)) << "no moment";
    moment.note(t0 + 2s);
    moment.note(t0 + 5s);
    EXPECT_FALSE(moment.passed(t0, t0 + 3s - 1ns, 1s));
    EXPECT_TRUE(moment.passed(t0, t0 + 3s, 1s));
    EXPECT_FALSE(moment.passed(t0 + 4s, t0 + 5s - 1ns, 1s)) << "began after the moment";
    EXPECT_TRUE(moment.passed(t0 + 4s, t0 + 5s, 1s));
    moment.clear();
    EXPECT_FALSE(moment.passed(t0, t0 + 1h, 1s));
}

}  // namespace
}  // namespace velkora::manager
