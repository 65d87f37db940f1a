// The runner's frame loop over a fake controller and fake effects, one frame at a time on the
// test's thread, with a manual clock.

#include "manager/engine/frame_loop.hpp"

#include <gtest/gtest.h>

#include "../fake_controller.hpp"
#include "fake_effects.hpp"
#include "manager/engine/scope_operations.hpp"
#include "manager/node_effects.hpp"
#include "manager/runner_calls.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Times in these tests are counted from here. At 1000 s past the epoch, none of them equals a
// default-constructed Instant.
const Instant loop_t0 = Instant{} + 1000s;
const auto kFaded = 200ms;  // past every fade-in

// Builds the expected bytes of a run of LEDs, three bytes (r, g, b) per LED as callers pass them:
// repeat(2, {0, 0, 255}) gives 0,0,255,0,0,255. Zero LEDs give an empty vector.
Bytes repeat(std::size_t leds, Bytes led) {
    Bytes out;
    for (std::size_t i = 0; i < leds; ++i) out.insert(out.end(), led.begin(), led.end());
    return out;
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr auto& segment = testing::segment_node;

// The state a DeviceFrames shares with its test: the test edits the settings, locks and previews,
// then reads what reached the controller log, the event queue and the sink. Member order matters:
// the clock comes before the previews, whose initializer takes it, and the effects come first, so
// the factory stays installed until the other members are gone.
struct FrameRig {
    testing::FakeEffects effects;
    util::ManualClock clock{loop_t0};
    std::shared_ptr<SharedEffectConfig> settings = std::make_shared<SharedEffectConfig>();
    std::shared_ptr<LedLockTable> locks = std::make_shared<LedLockTable>();
    std::shared_ptr<EditPreviewStore> previews = std::make_shared<EditPreviewStore>(clock.clock());
    // Does not own the controller. The handle below does, so this pointer is good only while the
    // rig's handle or a copy of it lives.
    testing::FakeController* fake = nullptr;
    std::shared_ptr<testing::FakeControllerLog> log;
    SharedController controller;
    RunnerEventQueue events = RunnerEventQueue::make();
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

    // The pointer and the log are taken before the controller moves into its handle. The
    // controller gets a copy of the outputs, because the effect tree is built from the same list
    // afterwards.
    explicit FrameRig(std::vector<OutputDescriptor> outputs) {
        effects.add("red", testing::painting({255, 0, 0}));
        effects.add("blue", testing::painting({0, 0, 255}));
        auto c = std::make_unique<testing::FakeController>();
        c->outputs_ = outputs;
        fake = c.get();
        log = c->log;
        controller = make_controller_handle(std::move(c));
        settings->config = new_effect_config(outputs, loop_t0);
    }

    // With the default timing, a test that calls render itself passes the frame's time as an
    // argument, and the rig's clock need not move.
    RunnerContext context(RunnerTiming timing = {}) {
        return {"COM1", running, previews, settings, locks, controller, events.sender, sink, std::move(timing)};
    }
    // A context whose runner reads the rig's clock.
    RunnerContext manual_context() {
        // Needed when an effect moves the time during its tick: the watch on the call must read
        // the same clock that the effect advances, or the grace would not run out in test time.
        RunnerTiming timing;
        timing.clock = clock.clock();
        return context(std::move(timing));
    }

    // Changes the tree as the scope operations do: under its lock, counted in its generation.
    template <class F>
    void edit(F&& change) {
        // The lock is held while the change runs, so a change must not call edit or select itself.
        // Some tests call this from inside an effect's tick on the rendering thread, which works
        // only because render does not hold this lock while an effect ticks.
        std::lock_guard lock(settings->mutex);
        change(settings->config);
        // Counted before the lock is released, so whoever takes the lock next finds the new tree
        // together with its new generation.
        settings->changed();
    }
    // The time is part of the selection: the same effect with a new time counts as a new choice,
    // with the same time as no change. The scope must already be in the tree, so tests set up
    // segments before selecting on them. A failed assertion here leaves just the lambda; the test
    // goes on.
    void select(const Scope& scope, const std::string& effect_id, Instant at = loop_t0) {
        edit([&](DeviceEffectConfig& tree) { ASSERT_TRUE(select_node_effect(*effect_node_at(tree, scope).value(), effect_id, at)); });
    }
    // Empties the queue, so each call returns the events sent since the previous one.
    std::vector<RunnerEvent> runner_events() {
        std::vector<RunnerEvent> out;
        while (auto e = events.receiver.try_receive()) out.push_back(std::move(*e));
        return out;
    }

    // Needs at least one frame in the log, so call it after a render that reached the controller.
    const Frame& last_frame() const { return log->frames.back(); }
    // A missing output is recorded as a failure and gives no bytes, so a comparison with a
    // non-empty expectation fails as well, but the test is not cut short.
    Bytes colors_of(const std::string& output) const {
        for (const auto& entry : last_frame())
            if (entry.id == output) return entry.colors;
        ADD_FAILURE() << "no output " << output << " in the frame";
        return {};
    }
    std::vector<std::string> ids_of(const Frame& frame) const {
        std::vector<std::string> ids;
        for (const auto& entry : frame) ids.push_back(entry.id);
        return ids;
    }
};

TEST(DeviceFrames, OneUnitPerLitSegmentOfASegmentedOutputElseOnePerOutput) {
    auto strip = testing::linear_output("strip", 30);
    auto short_sum = testing::linear_output("short", 30);
    FrameRig rig({strip, testing::linear_output("empty", 0), short_sum});
    rig.edit([](DeviceEffectConfig& tree) {
        // The segment sizes add up to the strip's 30 LEDs (10 + 0 + 20), so the segments count,
        // and the empty one gets no unit.
        tree.find_output("strip")->segments = {segment("a", 10), segment("b", 0), segment("c", 20)};
        tree.find_output("short")->segments = {segment("x", 10), segment("y", 10)};  // 20 of 30: ignored
    });
    rig.select(Scope::segment("strip", "a"), "red");
    rig.select(Scope::segment("strip", "c"), "blue");
    rig.select(Scope::output("short"), "red");

    DeviceFrames frames(rig.context());
    // The first render creates the runtimes and starts their fade from black; the second, 200 ms
    // later, shows the full colours. Many tests below render twice for this reason.
    ASSERT_TRUE(frames.render(loop_t0));
    ASSERT_TRUE(frames.render(loop_t0 + kFaded));
    // Segments a and c of the strip, and the whole of the short output.
    EXPECT_EQ(frames.runtime_count(), 3u);
    EXPECT_EQ(rig.ids_of(rig.last_frame()), (std::vector<std::string>{"strip", "short"})) << "the 0-LED output is left out";
    EXPECT_EQ(rig.colors_of("strip"), concat(repeat(10, {255, 0, 0}), repeat(20, {0, 0, 255})));
    EXPECT_EQ(rig.colors_of("short"), repeat(30, {255, 0, 0}));
    EXPECT_EQ(rig.effects.journal->count("red resize 10x1"), 1u);
    EXPECT_EQ(rig.effects.journal->count("blue resize 20x1"), 1u);
    EXPECT_EQ(rig.effects.journal->count("red resize 30x1"), 1u);
    // 30 LEDs of each lit output; the empty output adds none.
    EXPECT_EQ(rig.sink->events().back().data["colors"].size(), 60u);
}

// A matrix segment whose grid is empty (width or height 0) renders one colour, and every LED its
// map names shows it.
TEST(DeviceFrames, AMatrixOfAnEmptyGridShowsItsOneColourOnEveryLedOfItsMap) {
    FrameRig rig({testing::linear_output("strip", 4)});
    rig.edit([](DeviceEffectConfig& tree) {
        auto& segments = tree.find_output("strip")->segments;
        segments = {segment("none wide", 3), segment("none high", 1)};
        segments[0].segment_type = api::SegmentType::Matrix;
        // The map names all three LEDs of the segment, though a grid of width 0 has no cells.
        segments[0].matrix = api::MatrixMap{0, 1, {2, 0, 1}};
        segments[1].segment_type = api::SegmentType::Matrix;
        // The index 0 counts from the segment's own start: it is the strip's fourth LED, which
        // must turn red as well.
        segments[1].matrix = api::MatrixMap{4, 0, {0}};
    });
    // The choice is made on the output and both segments inherit it, each with an effect instance
    // of its own. That is why the resize to 1x1 is counted twice below.
    rig.select(Scope::output("strip"), "red");
    DeviceFrames frames(rig.context());
    ASSERT_TRUE(frames.render(loop_t0));
    ASSERT_TRUE(frames.render(loop_t0 + kFaded));
    EXPECT_EQ(frames.runtime_count(), 2u);
    EXPECT_EQ(rig.colors_of("strip"), repeat(4, {255, 0, 0}));
    EXPECT_EQ(rig.effects.journal->count("red resize 1x1"), 2u);
}

TEST(DeviceFrames, AUnitWithoutPlanLosesItsRuntimeAndAReturningPlanStartsAfresh) {
    FrameRig rig({testing::linear_output("strip", 2)});
    rig.select(Scope::output("strip"), "red");
    DeviceFrames frames(rig.context());
    ASSERT_TRUE(frames.render(loop_t0 + kFaded));
    // Clearing the selection leaves the unit without a plan. Its runtime goes in the next frame
    // and the strip turns black at once.
    rig.edit([](DeviceEffectConfig& tree) { tree.find_output("strip")->node.selection.selected.reset(); });
    ASSERT_TRUE(frames.render(loop_t0 + 2 * kFaded));
    EXPECT_EQ(frames.runtime_count(), 0u);
    EXPECT_EQ(rig.colors_of("strip"), Bytes(6, 0));
    // The same effect with the same time as the first selection. The old runtime is gone, so a
    // second instance is created all the same, and its fade counts from its own first frame.
    rig.select(Scope::output("strip"), "red");
    ASSERT_TRUE(frames.render(loop_t0 + 3 * kFaded));
    EXPECT_EQ(rig.colors_of("strip"), Bytes(6, 0)) << "a new runtime fades in from black";
    EXPECT_EQ(rig.effects.journal->count("red created"), 2u);
}

TEST(DeviceFrames, BrightnessDimsTheEffectButNotTheLockedLeds) {
    FrameRig rig({testing::linear_output("strip", 3)});
    rig.select(Scope::output("strip"), "red");
    rig.edit([](DeviceEffectConfig& tree) { tree.find_output("strip")->node.brightness = 50; });
    // LED 7 lies beyond the three LEDs of the strip; locking it must neither fail nor change the
    // frame.
    rig.locks->lock_leds("ext.a", "COM1", "strip", {1, 7}, {200, 100, 0});
    DeviceFrames frames(rig.context());
    ASSERT_TRUE(frames.render(loop_t0));
    ASSERT_TRUE(frames.render(loop_t0 + kFaded));
    // Half of 255 is 127.5, which is rounded up to 128. The locked LED in the middle keeps 200,
    // 100, 0 undimmed.
    EXPECT_EQ(rig.colors_of("strip"), (Bytes{128, 0, 0, 200, 100, 0, 128, 0, 0}));
}

TEST(DeviceFrames, APreviewReplacesTheEffectsOfItsOutput) {
    FrameRig rig({testing::linear_output("strip", 30), testing::linear_output("fan", 2)});
    rig.select(Scope::device(), "red");
    // The session gives the output's own count, 30, and then the previewed count, 40. The frame is
    // built for 40 LEDs: 35 black ones and the 5 coloured from index 35 on.
    rig.previews->begin_edit_preview_session("COM1", "strip", "s1", 30, 40);
    ASSERT_TRUE(rig.previews->update_edit_preview_session("COM1", "strip", "s1", 35,
                                                          std::vector<api::Color>(5, {1, 2, 3})));
    // LED 36 is one of the five coloured LEDs, so a lock applied to the preview would show in the
    // comparison below.
    rig.locks->lock_leds("ext.a", "COM1", "strip", {36}, {9, 9, 9});
    DeviceFrames frames(rig.context());
    ASSERT_TRUE(frames.render(loop_t0 + kFaded));
    EXPECT_EQ(frames.runtime_count(), 1u) << "the previewed output runs no effect";
    EXPECT_EQ(rig.colors_of("strip"), concat(Bytes(35 * 3, 0), repeat(5, {1, 2, 3}))) << "no lock on a preview";
    EXPECT_EQ(rig.colors_of("fan"), Bytes(6, 0)) << "the fan fades in";
}

// Both previews show 6 LEDs on outputs of 3 and 2. When they end, each output gets its own count
// back. With nothing drawing, each restored output is also sent alone in a black frame before the
// usual frame of both. The lock on b counts as drawing for the whole device, so a gets no separate
// frame either.
TEST(DeviceFrames, ExpiredPreviewsRestoreTheirCountsWithABlackFrameWhenNothingElseDraws) {
    for (bool locked : {false, true}) {
        FrameRig rig({testing::linear_output("a", 3), testing::linear_output("b", 2)});
        for (const char* output : {"a", "b"}) {
            rig.previews->begin_edit_preview_session("COM1", output, "s", output[0] == 'a' ? 3 : 2, 6);
            // An update without colours is accepted, and the preview stays black.
            ASSERT_TRUE(rig.previews->update_edit_preview_session("COM1", output, "s", 0, {}));
        }
        if (locked) rig.locks->lock_leds("ext.a", "COM1", "b", {0}, {});
        DeviceFrames frames(rig.context());
        ASSERT_TRUE(frames.render(loop_t0 + 4s));
        ASSERT_TRUE(frames.render(loop_t0 + 5s));
        EXPECT_EQ(rig.log->led_counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 3}, {"b", 2}}));
        std::vector<std::vector<std::string>> ids;
        for (const auto& frame : rig.log->frames) ids.push_back(rig.ids_of(frame));
        if (locked)
            EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "b"}}));
        else
            EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a"}, {"b"}, {"a", "b"}}));
        // Three LEDs of three bytes; the 6 LEDs of the preview would make 18.
        EXPECT_EQ(rig.log->frames.back()[0].colors.size(), 9u) << "the output's own count again";
    }
}

