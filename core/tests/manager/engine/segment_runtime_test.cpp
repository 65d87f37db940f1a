// One render unit's effect instance: creation, switches with their 120 ms cross-fade and 5 s
// watch, pauses, params changes and the switch reports.

#include "manager/engine/segment_runtime.hpp"

#include <gtest/gtest.h>

#include "fake_effects.hpp"
#include "manager/engine/effect_instance.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEffects;
using testing::FakeEffectSetup;

// Default selection time of the plans and creation time of the runtimes, so an effect that was
// never paused has an elapsed time equal to its offset from here.
const Instant segment_t0 = Instant{} + 1000s;
// Plans hold a pointer to this object, so it must outlive them. The tests signal a params change
// through the plan's identity number while the content stays the same.
const nlohmann::json kParams = {{"speed", 1}};

// Holds what a runtime needs around it: the fake effects that creation finds by id, the queue that
// receives switch events, and the slot they are reported for. The reporter is given the address of
// the queue's sender, so the queue is declared before it and the rig has to stay in place.
struct RuntimeRig {
    FakeEffects effects;
    RunnerEventQueue queue = RunnerEventQueue::make();
    SwitchReporter report{"COM1", &queue.sender};
    SlotKey slot{"strip", std::nullopt};
    // Shared with the "slow" effect as its ready flag. No test sets it to true, so a switch to
    // "slow" stays pending until it is dropped or times out.
    std::shared_ptr<std::atomic<bool>> slow_ready = std::make_shared<std::atomic<bool>>(false);

    RuntimeRig() {
        effects.add("red", testing::painting({255, 0, 0}));
        effects.add("blue", testing::painting({0, 0, 255}));
        FakeEffectSetup slow = testing::painting({0, 255, 0});
        slow.ready = slow_ready;
        effects.add("slow", slow);
    }

    // The grid is 1x1, so every frame is a single RGB triple. Raising the identity stands for
    // changed params, and a later selected_at stands for a new selection, even of the same effect.
    static SegmentPlan plan(std::string_view id, Instant selected_at = segment_t0, std::uint64_t identity = 1,
                            bool paused = false) {
        return {id, &kParams, identity, selected_at, paused, 1, 1};
    }

    // Returns a runtime whose first fade is over: the tick at 200 ms lies past the 120 ms fade, so
    // output_frame holds the full colour and later blends start from a known state.
    SegmentRuntime steady(std::string_view id) {
        auto runtime = create_segment_runtime(plan(id), segment_t0);
        EXPECT_TRUE(runtime) << runtime.error();
        tick_segment_effect(*runtime, segment_t0 + 200ms, slot, report);  // past the fade-in
        return std::move(*runtime);
    }

    // Empties the queue, so each call returns only what was reported since the previous one.
    std::vector<RunnerEvent> events() {
        std::vector<RunnerEvent> out;
        while (auto e = queue.receiver.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

std::vector<std::uint8_t> rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b}; }

TEST(SegmentRuntime, ANewRuntimeFadesItsEffectInFromBlack) {
    RuntimeRig rig;
    auto runtime = create_segment_runtime(RuntimeRig::plan("red"), segment_t0);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->output_frame, rgb(0, 0, 0));
    // Red fades in from a black frame over 120 ms. At 60 ms the factor is 0.5 and 255 * 0.5 =
    // 127.5, which becomes 128. The same runtime is ticked through all steps, so the times must
    // ascend.
    const std::pair<std::chrono::nanoseconds, std::vector<std::uint8_t>> steps[] = {
        {0ms, rgb(0, 0, 0)},        // the factor at exactly 0 shows the old frame
        {60ms, rgb(128, 0, 0)},     // halfway: 127.5 rounds away from zero
        {120ms, rgb(255, 0, 0)},    // the factor reaches 1: the fade ends
        {130ms, rgb(255, 0, 0)},
    };
    for (const auto& [at, expected] : steps) {
        tick_segment_effect(*runtime, segment_t0 + at, rig.slot, rig.report);
        EXPECT_EQ(runtime->output_frame, expected) << at.count();
    }
    EXPECT_FALSE(runtime->fade_from.has_value());
    EXPECT_EQ(rig.effects.journal->last_elapsed("red"), 130ms) << "effect time runs from selected_at";
}

