// Device runners over the real device manager and a fake controller: when they run, when they
// stop, and that no runner ever waits for itself.

#include "manager/engine/runner.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../discovery_fakes.hpp"
#include "fake_effects.hpp"
#include "manager/effect.hpp"
#include "manager/engine/color_mapping.hpp"
#include "manager/engine/scope_setters.hpp"
#include "manager/inventory.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "support/refused_threads.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;

// Waits (for real threads) until `done` holds; false at the deadline.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds deadline = 5s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Device {
    testing::FakeController* fake = nullptr;
    std::shared_ptr<testing::FakeControllerLog> log;
    SharedController controller;
};

struct EngineRig {
    testing::FakeEffects effects;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    testing::TestManager t;

    explicit EngineRig(RunnerTiming timing = {}, util::Clock clock = {}, platform::ThreadStart start = {})
        : t([&](DeviceManagerServices& s) {
              s.lighting = make_engine_lighting_services(timing, start);
              s.clock = clock;
          }) {
        effects.add("red", testing::painting({255, 0, 0}));
        set_led_locks_listener(t.manager, sink);
        set_edit_preview_listener(t.manager, sink);
    }

    Device attach(const std::string& port, std::uint64_t leds = 3,
                  const std::function<void(testing::FakeController&)>& setup = {}) {
        auto c = std::make_unique<testing::FakeController>();
        c->port_ = port;
        c->outputs_ = {testing::linear_output("strip", leds)};
        if (setup) setup(*c);
        Device d{c.get(), c->log, nullptr};
        EXPECT_TRUE(attach_controller(t.manager->table, std::move(c), ControllerOrigin::native));
        std::lock_guard lock(t.manager->table.mutex);
        d.controller = active_controller(t.manager->table.devices.at(port)).controller;
        return d;
    }

    template <class F>
    void edit(const std::string& port, F&& change) {
        t.edit_settings(port, std::forward<F>(change));
    }
    void power(const std::string& port, bool off) {
        edit(port, [&](DeviceEffectConfig& tree) { switch_power(tree.node, off); });
    }
    static void switch_power(EffectNode& node, bool off) { manager::switch_power(node.power, off, Instant{} + 1s); }

    void refresh(const std::string& port) { ASSERT_TRUE(refresh_runner_state(*t.manager, port, sink)); }

    // The running flag of the device's runner; none without one.
    std::shared_ptr<std::atomic<bool>> runner_of(const std::string& port) {
        std::lock_guard lock(t.manager->table.mutex);
        const auto& device = t.manager->table.devices.at(port);
        return device.runner ? device.runner->running : nullptr;
    }
    bool runner_ended(const std::string& port) {
        std::lock_guard lock(t.manager->table.mutex);
        const auto& runner = t.manager->table.devices.at(port).runner;
        return runner && runner->ended->load();
    }
    static std::size_t frames(const Device& d) {
        return d.controller->with([&](Controller&) { return d.log->frames.size(); }).value();
    }
    static Frame last_frame(const Device& d) {
        return d.controller->with([&](Controller&) { return d.log->frames.back(); }).value();
    }
    static Frame last_frame_or_empty(const Device& d) {
        return d.controller->with([&](Controller&) { return d.log->frames.empty() ? Frame{} : d.log->frames.back(); })
            .value();
    }
};

TEST(DeviceRunner, RunsExactlyWhileSomethingDemandsIt) {
    EngineRig rig;
    const auto device = rig.attach("COM1");
    rig.refresh("COM1");
    EXPECT_FALSE(rig.runner_of("COM1")) << "nothing selected, nothing off";

    // An effect the catalogue does not know (a disabled plugin's) asks for nothing.
    rig.edit("COM1", [](DeviceEffectConfig& tree) { tree.outputs[0].node.selection.selected = "gone"; });
    rig.refresh("COM1");
    EXPECT_FALSE(rig.runner_of("COM1"));

    rig.power("COM1", true);
    rig.refresh("COM1");
    const auto running = rig.runner_of("COM1");
    ASSERT_TRUE(running);
    rig.refresh("COM1");
    EXPECT_EQ(rig.runner_of("COM1"), running) << "a second ensure starts no second runner";
    ASSERT_TRUE(eventually([&] { return EngineRig::frames(device) >= 2; }));
    EXPECT_EQ(EngineRig::last_frame(device)[0].colors, std::vector<std::uint8_t>(9, 0)) << "off shows black";

    rig.power("COM1", false);
    rig.refresh("COM1");
    EXPECT_FALSE(rig.runner_of("COM1"));
    EXPECT_FALSE(running->load());
    const auto stopped_at = EngineRig::frames(device);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(EngineRig::frames(device), stopped_at) << "the thread has ended";
}

