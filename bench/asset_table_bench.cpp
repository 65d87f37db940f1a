// The embedded asset table of the full shell: decoding its biggest script as `get` does it (4096-byte
// buffers, a fresh decoder per call) against one Brotli call into a buffer of the final size; and
// resolving a route of the page (three misses, then index.html) against one bare lookup.
#include <brotli/decode.h>
#include <benchmark/benchmark.h>

#include <string>

#include "shell/context/asset_table.hpp"

namespace {

using velkora::shell::AssetEntry;
using velkora::shell::embedded_asset_table;

const AssetEntry& biggest_script() {
    const AssetEntry* biggest = nullptr;
    for (const AssetEntry& entry : embedded_asset_table().entries())
        if (entry.path.ends_with(".js") && (!biggest || entry.stored.size() > biggest->stored.size())) biggest = &entry;
    return *biggest;
}

void BM_AssetGetBiggestScript(benchmark::State& state) {
    const AssetEntry& script = biggest_script();
    std::size_t size = 0;
    for (auto _ : state) {
        auto content = embedded_asset_table().get(script.path);
        size = (*content)->size();
        benchmark::DoNotOptimize((*content)->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(std::string(script.path));
}
BENCHMARK(BM_AssetGetBiggestScript);

void BM_BrotliOneShotBiggestScript(benchmark::State& state) {
    const AssetEntry& script = biggest_script();
    const std::size_t size = (*embedded_asset_table().get(script.path))->size();
    std::string out(size, '\0');
    for (auto _ : state) {
        std::size_t decoded = out.size();
        BrotliDecoderDecompress(script.stored.size(), script.stored.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BrotliOneShotBiggestScript);

void BM_ServeRouteOfThePage(benchmark::State& state) {
    for (auto _ : state) {
        auto served = velkora::shell::serve_asset(embedded_asset_table(), "/devices/123");
        benchmark::DoNotOptimize(served->body.data());
    }
}
BENCHMARK(BM_ServeRouteOfThePage);

void BM_AssetLookupMiss(benchmark::State& state) {
    const auto& map = embedded_asset_table().asset_map();
    for (auto _ : state) benchmark::DoNotOptimize(map.find("/devices/123"));
}
BENCHMARK(BM_AssetLookupMiss);

}  // namespace