TEST(SegmentRuntime, AGridOfNoLedsOrTooManyRendersOneLed) {
    RuntimeRig rig;
    // 0 x 5 gives no LEDs, and 2^33 * 2^33 = 2^66 does not fit in 64 bits. Both must fall back to
    // one LED, seen as a frame of exactly three bytes.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {1ull << 33, 1ull << 33}}) {
        SegmentPlan p = RuntimeRig::plan("red");
        p.width = w;
        p.height = h;
        auto runtime = create_segment_runtime(p, segment_t0);
        ASSERT_TRUE(runtime);
        tick_segment_effect(*runtime, segment_t0 + 1s, rig.slot, rig.report);
        EXPECT_EQ(runtime->output_frame, rgb(255, 0, 0)) << w << "x" << h;
    }
}

TEST(SegmentRuntime, ARuntimeCreatedPausedShowsBlackUntilResumed) {
    RuntimeRig rig;
    auto runtime = create_segment_runtime(RuntimeRig::plan("red", segment_t0, 1, true), segment_t0);
    ASSERT_TRUE(runtime);
    tick_segment_effect(*runtime, segment_t0 + 1s, rig.slot, rig.report);
    EXPECT_EQ(runtime->output_frame, rgb(0, 0, 0));
    // A paused runtime does not tick its effect at all, so black here is the untouched initial
    // frame and not something the effect painted.
    EXPECT_EQ(rig.effects.journal->ticks("red"), 0);
    // Only the paused flag differs from the creation plan, so the existing instance goes on. The
    // fade dates from creation, 3 s ago, and is long over, which is why the first tick shows full
    // red.
    reconcile_effect_slot(*runtime, RuntimeRig::plan("red"), segment_t0 + 3s, rig.slot, rig.report);
    tick_segment_effect(*runtime, segment_t0 + 3s, rig.slot, rig.report);
    EXPECT_EQ(runtime->output_frame, rgb(255, 0, 0));
    EXPECT_EQ(rig.effects.journal->last_elapsed("red"), 0s) << "the three paused seconds do not count";
}

TEST(SegmentRuntime, ASwitchRendersInTheBackgroundThenCrossFades) {
    RuntimeRig rig;
    auto runtime = rig.steady("red");
    const Instant t1 = segment_t0 + 10s;

    // The same selection changes nothing.
    reconcile_effect_slot(runtime, RuntimeRig::plan("red"), t1, rig.slot, rig.report);
    EXPECT_FALSE(runtime.pending.has_value());

    // The new effect is created as a pending instance next to the current one, which keeps
    // supplying the output.
    reconcile_effect_slot(runtime, RuntimeRig::plan("blue", t1), t1, rig.slot, rig.report);
    ASSERT_TRUE(runtime.pending.has_value());
    // This tick renders blue in the background, finds it ready and reports it. The take-over
    // itself waits for the next tick.
    tick_segment_effect(runtime, t1, rig.slot, rig.report);
    EXPECT_EQ(runtime.output_frame, rgb(255, 0, 0)) << "the current effect shows until the take-over";
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, RunnerEvent::Kind::switch_ready);
    EXPECT_EQ(events[0].effect_id, "blue");
    EXPECT_EQ(events[0].output_id, "strip");

    // The first tick after readiness takes over, and its time is the start of the fade. At factor
    // 0 it still shows red. 60 ms later both channels are at 127.5, rounded to 128, and at 120 ms
    // only blue is left.
    const Instant take_over = t1 + 16ms;
    const std::pair<std::chrono::nanoseconds, std::vector<std::uint8_t>> steps[] = {
        {0ms, rgb(255, 0, 0)}, {60ms, rgb(128, 0, 128)}, {120ms, rgb(0, 0, 255)}};
    for (const auto& [at, expected] : steps) {
        tick_segment_effect(runtime, take_over + at, rig.slot, rig.report);
        EXPECT_EQ(runtime.output_frame, expected) << at.count();
    }
    EXPECT_EQ(runtime.effect_id, "blue");
    // The old instance is not kept once the switch is complete.
    EXPECT_EQ(rig.effects.journal->count("red destroyed"), 1u);
}