// The runner's watch hears its stop, so an effect that does not return on its own (a script in
// an endless loop) ends a grace after the runner is stopped.
TEST(DeviceRunner, StoppingEndsAnEffectThatLoopsInItsTick) {
    EngineRig rig;
    testing::FakeEffectSetup looping;
    looping.loops = true;
    rig.effects.add("spin", looping);
    rig.attach("COM1");
    rig.edit("COM1", [](DeviceEffectConfig& tree) {
        tree.outputs[0].node.selection.selected = "spin";
        tree.outputs[0].node.selection.selected_at = Instant{} + 1s;
    });
    rig.refresh("COM1");
    ASSERT_TRUE(rig.runner_of("COM1"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rig.effects.journal->mutex);
        return rig.effects.journal->tick_counts["spin"] >= 1;
    }));

    const auto started = std::chrono::steady_clock::now();
    rig.edit("COM1", [](DeviceEffectConfig& tree) { tree.outputs[0].node.selection.selected.reset(); });
    rig.refresh("COM1");
    EXPECT_FALSE(rig.runner_of("COM1"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the stop waited for the looping tick";
}

// Another choice made through the setters reaches a runner whose effect does not return: the
// setter answers, the hung call ends, and the device shows the choice while its runner goes on.
TEST(DeviceRunner, AnotherChoiceEndsAnEffectThatDoesNotReturn) {
    const std::optional<std::string> whole;
    struct Case {
        std::string_view name;
        std::function<std::expected<void, std::string>(EngineRig&)> choose;
        std::vector<std::uint8_t> shown;
    };
    const Case cases[] = {
        {"another effect", [&](EngineRig& rig) { return set_scope_effect(*rig.t.manager, "COM1", whole, whole, "red", rig.sink); },
         {255, 0, 0, 255, 0, 0, 255, 0, 0}},
        {"the scope off", [&](EngineRig& rig) { return set_scope_power(*rig.t.manager, "COM1", whole, whole, true, rig.sink); },
         std::vector<std::uint8_t>(9, 0)},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        testing::FakeEffectSetup looping = testing::painting({9, 9, 9});
        looping.loops = true;
        rig.effects.add("spin", looping);
        const auto device = rig.attach("COM1");
        ASSERT_TRUE(set_scope_effect(*rig.t.manager, "COM1", whole, whole, "spin", rig.sink));
        const auto running = rig.runner_of("COM1");
        ASSERT_TRUE(running);
        ASSERT_TRUE(eventually([&] { return rig.effects.journal->ticks("spin") >= 1; })) << c.name;
        const auto frames_before = EngineRig::frames(device);

        ASSERT_TRUE(c.choose(rig)) << c.name;
        EXPECT_TRUE(eventually([&] {
            return EngineRig::frames(device) > frames_before + 1 && EngineRig::last_frame(device)[0].colors == c.shown;
        })) << c.name;
        EXPECT_EQ(rig.effects.journal->count("spin stalled"), 1u) << c.name;
        EXPECT_EQ(rig.effects.journal->count("spin destroyed"), 1u) << c.name;
        EXPECT_EQ(rig.runner_of("COM1"), running) << c.name << ": the same runner goes on";
        EXPECT_TRUE(running->load()) << c.name;
    }
}

TEST(DeviceRunner, TheFirstLedLockStartsItAndTheLastUnlockStopsIt) {
    EngineRig rig;
    const auto device = rig.attach("COM1");
    rig.t.manager->led_locks->lock_leds("ext.a", "COM1", "strip", {1}, {1, 2, 3});
    ASSERT_TRUE(rig.runner_of("COM1"));
    ASSERT_TRUE(eventually([&] { return EngineRig::frames(device) >= 1; }));
    EXPECT_EQ(EngineRig::last_frame(device)[0].colors, (std::vector<std::uint8_t>{0, 0, 0, 1, 2, 3, 0, 0, 0}));
    rig.t.manager->led_locks->unlock_leds("ext.a", "COM1", "strip", {1});
    EXPECT_FALSE(rig.runner_of("COM1"));
}

TEST(DeviceRunner, ARunnerWhoseControllerFailedIsStartedAgain) {
    EngineRig rig;
    const auto device = rig.attach("COM1");
    device.fake->fail_update_ = "device gone";
    rig.power("COM1", true);
    rig.refresh("COM1");
    ASSERT_TRUE(eventually([&] { return rig.runner_ended("COM1"); }));
    const auto ended = rig.runner_of("COM1");
    device.controller->with([&](Controller&) { device.fake->fail_update_.clear(); });
    rig.refresh("COM1");
    const auto restarted = rig.runner_of("COM1");
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted, ended);
    ASSERT_TRUE(eventually([&] { return EngineRig::frames(device) >= 3; }));
    EXPECT_FALSE(rig.runner_ended("COM1"));
}

