/*
 * Turns captured audio into 256 band levels and one amplitude per call. audio_capture makes sure
 * the device is being captured, lets the old bands decay, windows the new samples and passes them
 * to magnitude_spectrum; the resulting bins are weighted, compressed and peak-held in the bands,
 * then smoothed across blocks and over time. Everything that carries over between calls sits in
 * EffectAudioState, so each call builds on the one before. The FFT plan is kept per thread and the
 * window table is shared.
 */
#include "plugin/effect/audio_bands.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <kiss_fftr.h>

#include "logging/log.hpp"
#include "resource/effect_services.hpp"

namespace velkora::plugin::effect {

namespace {

constexpr std::string_view kSpectrumTarget = "core_lib::plugin::effect::runtime";
constexpr float kMinFrequency = 20.0f;
constexpr float kMaxFrequency = 20000.0f;
constexpr std::uint32_t kDefaultRate = 44100;

struct FftFree {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};

// kissfft keeps scratch space in its plan, so each thread has its own.
kiss_fftr_cfg thread_plan() {
    thread_local std::unique_ptr<kiss_fftr_state, FftFree> plan(kiss_fftr_alloc(kSpectrumSamples, 0, nullptr, nullptr));
    return plan.get();
}

// Built once, on first use. Dividing by the sample count rather than count - 1 gives the periodic
// form: w[0] is 0 and w[512] is 1.
const std::array<float, kSpectrumSamples>& hann_window() {
    static const auto window = [] {
        std::array<float, kSpectrumSamples> w{};
        for (std::size_t i = 0; i < kSpectrumSamples; ++i)
            w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                            static_cast<double>(kSpectrumSamples))));
        return w;
    }();
    return window;
}

// Step 8 of the spectrum: the bands in blocks of `width`.
void smooth_blocks(std::array<float, kSpectrumBands>& bands, std::size_t width) {
    // Both edge sums are taken before either is written, since the two ranges overlap once width
    // exceeds 128. At width 256 each covers all bands and both writes store the same mean.
    const std::size_t n = std::min(kSpectrumBands, width);
    const float divisor = static_cast<float>(width);
    float head = 0.0f;
    float tail = 0.0f;
    for (std::size_t i = 0; i < n; ++i) head += bands[i];
    for (std::size_t i = kSpectrumBands - n; i < kSpectrumBands; ++i) tail += bands[i];
    for (std::size_t i = 0; i < n; ++i) bands[i] = head / divisor;
    for (std::size_t i = kSpectrumBands - n; i < kSpectrumBands; ++i) bands[i] = tail / divisor;
    // The strict comparison leaves a block that ends exactly at 256 to the tail mean above: with
    // width 4 the last start is 248, and bands 252 to 255 keep the tail value.
    for (std::size_t start = 0; start + width < kSpectrumBands; start += width) {
        float sum = 0.0f;
        for (std::size_t i = start; i < start + width; ++i) sum += bands[i];
        for (std::size_t i = start; i < start + width; ++i) bands[i] = sum / divisor;
    }
}

}  // namespace

// Weights, gain, decay, smoothing and the attached device survive a reset.
void EffectAudioState::reset_levels() {
    bands.fill(0.0f);
    smoothed.fill(0.0f);
    samples.fill(0.0f);
}

std::shared_ptr<EffectAudioState> spectrum_state_new() {
    auto state = std::make_shared<EffectAudioState>();
    for (std::size_t i = 0; i < kSpectrumBands; ++i)
        state->weights[i] = 0.04f + 0.5f * static_cast<float>(i) / static_cast<float>(kSpectrumBands);
    return state;
}

std::optional<std::size_t> magnitude_spectrum(std::span<const float, kSpectrumSamples> samples, std::uint32_t rate,
                                              std::span<float, kSpectrumBins> out) {
    // One NaN or infinity would spread through the whole FFT, so the samples are refused before
    // out is written.
    for (float sample : samples)
        if (!std::isfinite(sample)) return std::nullopt;
    std::array<kiss_fft_cpx, kSpectrumBins> frequencies;
    kiss_fftr(thread_plan(), samples.data(), frequencies.data());
    const float resolution = static_cast<float>(rate) / static_cast<float>(kSpectrumSamples);
    const float upper = std::min(kMaxFrequency, static_cast<float>(rate) / 2.0f);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kSpectrumSamples));
    std::size_t count = 0;
    for (std::size_t i = 0; i < kSpectrumBins; ++i) {
        const float frequency = static_cast<float>(i) * resolution;
        if (frequency < kMinFrequency || frequency > upper) continue;
        const kiss_fft_cpx& f = frequencies[i];
        // Kept bins are packed from index 0, so an index here is not the FFT bin number. At 44,100
        // Hz bins are about 43.07 Hz apart: bin 0 is dropped, bins 1 to 464 are kept and the count
        // is 464.
        out[count++] = std::sqrt(f.r * f.r + f.i * f.i) * scale;
    }
    return count;
}

std::optional<float> audio_capture(EffectAudioState& state, std::string_view plugin_id, std::uint32_t device_index,
                                   std::size_t width) {
    const auto audio = resource::audio_service();
    if (!audio->has_capture(device_index)) {
        if (auto started = audio->start_capture(device_index); !started) {
            VLOG_ERROR(kSpectrumTarget, "failed to ensure audio capture",
                       {{"plugin", plugin_id}, {"device_index", device_index}, {"err", started.error()}});
            return std::nullopt;
        }
    }
    audio->read_samples(device_index, state.samples);
    const float keep = state.decay / 100.0f;
    // Decay comes before the new levels, so peaks compete with the lowered value, and bands still
    // fall when the spectrum is refused. A decay of 80 turns 0.5 into 0.4.
    for (float& band : state.bands) band *= keep;
    const auto& window = hann_window();
    for (std::size_t i = 0; i < kSpectrumSamples; ++i) state.samples[i] = state.samples[i] * state.gain * window[i];

    const std::uint32_t rate = audio->sample_rate(device_index).value_or(kDefaultRate);
    if (const auto bins = magnitude_spectrum(state.samples, rate, state.magnitudes)) {
        const std::size_t m = *bins;
        const float span = static_cast<float>(std::max<std::size_t>(m, 1));
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            // Stretches the m bins over the 256 bands: with m = 464, band 100 reads bin 181 and
            // band 255 reads bin 462.
            const auto k = static_cast<std::size_t>(static_cast<float>(i) * span * (1.0f / 256.0f));
            const float t = (k < m ? state.magnitudes[k] : 0.0f) * state.weights[i];
            // A t of 1 gives about 0.92; a t of 0.2 gives about -0.15, which the clamp raises to
            // 0. The test on t keeps log10 away from zero.
            float level = t > 0.0f ? 0.9f * t + 0.5f * std::log10(1.1f * t) : 0.0f;
            level = std::clamp(level, 0.0f, 1.0f);
            if (level > state.bands[i]) state.bands[i] = level;
        }
    }
    // Written back into the bands, so the block means are what decays on the next call.
    if (width > 1) smooth_blocks(state.bands, width);
    for (std::size_t i = 0; i < kSpectrumBands; ++i)
        state.smoothed[i] = (state.bands[i] - state.smoothed[i]) * state.smoothing + state.smoothed[i];
    float amplitude = 0.0f;
    // Takes one band per block, for example bands 0, 64, 128 and 192 at width 64. A width of 0
    // would never end this loop.
    for (std::size_t i = 0; i < kSpectrumBands; i += width) amplitude += state.smoothed[i];
    return amplitude;
}

}  // namespace velkora::plugin::effect