TEST(SegmentRuntime, ANewSelectionOfTheSameEffectRestartsIt) {
    RuntimeRig rig;
    auto runtime = rig.steady("red");
    // Effect id and params identity are unchanged, so the later selected_at alone makes this a
    // switch. A second red instance is created while the first one still shows.
    reconcile_effect_slot(runtime, RuntimeRig::plan("red", segment_t0 + 5s), segment_t0 + 5s, rig.slot, rig.report);
    ASSERT_TRUE(runtime.pending.has_value());
    EXPECT_EQ(rig.effects.journal->count("red created"), 2u);
}

TEST(SegmentRuntime, SwitchingBackBeforeTheNewEffectIsReadyDropsIt) {
    RuntimeRig rig;
    auto runtime = rig.steady("red");
    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", segment_t0 + 1s), segment_t0 + 1s, rig.slot, rig.report);
    tick_segment_effect(runtime, segment_t0 + 1s, rig.slot, rig.report);
    ASSERT_TRUE(runtime.pending.has_value());
    // This plan carries the original selected_at and so matches the current effect exactly. With a
    // newer time it would count as a new selection and restart red, as in the test above.
    reconcile_effect_slot(runtime, RuntimeRig::plan("red"), segment_t0 + 2s, rig.slot, rig.report);
    EXPECT_FALSE(runtime.pending.has_value());
    EXPECT_EQ(rig.effects.journal->count("slow destroyed"), 1u);
    EXPECT_EQ(rig.effects.journal->count("red created"), 1u) << "the current effect is not restarted";
}

TEST(SegmentRuntime, AnEffectNeverReadyIsAbandonedAfterFiveSecondsAndNotRetried) {
    RuntimeRig rig;
    test::LogCapture logs;
    auto runtime = rig.steady("red");
    const Instant t1 = segment_t0 + 10s;
    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", t1), t1, rig.slot, rig.report);
    // The watch runs from the moment the switch was requested, t1, and only a strictly longer wait
    // ends it.
    tick_segment_effect(runtime, t1 + 5s, rig.slot, rig.report);
    EXPECT_TRUE(runtime.pending.has_value()) << "exactly 5 s is not yet more than 5 s";
    tick_segment_effect(runtime, t1 + 5s + 1ns, rig.slot, rig.report);
    EXPECT_FALSE(runtime.pending.has_value());
    EXPECT_EQ(runtime.output_frame, rgb(255, 0, 0)) << "the current effect goes on";
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 1u);
    // The timeout produces the only event, because "slow" never became ready and so no
    // switch_ready came before it.
    EXPECT_EQ(events[0].kind, RunnerEvent::Kind::switch_failed);
    EXPECT_EQ(events[0].error, "Effect switch timeout (5s)");
    EXPECT_EQ(logs.with_message("effect switch failed").size(), 1u);

    // The same plan is not tried again; a params change or a new selection is.
    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", t1), t1 + 6s, rig.slot, rig.report);
    EXPECT_FALSE(runtime.pending.has_value());
    EXPECT_FALSE(needs_params(runtime, RuntimeRig::plan("slow", t1)));
    // The failure is remembered together with the params identity. Identity 1 is the one that
    // failed and needs nothing, while identity 2 is new and makes the switch worth another
    // attempt.
    EXPECT_TRUE(needs_params(runtime, RuntimeRig::plan("slow", t1, 2)));
    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", t1, 2), t1 + 6s, rig.slot, rig.report);
    EXPECT_TRUE(runtime.pending.has_value());
    EXPECT_EQ(rig.effects.journal->count("slow created"), 2u);
}