// A device whose active port names none of its candidates (a broken invariant that the inventory
// keeps from happening) has only the stand-in controller: an effect set on it is kept in its
// settings, which keep their outputs, and its runner runs on the stand-in, which drops the frames;
// the controller that is no longer active gets none, and nothing ends the core.
TEST(DeviceRunner, AnEffectSetOnADeviceWithOnlyTheStandInControllerRunsOnTheStandIn) {
    velkora::test::LogCapture logs;
    EngineRig rig;
    const auto device = rig.attach("COM1");
    {
        std::lock_guard lock(rig.t.manager->table.mutex);
        rig.t.manager->table.devices.at("COM1").active_candidate_port = "gone";
    }
    const auto set = set_scope_effect(*rig.t.manager, "COM1", std::nullopt, std::nullopt, "red", rig.sink);
    ASSERT_TRUE(set) << set.error();
    const auto running = rig.runner_of("COM1");
    ASSERT_TRUE(running) << "the runner runs on the stand-in";
    EXPECT_FALSE(logs.with_message("active controller candidate missing").empty());
    ASSERT_TRUE(eventually([&] {
        const auto events = rig.sink->events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "device-led-update"; }) >= 3;
    })) << "the runner goes on ticking";
    EXPECT_EQ(EngineRig::frames(device), 0u);
    rig.edit("COM1", [](DeviceEffectConfig& tree) {
        ASSERT_EQ(tree.outputs.size(), 1u);
        EXPECT_EQ(tree.outputs[0].id, "strip");
        EXPECT_EQ(tree.outputs[0].node.selection.selected, "red") << "a device of one output is that output";
    });
}

// A runner thread that the system does not give is that device's trouble: it is logged with the
// port, the device goes on without a runner and its change still succeeds, the devices beside it
// run, and the next change of the device tries again.
TEST(DeviceRunner, ARunnerThreadThatCannotStartLeavesOnlyItsDeviceWithoutARunner) {
    velkora::test::LogCapture logs;
    velkora::test::RefusedThreads threads;
    EngineRig rig({}, {}, threads.start());
    const auto refused = rig.attach("COM1");
    const auto beside = rig.attach("COM2");

    rig.power("COM1", true);
    rig.refresh("COM1");  // the change itself succeeds
    EXPECT_FALSE(rig.runner_of("COM1"));
    EXPECT_EQ(threads.refused(), 1);
    const auto failures = logs.with_message("failed to start device runner");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["level"], "ERROR");
    EXPECT_EQ(failures[0]["port"], "COM1");
    EXPECT_EQ(failures[0]["err"], "Resource temporarily unavailable");

    threads.refuse(false);
    rig.power("COM2", true);
    rig.refresh("COM2");
    ASSERT_TRUE(rig.runner_of("COM2"));
    ASSERT_TRUE(eventually([&] { return EngineRig::frames(beside) >= 1; }));
    EXPECT_FALSE(rig.runner_of("COM1")) << "nothing retries behind the device's back";

    rig.refresh("COM1");
    ASSERT_TRUE(rig.runner_of("COM1"));
    ASSERT_TRUE(eventually([&] { return EngineRig::frames(refused) >= 1; }));
    EXPECT_EQ(logs.with_message("failed to start device runner").size(), 1u);
}

