#pragma once
// The audio spectrum of effect plugins (`audio.capture`): the newest 1,024 samples of the attached
// capture, a Hann window, one FFT, 256 bands that hold their peak and fall by a fifth per call,
// block smoothing over the width the script asks for, and one amplitude.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace velkora::plugin::effect {

inline constexpr std::size_t kSpectrumBands = 256;
inline constexpr std::size_t kSpectrumSamples = 1024;
inline constexpr std::size_t kSpectrumBins = kSpectrumSamples / 2 + 1;

// One per effect instance with "audio:capture"; shared by the instance and its `audio.capture`.
struct EffectAudioState {
    std::mutex mutex;
    std::optional<std::uint32_t> attached;  // the audio device index that params selected
    std::array<float, kSpectrumBands> bands{};     // peak-held band levels
    std::array<float, kSpectrumBands> weights{};   // 0.04 + 0.5·i/256
    std::array<float, kSpectrumBands> smoothed{};  // what scripts receive as `bins`
    std::array<float, kSpectrumSamples> samples{};
    float gain = 100.0f;
    float decay = 80.0f;     // percent of the previous level kept per call
    float smoothing = 1.0f;  // factor of the step from `smoothed` towards `bands`
    std::array<float, kSpectrumBins> magnitudes{};  // the analyser's output, reused

    // Clears band levels, smoothed levels and samples (a new device was attached).
    void reset_levels();
};

std::shared_ptr<EffectAudioState> spectrum_state_new();

// The magnitude spectrum of the samples (each magnitude divided by √1024) at the sample rate,
// from 20 Hz up to 20,000 Hz or half the rate, whichever is lower, both ends included, in
// ascending frequency. The count of bins written, or none when a sample is not finite.
std::optional<std::size_t> magnitude_spectrum(std::span<const float, kSpectrumSamples> samples, std::uint32_t rate,
                                              std::span<float, kSpectrumBins> out);

// One spectrum step on the state (its mutex held by the caller) for the capture of the device
// index, with `width` already clamped to 1..256: the amplitude, or none when the capture cannot
// be started (logged).
std::optional<float> audio_capture(EffectAudioState& state, std::string_view plugin_id, std::uint32_t device_index,
                                   std::size_t width);

}  // namespace velkora::plugin::effect