TEST(SegmentRuntime, AFailedCreationIsReportedRememberedAndTheCurrentEffectStays) {
    RuntimeRig rig;
    FakeEffectSetup broken;
    broken.error = "broken plugin";
    rig.effects.add("broken", broken);
    auto runtime = rig.steady("red");
    // Creation fails inside this call, so the error is reported without any tick and no pending
    // instance is left. The second call brings the same plan and finds the remembered failure.
    reconcile_effect_slot(runtime, RuntimeRig::plan("broken", segment_t0 + 1s), segment_t0 + 1s, rig.slot, rig.report);
    reconcile_effect_slot(runtime, RuntimeRig::plan("broken", segment_t0 + 1s), segment_t0 + 2s, rig.slot, rig.report);
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 1u) << "not retried";
    EXPECT_EQ(events[0].error, "broken plugin");
    EXPECT_EQ(runtime.effect_id, "red");
    // Back to the current effect clears the memory.
    reconcile_effect_slot(runtime, RuntimeRig::plan("red"), segment_t0 + 3s, rig.slot, rig.report);
    EXPECT_FALSE(runtime.failed_switch.has_value());
}

TEST(SegmentRuntime, PausingFreezesTheBlendAndAPendingSwitch) {
    RuntimeRig rig;
    auto runtime = rig.steady("red");
    const Instant t1 = segment_t0 + 10s;
    reconcile_effect_slot(runtime, RuntimeRig::plan("blue", t1), t1, rig.slot, rig.report);
    tick_segment_effect(runtime, t1, rig.slot, rig.report);               // ready
    tick_segment_effect(runtime, t1 + 10ms, rig.slot, rig.report);        // take-over, fade starts
    // The fade began with the take-over at t1 + 10 ms, so this tick is 60 ms into it, and red and
    // blue are both at 127.5, rounded to 128.
    tick_segment_effect(runtime, t1 + 70ms, rig.slot, rig.report);        // halfway
    ASSERT_EQ(runtime.output_frame, rgb(128, 0, 128));
    // Same effect, selection time and identity as before, so only the pause changes and no new
    // switch begins.
    reconcile_effect_slot(runtime, RuntimeRig::plan("blue", t1, 1, true), t1 + 80ms, rig.slot, rig.report);
    tick_segment_effect(runtime, t1 + 500ms, rig.slot, rig.report);
    EXPECT_EQ(runtime.output_frame, rgb(128, 0, 128)) << "frozen while paused";
    // A switch asked while paused neither renders nor times out during the pause.
    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", t1 + 1s, 1, true), t1 + 1s, rig.slot, rig.report);
    // 19 s have passed since the switch was requested, far more than the 5 s limit, but the limit
    // is not checked while paused.
    tick_segment_effect(runtime, t1 + 20s, rig.slot, rig.report);
    EXPECT_TRUE(runtime.pending.has_value());
    EXPECT_EQ(rig.effects.journal->ticks("slow"), 0);
    // Resumed: the fade (begun more than 120 ms ago) ends, and the old switch is abandoned at once.
    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", t1 + 1s), t1 + 20s, rig.slot, rig.report);
    tick_segment_effect(runtime, t1 + 20s, rig.slot, rig.report);
    EXPECT_EQ(runtime.output_frame, rgb(0, 0, 255));
    EXPECT_FALSE(runtime.pending.has_value());
    // The queue still holds blue's ready event from before the pause, so the timeout is the last
    // entry and not the only one.
    EXPECT_EQ(rig.events().back().error, "Effect switch timeout (5s)");
}

TEST(SegmentRuntime, ParamsReachTheMatchingInstanceOncePerChange) {
    RuntimeRig rig;
    auto runtime = rig.steady("red");
    const std::string params_entry = "red params " + kParams.dump();
    ASSERT_EQ(rig.effects.journal->count(params_entry), 1u);  // at creation
    EXPECT_FALSE(needs_params(runtime, RuntimeRig::plan("red")));
    // The first pass sees identity 2 instead of 1 and hands the params over. The second finds 2
    // already applied, so the count rises from 1 to 2 and not to 3. The equal content does not
    // matter, only the identity.
    for (int i = 0; i < 2; ++i) reconcile_effect_slot(runtime, RuntimeRig::plan("red", segment_t0, 2), segment_t0 + 1s, rig.slot, rig.report);
    EXPECT_EQ(rig.effects.journal->count(params_entry), 2u);

    reconcile_effect_slot(runtime, RuntimeRig::plan("slow", segment_t0 + 2s, 2), segment_t0 + 2s, rig.slot, rig.report);
    // While a switch is pending, the plan is compared with the pending instance, which was created
    // with identity 2 and is therefore up to date.
    EXPECT_FALSE(needs_params(runtime, RuntimeRig::plan("slow", segment_t0 + 2s, 2)));
    // Identity 3 goes to the pending "slow" on the first pass only. Red keeps its two entries
    // because the plan no longer names it.
    for (int i = 0; i < 2; ++i)
        reconcile_effect_slot(runtime, RuntimeRig::plan("slow", segment_t0 + 2s, 3), segment_t0 + 3s, rig.slot, rig.report);
    EXPECT_EQ(rig.effects.journal->count("slow params " + kParams.dump()), 2u) << "creation, then one change";
    EXPECT_EQ(rig.effects.journal->count(params_entry), 2u) << "the current effect is not told";
}