TEST(DeviceFrames, PublishesEveryLedOfTheFrame) {
    FrameRig rig({testing::linear_output("strip", 2)});
    rig.select(Scope::output("strip"), "red");
    DeviceFrames frames(rig.context());
    ASSERT_TRUE(frames.render(loop_t0 + kFaded));
    const auto events = rig.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "device-led-update");
    EXPECT_EQ(events[0].data,
              nlohmann::json::parse(R"({"port":"COM1","colors":[{"r":0,"g":0,"b":0},{"r":0,"g":0,"b":0}]})"))
        << "the first frame of a fade-in";
    ASSERT_TRUE(frames.render(loop_t0 + 2 * kFaded));
    EXPECT_EQ(rig.sink->events()[1].data["colors"][1], nlohmann::json::parse(R"({"r":255,"g":0,"b":0})"));
    // The first event in the queue after two frames: the new effect has reported that it is ready.
    const auto ready = rig.events.receiver.try_receive();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->kind, RunnerEvent::Kind::switch_ready);
}

// A unit whose effect cannot be created stays black and tries the same plan again once a second of
// the runner's clock, not in every frame; each distinct error is sent to the switch reporter and
// logged once until the unit's effect changes, and the other units render all along. Each row runs
// 60 frames (one second) after its change.
TEST(DeviceFrames, AFailedCreationIsTriedOnceASecondAndEachErrorReportedOnce) {
    // The strip's effect is the one that fails; the fan's red shows that the other unit keeps
    // rendering.
    FrameRig rig({testing::linear_output("strip", 2), testing::linear_output("fan", 1)});
    // Replaces the setup in the factory without touching the effect tree, so the engine learns of
    // it only when it next tries to create the effect. An empty error makes the creation succeed.
    const auto breaks = [&](std::string error) {
        testing::FakeEffectSetup setup = testing::painting({0, 255, 0});
        setup.error = std::move(error);
        rig.effects.add("broken", setup);
    };
    breaks("broken plugin");
    rig.select(Scope::output("strip"), "broken");
    rig.select(Scope::output("fan"), "red");
    test::LogCapture logs;
    DeviceFrames frames(rig.context());
    const auto period = std::chrono::duration_cast<Instant::duration>(kFramePeriod);
    // Runs on through all the rows. The row that selects the effect again reads it when applied,
    // so that selection gets a later time than the first one.
    Instant now = loop_t0;

    struct Row {
        std::string_view change;
        std::function<void()> apply;
        int tries;                          // creations of "broken" during the row's frames
        std::vector<std::string> reported;  // errors sent and logged during them
        Bytes strip;                        // at the end of the row
    };
    // The order matters, as each row starts from what the rows before it left. "The first text
    // again" reports nothing because both texts were already reported for this selection; the new
    // selection forgets them, so the same text is reported once more.
    const Row rows[] = {
        {"first frames", [] {}, 1, {"broken plugin"}, Bytes(6, 0)},
        {"the same plan a second later", [] {}, 1, {}, Bytes(6, 0)},
        {"another error text", [&] { breaks("still broken"); }, 1, {"still broken"}, Bytes(6, 0)},
        {"the first text again", [&] { breaks("broken plugin"); }, 1, {}, Bytes(6, 0)},
        {"a new selection of the effect: tried at once, reported anew",
         [&] { rig.select(Scope::output("strip"), "broken", now); }, 1, {"broken plugin"}, Bytes(6, 0)},
        {"the plugin mended: it starts at the next try", [&] { breaks(""); }, 0, {}, repeat(2, {0, 255, 0})},
    };
    for (const Row& row : rows) {
        row.apply();
        // The journal and the log capture keep growing over the rows, so each row is judged by
        // what it added.
        const int failures_before = rig.effects.journal->failures("broken");
        const std::size_t warnings_before = logs.with_message("failed to create segment runtime").size();
        for (int frame = 0; frame < 60; ++frame, now += period) {
            ASSERT_TRUE(frames.render(now));
            // The fan's fade takes up the first 200 ms of the first row. From then on it must be
            // full red in every frame, including those in which a creation fails.
            if (now >= loop_t0 + kFaded) {
                ASSERT_EQ(rig.colors_of("fan"), (Bytes{255, 0, 0})) << row.change;
            }
        }
        EXPECT_EQ(rig.effects.journal->failures("broken") - failures_before, row.tries) << row.change;
        std::vector<std::string> logged;
        const auto warnings = logs.with_message("failed to create segment runtime");
        for (std::size_t i = warnings_before; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i]["port"], "COM1");
            EXPECT_EQ(warnings[i]["output_id"], "strip");
            // The name logged for a unit that is a whole output, with no segment.
            EXPECT_EQ(warnings[i]["segment_id"], "<output>");
            logged.push_back(warnings[i].value("err", ""));
        }
        EXPECT_EQ(logged, row.reported) << row.change;
        std::vector<std::string> sent;
        // Other kinds, such as the ready events of the fan and of the mended effect, are in the
        // queue as well and are passed over.
        for (const RunnerEvent& event : rig.runner_events())
            if (event.kind == RunnerEvent::Kind::switch_failed) {
                EXPECT_EQ(event.effect_id, "broken");
                sent.push_back(event.error);
            }
        EXPECT_EQ(sent, row.reported) << row.change;
        // In the last row the retry comes early enough for the new effect to finish its fade
        // within the row's second.
        EXPECT_EQ(rig.colors_of("strip"), row.strip) << row.change;
    }
    // Failed creations are counted apart, so this is the one that succeeded.
    EXPECT_EQ(rig.effects.journal->count("broken created"), 1u);
}

