// The frame hand-off of an extension device, as its runner pays for it: one `update` of a
// 1,000-LED frame through the controller's handle (its lock included).
//
// - While the script is busy (nobody waits on the frame queue): the frame is dropped.
// - While the extension's thread waits: the frame is copied and handed over.
// - A slow script (5 ms per frame) against a runner offering a frame every millisecond for a
//   second: no update waits for the script (`p50_update_us`, `p99_update_us`, `max_update_us`),
//   and frames are dropped, not queued: the script receives about one frame per 5 ms
//   (`delivered` of `offered`) and nothing after the offers stop (`after_stop`).
// Goal: < 50 µs per hand-off (`vs_goal` = 50 µs / time per update).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "bench_support.hpp"
#include "manager/controller.hpp"
#include "plugin/extension/extension_device.hpp"

namespace {

using namespace velkora;
using namespace std::chrono_literals;
using plugin::extension::runtime::ExtensionFrame;

constexpr std::uint64_t kExtensionDeviceLeds = 1000;
constexpr double kGoalSeconds = 50e-6;

struct Lamp {
    plugin::extension::runtime::ExtensionQueues queues = plugin::extension::runtime::make_extension_queues();
    manager::SharedController handle;
    manager::Frame frame{{"strip", std::vector<std::uint8_t>(kExtensionDeviceLeds * 3, 0x7f)}};

    Lamp() {
        plugin::extension::ExtensionDeviceInfo info;
        info.port = "bench:lamp";
        info.owner_extension_id = "bench.ext";
        plugin::extension::ExtensionOutput output;
        output.id = "strip";
        output.leds_count = kExtensionDeviceLeds;
        info.outputs = {output};
        handle = manager::make_controller_handle(
            std::make_unique<plugin::extension::ExtensionDevice>(std::move(info), queues.frames));
    }

    void update() {
        auto written = handle->with([&](manager::Controller& c) { return c.update(frame); });
        benchmark::DoNotOptimize(written);
    }
};

void report_goal(benchmark::State& state, std::uint64_t allocations) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
    state.counters["vs_goal"] = benchmark::Counter(kGoalSeconds * n, benchmark::Counter::kIsRate);
}

void BM_ExtensionFrameDroppedWhileBusy(benchmark::State& state) {
    Lamp lamp;
    const auto before = bench::allocation_count();
    for (auto _ : state) lamp.update();
    report_goal(state, bench::allocation_count() - before);
}
BENCHMARK(BM_ExtensionFrameDroppedWhileBusy);

void BM_ExtensionFrameHandedToWaitingThread(benchmark::State& state) {
    Lamp lamp;
    std::atomic<std::uint64_t> received{0};
    std::thread script([&] {
        for (;;) {
            auto work = lamp.queues.receiver.wait();
            if (!std::holds_alternative<ExtensionFrame>(work)) return;
            received.fetch_add(1);
        }
    });
    std::uint64_t offered = 0;
    for (auto _ : state) {
        // Untimed: wait until the thread is back in its wait, so that every update is taken.
        while (!lamp.queues.frames.accepting()) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        lamp.update();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++offered;
    }
    (void)lamp.queues.events.try_send(plugin::extension::runtime::StopMessage{});
    script.join();
    state.counters["taken"] = static_cast<double>(received.load()) / static_cast<double>(offered);
    state.counters["vs_goal"] = benchmark::Counter(kGoalSeconds * static_cast<double>(offered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtensionFrameHandedToWaitingThread)->UseManualTime();

void BM_ExtensionFramesToASlowScript(benchmark::State& state) {
    for (auto _ : state) {
        Lamp lamp;
        std::atomic<std::uint64_t> received{0};
        std::atomic<bool> offering{true};
        std::atomic<std::uint64_t> after_stop{0};
        std::thread script([&] {
            for (;;) {
                auto work = lamp.queues.receiver.wait();
                if (!std::holds_alternative<ExtensionFrame>(work)) return;
                if (!offering.load()) after_stop.fetch_add(1);
                received.fetch_add(1);
                std::this_thread::sleep_for(5ms);  // a slow on_device_frame
            }
        });
        // A frame every millisecond (faster than a runner's 60 per second) for one second.
        std::vector<double> updates;
        for (int i = 0; i < 1000; ++i) {
            const auto start = std::chrono::steady_clock::now();
            lamp.update();
            updates.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_until(start + 1ms);
        }
        const std::uint64_t offered = updates.size();
        std::sort(updates.begin(), updates.end());
        offering.store(false);
        std::this_thread::sleep_for(20ms);  // a queued backlog would show up now
        (void)lamp.queues.events.try_send(plugin::extension::runtime::StopMessage{});
        script.join();
        state.counters["offered"] = static_cast<double>(offered);
        state.counters["delivered"] = static_cast<double>(received.load());
        state.counters["after_stop"] = static_cast<double>(after_stop.load());
        state.counters["p50_update_us"] = updates[updates.size() / 2] * 1e6;
        state.counters["p99_update_us"] = updates[updates.size() * 99 / 100] * 1e6;
        state.counters["max_update_us"] = updates.back() * 1e6;
    }
}
BENCHMARK(BM_ExtensionFramesToASlowScript)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
