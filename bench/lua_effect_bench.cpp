// Effect plugin hot paths: one tick of a Lua rainbow on 1,000 LEDs (against the same rainbow in
// C++ as the baseline), and the audio spectrum from a filled capture ring, alone and as a script
// calls it.

#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "plugin/effect/color_buffer.hpp"
#include "plugin/effect/lua_effect.hpp"
#include "plugin/effect/audio_bands.hpp"
#include "resource/effect_services.hpp"

namespace {

using namespace velkora;
using bench::allocation_count;
using bench::BenchPlugin;

constexpr std::size_t kLuaEffectLeds = 1000;

void BM_LuaRainbowTick(benchmark::State& state) {
    BenchPlugin plugin(bench::kLuaRainbow, {});
    auto effect = plugin.create();
    effect->resize(kLuaEffectLeds, 1);
    std::vector<std::uint8_t> frame(3 * kLuaEffectLeds);
    std::int64_t elapsed = 0;
    effect->tick(std::chrono::nanoseconds(elapsed), frame);  // warm up: the state's first call grows its stacks
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        elapsed += 16'666'667;
        effect->tick(std::chrono::nanoseconds(elapsed), frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["cpp_allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocation_count() - before), benchmark::Counter::kAvgIterations);
    state.counters["leds"] = kLuaEffectLeds;
}
BENCHMARK(BM_LuaRainbowTick)->Unit(benchmark::kMicrosecond);

// The baseline: the same rainbow written in C++.
void BM_NativeRainbowBaseline(benchmark::State& state) {
    std::vector<std::uint8_t> frame(3 * kLuaEffectLeds);
    float t = 0.0f;
    for (auto _ : state) {
        t += 1.0f / 60.0f;
        for (std::size_t i = 1; i <= kLuaEffectLeds; ++i) {
            const auto rgb = plugin::effect::hsv_to_rgb(t * 60.0f + static_cast<float>(i) * 360.0f / kLuaEffectLeds, 1.0f, 1.0f);
            frame[3 * (i - 1)] = rgb.r;
            frame[3 * (i - 1) + 1] = rgb.g;
            frame[3 * (i - 1) + 2] = rgb.b;
        }
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_NativeRainbowBaseline)->Unit(benchmark::kMicrosecond);

// A capture whose ring is full of music-like sound: a few tones and a little noise.
class FilledRing final : public resource::AudioService {
public:
    FilledRing() : ring_(48000) {
        unsigned seed = 1;
        for (std::size_t i = 0; i < ring_.size(); ++i) {
            const double time = static_cast<double>(i) / 48000.0;
            seed = seed * 1103515245u + 12345u;
            ring_[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 220 * time) +
                                          0.1 * std::sin(2 * std::numbers::pi * 1760 * time) +
                                          0.01 * (static_cast<double>(seed >> 16 & 0x7fff) / 32768.0 - 0.5));
        }
    }
    bool has_capture(std::uint32_t) override { return true; }
    std::expected<void, std::string> start_capture(std::uint32_t) override { return {}; }
    std::expected<void, std::string> attach_capture(std::uint32_t) override { return {}; }
    void detach_capture(std::uint32_t) override {}
    void read_samples(std::uint32_t, std::span<float> out) override {
        // The newest samples of a ring that moves on by one block per read.
        head_ = (head_ + 800) % ring_.size();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = ring_[(head_ + ring_.size() - out.size() + i) % ring_.size()];
    }
    std::optional<std::uint32_t> sample_rate(std::uint32_t) override { return 48000; }

private:
    std::vector<float> ring_;
    std::size_t head_ = 0;
};

void BM_SpectrumStep(benchmark::State& state) {
    resource::install_audio_service(std::make_shared<FilledRing>());
    auto spectrum = plugin::effect::spectrum_state_new();
    const auto width = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(plugin::effect::audio_capture(*spectrum, "bench", 0, width));
    resource::install_audio_service(nullptr);
}
BENCHMARK(BM_SpectrumStep)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// audio.capture as a script calls it, once per tick, result table included.
void BM_LuaAudioCapture(benchmark::State& state) {
    resource::install_audio_service(std::make_shared<FilledRing>());
    BenchPlugin plugin(R"(
        local amplitude = 0
        return { on_tick = function() amplitude = audio.capture(8).amplitude end })",
                       {"audio:capture"});
    auto effect = plugin.create();
    effect->set_params(nlohmann::json{{"__audio_device_index", 0}});
    std::vector<std::uint8_t> frame(3);
    for (auto _ : state) effect->tick(std::chrono::nanoseconds(0), frame);
    effect.reset();
    resource::install_audio_service(nullptr);
}
BENCHMARK(BM_LuaAudioCapture)->Unit(benchmark::kMicrosecond);

}  // namespace