// An effect whose call does not return lets go of its unit once its unit's effect is replaced,
// a grace after the change on the runner's clock: the call ends, the unit is black in that frame
// and shows the new choice from the next one on. The change is made while the effect is busy (by
// the effect itself, on the runner's thread), and the busy effect moves the clock 1 ms a turn.
TEST(DeviceFrames, AHungEffectIsEndedAGraceAfterItsUnitsEffectIsReplaced) {
    struct Case {
        std::string_view name;
        std::optional<std::string> running;  // the effect shown before the hung one is chosen
        std::function<void(DeviceEffectConfig&, Instant)> change;
        Bytes shown;
        std::string_view logged;  // the warning of the stop
    };
    const auto blue = [](DeviceEffectConfig& tree, Instant at) {
        ASSERT_TRUE(select_node_effect(tree.find_output("strip")->node.selection, "blue", at));
    };
    // The argument true of set_power_at switches the scope off, hence the black strip expected in
    // the second case.
    const Case cases[] = {
        {"another effect selected", std::nullopt, blue, repeat(2, {0, 0, 255}), "stopped segment effect that did not return"},
        {"the scope switched off", std::nullopt,
         [](DeviceEffectConfig& tree, Instant at) { ASSERT_TRUE(set_power_at(tree, Scope::output("strip"), true, at)); },
         Bytes(6, 0), "stopped segment effect that did not return"},
        {"another effect while the hung one is still a pending switch", "red", blue, repeat(2, {0, 0, 255}),
         "effect switch failed"},
    };
    for (const Case& c : cases) {
        FrameRig rig({testing::linear_output("strip", 2)});
        std::optional<Instant> changed_at;
        testing::FakeEffectSetup hung = testing::painting({9, 9, 9});
        // With no busy_for set, the tick goes on until the watch reports it due, or until the
        // fake's own limit of 10 s of real time.
        hung.loops = true;
        // Makes the change in the first tick only and notes its time, from which the grace is
        // measured below.
        hung.during_tick = [&] {
            if (changed_at) return;
            changed_at = rig.clock.now();
            rig.edit([&](DeviceEffectConfig& tree) { c.change(tree, *changed_at); });
        };
        // The loop would otherwise spin with the time standing still, and the grace would never
        // run out.
        hung.while_busy = [&] { rig.clock.advance(1ms); };
        rig.effects.add("hung", hung);
        test::LogCapture logs;
        DeviceFrames frames(rig.manual_context());
        // Lets red finish its fade first, so that the hung effect is then a switch waiting behind
        // a running effect and not the unit's first one.
        if (c.running) {
            rig.select(Scope::output("strip"), *c.running, rig.clock.now());
            ASSERT_TRUE(frames.render(rig.clock.now()));
            rig.clock.advance(kFaded);
        }
        rig.select(Scope::output("strip"), "hung", rig.clock.now());
        ASSERT_TRUE(frames.render(rig.clock.now())) << c.name;  // returns: the tick was ended
        EXPECT_EQ(rig.effects.journal->count("hung stalled"), 1u) << c.name;
        // The clock moves 1 ms a turn and the watch is asked after each, so the stop falls exactly
        // on the grace, not merely past it.
        EXPECT_EQ(rig.effects.journal->stalled_at.at("hung") - *changed_at, kHungCallGrace) << c.name;
        EXPECT_EQ(rig.effects.journal->count("hung destroyed"), 1u) << c.name;
        EXPECT_EQ(logs.with_message(c.logged).size(), 1u) << c.name;
        // A new runtime fades in; a switch is ready in its first frame and takes over in the next.
        const Instant now = rig.clock.now();
        // The last time leaves a full fade after the second frame, in which a switch takes over at
        // the latest.
        for (auto at : {16ms, 32ms, 32ms + kFaded}) ASSERT_TRUE(frames.render(now + at));
        EXPECT_EQ(rig.colors_of("strip"), c.shown) << c.name;
        EXPECT_EQ(rig.effects.journal->count("hung created"), 1u) << c.name << ": not made again";
        EXPECT_EQ(rig.effects.journal->ticks("hung"), 1) << c.name;
        // One frame for the hung tick and three after it, plus the first red frame where an effect
        // was running.
        EXPECT_EQ(rig.log->frames.size(), c.running ? 5u : 4u) << c.name;
    }
}

