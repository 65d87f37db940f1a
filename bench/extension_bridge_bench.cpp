// One event's trip through the extension bridge when no extension listens: a "device-led-update"
// of 1,000 colours, as every device sends it 60 times a second. The bridge turns it away by the
// name at the text's tail; the full parse it replaced reads the whole text into a tree first.
// Both paths run in the same benchmark, so "ratio" (full parse over bridge) compares like with
// like; "allocs" counts the allocations of one trip through the bridge (0 is the goal).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_support.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "runtime/extension_bridge.hpp"
#include "server/event_broadcaster.hpp"

namespace {

using velkora::runtime::ExtensionEventTarget;

ExtensionEventTarget no_listener() {
    return ExtensionEventTarget{
        [](std::string_view event) { return velkora::plugin::extension::runtime::is_extension_event(event); },
        [](std::string_view, const nlohmann::json&) {},
    };
}

std::string led_update_text() {
    std::vector<velkora::api::Color> colors;
    for (int i = 0; i < 1000; ++i)
        colors.push_back({static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i * 7 % 256),
                          static_cast<std::uint8_t>(i * 13 % 256)});
    return velkora::server::device_led_update_text("hid:vid=1a86:pid=fe07", colors);
}

void BM_ExtensionBridgeLedUpdate(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const std::string text = led_update_text();
    const auto target = no_listener();
    clock::duration bridge{}, full_parse{};
    std::uint64_t bridge_allocs = 0, trips = 0;
    for (auto _ : state) {
        const auto a0 = velkora::bench::thread_allocation_count();
        const auto t0 = clock::now();
        auto turned_away = velkora::runtime::bridge_event(text, target);
        const auto t1 = clock::now();
        const auto a1 = velkora::bench::thread_allocation_count();
        benchmark::DoNotOptimize(turned_away);
        auto parsed = velkora::runtime::parse_event_envelope(text, target.is_extension_event);
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(parsed);
        bridge += t1 - t0;
        full_parse += t2 - t1;
        bridge_allocs += a1 - a0;
        ++trips;
    }
    const auto ns = [](clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
    state.counters["bridge_ns"] = ns(bridge) / static_cast<double>(trips);
    state.counters["full_parse_ns"] = ns(full_parse) / static_cast<double>(trips);
    state.counters["ratio"] = ns(full_parse) / std::max(ns(bridge), 1.0);
    state.counters["allocs"] = static_cast<double>(bridge_allocs) / static_cast<double>(trips);
}
BENCHMARK(BM_ExtensionBridgeLedUpdate);

}  // namespace