TEST(DeviceRunner, AReloadRestartsRunnersAndAsksEveryDevice) {
    EngineRig rig;
    const auto first = rig.attach("COM1");
    const auto second = rig.attach("COM2");
    rig.power("COM1", true);
    rig.refresh("COM1");
    const auto before = rig.runner_of("COM1");
    ASSERT_TRUE(before);
    // COM2 selects an effect whose plugin comes with the reload.
    rig.edit("COM2", [](DeviceEffectConfig& tree) {
        tree.outputs[0].node.selection.selected = "later";
        tree.outputs[0].node.selection.selected_at = Instant{} + 1s;
    });
    rig.refresh("COM2");
    ASSERT_FALSE(rig.runner_of("COM2"));
    rig.effects.add("later", testing::painting({0, 9, 0}));

    restart_runners_after_reload(*rig.t.manager, rig.sink);
    const auto after = rig.runner_of("COM1");
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_FALSE(before->load());
    ASSERT_TRUE(rig.runner_of("COM2")) << "a device without a runner before is asked as well";
    ASSERT_TRUE(eventually([&] {
        const auto frame = EngineRig::last_frame_or_empty(second);
        return !frame.empty() && frame[0].colors[1] == 9;
    }));
    (void)first;
}

TEST(DeviceRunner, APreviewExpiredByTheRunnerStopsItWithoutItWaitingForItself) {
    util::ManualClock clock{Instant{} + 100s};
    RunnerTiming timing;
    timing.clock = clock.clock();
    timing.sleep_until = [](Instant) { std::this_thread::sleep_for(1ms); };
    EngineRig rig(timing, clock.clock());
    const auto device = rig.attach("COM1", 3);
    ASSERT_TRUE(begin_led_edit_preview(*rig.t.manager, "COM1", "strip", "s1"));
    ASSERT_TRUE(rig.runner_of("COM1"));
    ASSERT_TRUE(eventually([&] { return EngineRig::frames(device) >= 1; }));
    EXPECT_EQ(EngineRig::last_frame(device)[0].colors.size(), 1000u * 3) << "the preview count of the output";

    clock.advance(5s);  // no keep-alive: the runner expires the session on its own thread
    ASSERT_TRUE(eventually([&] { return !rig.runner_of("COM1"); }));
    const auto counts = device.controller->with([&](Controller&) { return device.log->led_counts; }).value();
    EXPECT_EQ(counts.back(), (std::pair<std::string, std::uint64_t>{"strip", 3}));
    const auto frame = EngineRig::last_frame(device);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].colors, std::vector<std::uint8_t>(9, 0)) << "restored with one black frame";
}

// A controller plugin whose frame never ends (an on_tick that loops for ever, which the stop of
// its runner ends) holds up its own device only: the views, the scope methods and the other
// device's frames go on, and removing the plugin's devices stops the call and answers.
TEST(DeviceRunner, AFrameThatDoesNotEndHoldsUpOnlyItsOwnDevice) {
    EngineRig rig;
    std::atomic<bool> inside{false};
    std::atomic<bool> give_up{false};  // ends the frame should the test fail, so that it can end
    rig.attach("COM1", 3, [&](testing::FakeController& c) {
        c.owner_ = "acme.hang";
        c.updates_apart = true;
        c.on_update = [&] {
            inside = true;
            for (auto running = thread_runner_flag(); running && running->load() && !give_up.load();)
                std::this_thread::sleep_for(1ms);
        };
    });
    const auto steady = rig.attach("COM2");
    DeviceManager& manager = *rig.t.manager;
    for (const char* port : {"COM1", "COM2"}) {
        rig.power(port, true);
        rig.refresh(port);
    }
    ASSERT_TRUE(eventually([&] { return inside.load(); }));

    auto answers = std::async(std::launch::async, [&] {
        const bool listed = manager.lighting()->get_devices(manager).size() == 2;
        const bool viewed = manager.lighting()->get_device(manager, "COM1").has_value();
        const bool selected = set_scope_effect(manager, "COM1", std::nullopt, std::nullopt, "red", rig.sink) &&
                              set_scope_effect(manager, "COM2", std::nullopt, std::nullopt, "red", rig.sink);
        const auto before = EngineRig::frames(steady);
        const bool steady_goes_on = eventually([&] { return EngineRig::frames(steady) >= before + 5; });
        const bool removed = remove_candidates_batched(manager, {"acme.hang"}, rig.sink) ==
                             std::vector<std::string>{"COM1"};
        return std::vector<bool>{listed, viewed, selected, steady_goes_on, removed};
    });
    const bool in_time = answers.wait_for(10s) == std::future_status::ready;
    give_up = !in_time;
    ASSERT_TRUE(in_time) << "held up by the frame that does not end";
    EXPECT_EQ(answers.get(), std::vector<bool>(5, true)) << "listed, viewed, selected, steady frames, removed";
    EXPECT_EQ(manager.lighting()->get_devices(manager).size(), 1u);
}

