// The compact writer against nlohmann's dump on the hottest event: one "device-led-update" with
// 1,000 colours, as the broadcaster serialises it 60 times a second per device.
#include <benchmark/benchmark.h>

#include "json/writer.hpp"

namespace {

// Both benchmarks build the same event tree before their timed loop, so they measure only turning
// it into text, and report throughput as bytes per second.
velkora::json::Value led_update_event(int leds) {
    velkora::json::Value colors = velkora::json::Value::array();
    // The channels step by 1, 7 and 13 and wrap at 256, so numbers of one to three digits mix: i =
    // 300 gives 44, 52, 60.
    for (int i = 0; i < leds; ++i)
        colors.push_back({{"r", i % 256}, {"g", (i * 7) % 256}, {"b", (i * 13) % 256}});
    return {{"jsonrpc", "2.0"},
            {"method", "event"},
            {"params", {{"event", "device-led-update"}, {"data", {{"port", "hid:vid=1a86:pid=fe07"}, {"colors", colors}}}}}};
}

void BM_CompactWriter(benchmark::State& state) {
    const auto event = led_update_event(1000);
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the capacity in practice, so later passes can reuse the first one's
        // buffer.
        out.clear();
        velkora::json::write_compact_into(out, event);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CompactWriter);

void BM_NlohmannDump(benchmark::State& state) {
    const auto event = led_update_event(1000);
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = event.dump();
        // The string dies with each pass, so its length is kept for the byte count after the loop.
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