// Only a hung call is ended: a tick that is slow but returns within its grace after its unit's
// effect was replaced, and a tick that runs for seconds while the changes touch another output,
// leave their effect in place (it is neither stalled nor made again, and it keeps drawing); the
// switch of the first then goes its usual way.
TEST(DeviceFrames, ASlowEffectIsNotEndedAndChangesElsewhereEndNothing) {
    struct Case {
        std::string_view name;
        // How long each tick of the slow effect lasts on the runner's clock, not just the tick in
        // which the change is made.
        std::chrono::nanoseconds busy;
        std::function<void(DeviceEffectConfig&, Instant)> change;
        Bytes strip_after;  // once the change has shown
    };
    // In the first row the tick returns one clock step before the grace is over. In the others it
    // lasts 5 s, but the change gives the strip's effect no replacement. Selecting "slow" again
    // with loop_t0 repeats the selection made below to the letter.
    const Case cases[] = {
        {"another effect on its own output, a tick that ends within the grace", kHungCallGrace - 1ms,
         [](DeviceEffectConfig& tree, Instant at) {
             ASSERT_TRUE(select_node_effect(tree.find_output("strip")->node.selection, "blue", at));
         },
         repeat(2, {0, 0, 255})},
        {"another effect on another output", 5s,
         [](DeviceEffectConfig& tree, Instant at) {
             ASSERT_TRUE(select_node_effect(tree.find_output("other")->node.selection, "blue", at));
         },
         repeat(2, {9, 9, 9})},
        {"another output switched off", 5s,
         [](DeviceEffectConfig& tree, Instant at) { ASSERT_TRUE(set_power_at(tree, Scope::output("other"), true, at)); },
         repeat(2, {9, 9, 9})},
        {"its own effect selected again, keeping its time (nothing changes)", 5s,
         [](DeviceEffectConfig& tree, Instant) {
             ASSERT_TRUE(select_node_effect(tree.find_output("strip")->node.selection, "slow", loop_t0));
         },
         repeat(2, {9, 9, 9})},
        {"its own effect paused", 5s,
         [](DeviceEffectConfig& tree, Instant) { tree.find_output("strip")->node.selection.paused = true; },
         repeat(2, {9, 9, 9})},
    };
    for (const Case& c : cases) {
        FrameRig rig({testing::linear_output("strip", 2), testing::linear_output("other", 1)});
        int ticks = 0;
        testing::FakeEffectSetup slow = testing::painting({9, 9, 9});
        slow.loops = true;
        slow.busy_for = c.busy;
        slow.during_tick = [&] {
            // The first tick belongs to the fade-in. The change comes at the start of the second,
            // so the whole busy time of that tick lies after it.
            if (++ticks == 2) rig.edit([&](DeviceEffectConfig& tree) { c.change(tree, rig.clock.now()); });
        };
        slow.while_busy = [&] { rig.clock.advance(1ms); };
        rig.effects.add("slow", slow);
        rig.select(Scope::output("strip"), "slow", loop_t0);
        // The other output shows red beforehand, so choosing blue or switching it off is a real
        // change there.
        rig.select(Scope::output("other"), "red", loop_t0);
        test::LogCapture logs;
        DeviceFrames frames(rig.manual_context());
        ASSERT_TRUE(frames.render(rig.clock.now()));  // fades in
        rig.clock.advance(kFaded);
        ASSERT_TRUE(frames.render(rig.clock.now())) << c.name;  // the change comes during this tick
        EXPECT_EQ(rig.colors_of("strip"), repeat(2, {9, 9, 9})) << c.name << ": it drew";
        // Three frames, each at least one fade apart: in the first row the switch gets ready,
        // takes over and finishes its fade. In the other rows they show that the slow effect keeps
        // drawing.
        for (int i = 0; i < 3; ++i) {
            rig.clock.advance(kFaded);
            ASSERT_TRUE(frames.render(rig.clock.now())) << c.name;
        }
        EXPECT_EQ(rig.colors_of("strip"), c.strip_after) << c.name;
        EXPECT_EQ(rig.effects.journal->count("slow stalled"), 0u) << c.name;
        EXPECT_EQ(rig.effects.journal->count("slow created"), 1u) << c.name;
        EXPECT_TRUE(logs.with_message("stopped segment effect that did not return").empty()) << c.name;
    }
}