// A runner is told to stop under the device table's lock but waited for without it: while its
// last frame goes on (a plugin's transfer in its last slice, say), the device list and another
// device's setter answer, and the change that stopped the runner answers once that frame ended.
TEST(DeviceRunner, ARunnerIsWaitedForOutsideTheTableLock) {
    using Stop = std::function<bool(EngineRig&)>;
    const std::pair<const char*, Stop> cases[] = {
        {"the demand goes",
         [](EngineRig& rig) {
             rig.power("COM1", false);
             return refresh_runner_state(*rig.t.manager, "COM1", rig.sink).has_value();
         }},
        {"the device goes",
         [](EngineRig& rig) {
             return remove_candidates_batched(*rig.t.manager, {"acme.slow"}, rig.sink) ==
                    std::vector<std::string>{"COM1"};
         }},
        {"the device goes alone",
         [](EngineRig& rig) { return remove_candidate(*rig.t.manager, "COM1", rig.sink).has_value(); }},
    };
    for (const auto& [name, stop] : cases) {
        SCOPED_TRACE(name);
        std::atomic<bool> finish{false};
        std::atomic<bool> inside{false};
        std::atomic<bool> stopping{false};
        EngineRig rig;
        std::future<bool> stopped;
        std::future<bool> answers;
        // Whatever fails, the frame ends before the calls are waited for, so that the test ends.
        const std::shared_ptr<void> ends_frame(nullptr, [&](void*) { finish = true; });
        rig.attach("COM1", 3, [&](testing::FakeController& c) {
            c.owner_ = "acme.slow";
            c.updates_apart = true;
            c.on_update = [&] {
                // The frame in which the runner is told to stop ends only when the test says so.
                const auto running = thread_runner_flag();
                inside = true;
                while (running && running->load()) std::this_thread::sleep_for(1ms);
                stopping = true;
                while (!finish.load()) std::this_thread::sleep_for(1ms);
            };
        });
        rig.attach("COM2");
        DeviceManager& manager = *rig.t.manager;
        rig.power("COM1", true);
        rig.refresh("COM1");
        ASSERT_TRUE(rig.runner_of("COM1"));
        // The stop comes inside a frame: a runner told to stop before its first frame makes none.
        ASSERT_TRUE(eventually([&] { return inside.load(); }, 10s));

        stopped = std::async(std::launch::async, [&] { return stop(rig); });
        ASSERT_TRUE(eventually([&] { return stopping.load(); }, 10s));
        answers = std::async(std::launch::async, [&] {
            return manager.lighting()->get_devices(manager).size() >= 1 &&
                   set_scope_effect(manager, "COM2", std::nullopt, std::nullopt, "red", rig.sink).has_value();
        });
        const bool answered = answers.wait_for(10s) == std::future_status::ready;
        EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the change waits for the runner's end";
        finish = true;
        ASSERT_TRUE(answered) << "the table's lock was held while the runner was waited for";
        EXPECT_TRUE(answers.get());
        EXPECT_TRUE(stopped.get());
    }
}

}  // namespace
}  // namespace velkora::manager::engine