TEST(SegmentRuntime, TurnOffIsBlackAndReadyAtOnce) {
    RuntimeRig rig;
    auto runtime = rig.steady("red");
    // The fakes have no effect under this id. The runtime gets its instance from
    // create_effect_instance, which builds this one itself, and the switch then follows the usual
    // steps.
    reconcile_effect_slot(runtime, RuntimeRig::plan(kTurnOffEffectId, segment_t0 + 1s), segment_t0 + 1s, rig.slot, rig.report);
    // This tick only finds the effect ready. The next one, at 60 ms, takes over and starts the
    // fade, so the half-way value 128 appears at 120 ms and black at 180 ms.
    tick_segment_effect(runtime, segment_t0 + 1s, rig.slot, rig.report);
    tick_segment_effect(runtime, segment_t0 + 1s + 60ms, rig.slot, rig.report);
    EXPECT_EQ(runtime.output_frame, rgb(255, 0, 0)) << "the take-over frame starts the fade";
    tick_segment_effect(runtime, segment_t0 + 1s + 120ms, rig.slot, rig.report);
    EXPECT_EQ(runtime.output_frame, rgb(128, 0, 0));
    tick_segment_effect(runtime, segment_t0 + 1s + 180ms, rig.slot, rig.report);
    EXPECT_EQ(runtime.output_frame, rgb(0, 0, 0));
}

TEST(EffectInstance, BuildsTurnOffItselfAndPluginEffectsThroughTheFactory) {
    {
        // No rig exists yet in this block, so this also shows that turning off works without an
        // installed effect factory.
        auto off = create_effect_instance("turn_off", 4, 1, kParams);
        ASSERT_TRUE(off);
        EXPECT_EQ((*off)->id(), "turn_off");
        EXPECT_EQ((*off)->name(), "Turn Off");
        EXPECT_TRUE((*off)->is_ready());
        // Four LEDs of three bytes each, filled with 7 so that the zeros checked below must have
        // been written by the tick.
        std::vector<std::uint8_t> frame(12, 7);
        (*off)->tick(1s, frame);
        EXPECT_EQ(frame, std::vector<std::uint8_t>(12, 0));
    }
    EXPECT_EQ(create_effect_instance("red", 1, 1, kParams).error(), "Effect 'red' not found") << "no factory installed";

    RuntimeRig rig;
    FakeEffectSetup broken;
    broken.error = "Effect plugin 'broken' is disabled";
    rig.effects.add("broken", broken);
    EXPECT_EQ(create_effect_instance("broken", 1, 1, kParams).error(), "Effect plugin 'broken' is disabled");
    // Ids are compared with case, so this spelling is not the built-in effect. It goes to the
    // factory, which does not know it.
    EXPECT_EQ(create_effect_instance("Turn_Off", 1, 1, kParams).error(), "Effect 'Turn_Off' not found");
    // Params that are not a JSON object reach the effect as an empty object instead of failing the
    // creation. The instance is a temporary that dies with this statement, so its destruction is
    // already in the journal below.
    ASSERT_TRUE(create_effect_instance("red", 4, 2, "not an object"));
    // The size is set before the params are given. The failed creations above leave no entries.
    EXPECT_EQ(rig.effects.journal->all(),
              (std::vector<std::string>{"red created", "red resize 4x2", "red params {}", "red destroyed"}));
}

}  // namespace
}  // namespace velkora::manager::engine