TEST(DeviceFrames, AFailedUpdateEndsTheRunnerWithoutAnEvent) {
    // No effect is selected; the frame is sent all the same, so the update is reached and fails.
    FrameRig rig({testing::linear_output("strip", 2)});
    rig.fake->fail_update_ = "device gone";
    test::LogCapture logs;
    DeviceFrames frames(rig.context());
    frames.run();  // ends by itself although the flag is still set
    // The runner leaves the shared flag as it was, so the flag alone does not tell that it has
    // ended.
    EXPECT_TRUE(rig.running->load());
    // The fake logs the frame even though the update fails, while the event for the sink is sent
    // only after an update that worked.
    EXPECT_EQ(rig.log->frames.size(), 1u);
    EXPECT_TRUE(rig.sink->events().empty());
    const auto warnings = logs.with_message("controller update failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["port"], "COM1");
    EXPECT_EQ(warnings[0]["err"], "device gone");
}

TEST(DeviceFrames, AFrameInProgressWhenTheFlagIsClearedIsFinished) {
    FrameRig rig({testing::linear_output("strip", 2)});
    // Clears the flag in the middle of the frame, during the update. The frame still publishes its
    // event, and no second one starts.
    rig.fake->on_update = [&] { rig.running->store(false); };
    DeviceFrames frames(rig.context());
    frames.run();
    EXPECT_EQ(rig.log->frames.size(), 1u);
    EXPECT_EQ(rig.sink->names(), std::vector<std::string>{"device-led-update"});
}

TEST(DeviceFrames, PacesFramesAndALateFrameYieldsInsteadOfCatchingUp) {
    FrameRig rig({testing::linear_output("strip", 2)});
    std::vector<Instant> sleeps;
    int yields = 0;
    RunnerTiming timing;
    timing.clock = rig.clock.clock();
    timing.sleep_until = [&](Instant until) {
        sleeps.push_back(until);
        // Sleeping moves the clock straight to the deadline, so the next frame starts exactly on
        // time and the test takes no real time.
        rig.clock.set(until);
    };
    timing.yield = [&] { ++yields; };
    rig.fake->on_update = [&] {
        // The log already holds the current frame when this runs, so a size of 2 means the second
        // frame.
        if (rig.log->frames.size() == 2) rig.clock.advance(20ms);  // the second frame takes 20 ms
        if (rig.log->frames.size() == 4) rig.running->store(false);
    };
    // The timing's functions refer to locals of the test, so those must be declared before the
    // frames and outlive them.
    DeviceFrames frames(rig.context(timing));
    frames.run();
    // At 60 frames a second a period is about 16.7 ms, so 20 ms overrun it. Frame 2 starts at p
    // and ends at p + 20 ms, past its deadline of 2p. Counting from that end, frame 3 is due at 2p
    // + 20 ms and frame 4 at 3p + 20 ms. Frame 4 still sleeps although it cleared the flag, which
    // makes three sleeps.
    const auto p = std::chrono::duration_cast<Instant::duration>(kFramePeriod);
    ASSERT_EQ(rig.log->frames.size(), 4u);
    EXPECT_EQ(yields, 1);
    // Frame 1 sleeps to its deadline, late frame 2 yields and moves the schedule, 3 and 4 sleep.
    EXPECT_EQ(sleeps, (std::vector<Instant>{loop_t0 + p, loop_t0 + 2 * p + 20ms, loop_t0 + 3 * p + 20ms}));
}

}  // namespace
}  // namespace velkora::manager::engine
