/*
 * Checks the audio analysis behind effects, from raw samples to smoothed bands, against a fake
 * audio source whose tones, rate and failures each test sets. The spectrum step is tested directly
 * for the bins it keeps and the samples it refuses. The capture step is then run on a spectrum
 * state that carries the band levels from one call to the next, which is why tests that compare
 * two captures begin each with a new state. Expected levels are computed from the tone or from a
 * reference capture.
 */
#include "plugin/effect/audio_bands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "effect_fixture.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::effect {
namespace {

using test::FakeAudio;
using test::InstalledFakes;

// This index comes back in the fake's "start 3" call and in the logged device_index.
constexpr std::uint32_t kDevice = 3;

// The number of bins kept follows from the rate, so silence is enough as input. The fallback 9999
// matches no expected count and so exposes a refused analysis.
std::size_t bins_at(std::uint32_t rate) {
    std::array<float, kSpectrumSamples> silence{};
    std::array<float, kSpectrumBins> out{};
    return magnitude_spectrum(silence, rate, out).value_or(9999);
}

TEST(MagnitudeSpectrum, KeepsTheBinsFrom20HzToTheUpperLimit) {
    // The upper limit is 20,000 Hz, or half the rate below 40 kHz.
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {44100, 464}, {48000, 426}, {96000, 213}, {40000, 512}, {32000, 512}, {22050, 512}, {8000, 510}, {0, 0},
    };
    for (auto [rate, bins] : cases) EXPECT_EQ(bins_at(rate), bins) << rate;

    std::array<float, kSpectrumSamples> samples{};
    std::array<float, kSpectrumBins> out{};
    // One bad sample would spread through the transform into the whole spectrum, so a single one
    // is enough to refuse it.
    samples[10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(magnitude_spectrum(samples, 44100, out));
    samples[10] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(magnitude_spectrum(samples, 44100, out));
}

// The level a band takes for a tone centred on its bin, with `t` the weighted magnitude.
float level_of(float t) { return 0.9f * t + 0.5f * std::log10(1.1f * t); }

TEST(AudioCapture, MapsATonesBinOntoItsBand) {
    InstalledFakes fakes;
    constexpr std::size_t kBand = 100;
    for (std::uint32_t rate : {44100u, 48000u, 32000u}) {
        const std::size_t m = bins_at(rate);
        // At 44100 Hz this gives 100 * 464 / 256 = 181.25, so bin 181 and a tone of about 7838 Hz.
        // The same formula puts bands 99 and 101 on bins 179 and 183, out of reach of the window's
        // spread to the adjacent bins, so the peak is unambiguous. Taking bin k as FFT bin k + 1
        // holds because these rates space the bins more than 20 Hz apart.
        const auto k = static_cast<std::size_t>(static_cast<float>(kBand) * static_cast<float>(m) / 256.0f);
        const double frequency = static_cast<double>(k + 1) * rate / 1024.0;  // bin k is the (k+1)-th FFT bin
        // A Hann-windowed tone of amplitude a on its bin has the magnitude a·1024/4·gain/32 = 800·a.
        auto state = spectrum_state_new();
        const float target = 0.8f;
        // Dividing by the band's weight makes the weighted magnitude 0.8 at each rate, for an
        // expected level of about 0.692.
        const double amplitude = target / (800.0 * state->weights[kBand]);
        fakes.audio->rate = rate;
        fakes.audio->tones = {{frequency, amplitude}};

        ASSERT_TRUE(audio_capture(*state, "fx", kDevice, 1)) << rate;
        const auto peak = std::max_element(state->smoothed.begin(), state->smoothed.end());
        EXPECT_EQ(peak - state->smoothed.begin(), static_cast<std::ptrdiff_t>(kBand)) << rate;
        EXPECT_NEAR(*peak, level_of(target), 2e-3) << rate;
        // With a width of 1 and no earlier levels to decay from, smoothing has nothing to change.
        EXPECT_EQ(state->smoothed, state->bands);
    }
}

TEST(AudioCapture, HoldsPeaksAndDecaysByAFifthPerCall) {
    InstalledFakes fakes;
    fakes.audio->tones = {{440, 0.01}, {3000, 0.02}, {9000, 0.01}};
    auto state = spectrum_state_new();
    ASSERT_TRUE(audio_capture(*state, "fx", kDevice, 1));
    const auto loud = state->smoothed;
    EXPECT_GT(*std::max_element(loud.begin(), loud.end()), 0.0f);

    fakes.audio->tones.clear();
    ASSERT_TRUE(audio_capture(*state, "fx", kDevice, 1));
    // Silence lowers a band gradually: a level of 0.5 becomes 0.4 here and 0.32 after the next
    // call.
    for (std::size_t i = 0; i < kSpectrumBands; ++i) EXPECT_FLOAT_EQ(state->smoothed[i], loud[i] * 0.8f) << i;

    auto quiet = spectrum_state_new();
    // The logarithm of a zero magnitude is minus infinity, so a sum of exactly 0 shows that silent
    // bands are kept from going negative.
    for (int call = 0; call < 3; ++call) EXPECT_EQ(audio_capture(*quiet, "fx", kDevice, 1), 0.0f);

    // Non-finite samples leave the analysis out: the bands only decay.
    fakes.audio->tones = {{440, std::numeric_limits<double>::infinity()}};
    // The call still succeeds, and the levels drop by the same factor a second time.
    ASSERT_TRUE(audio_capture(*state, "fx", kDevice, 1));
    for (std::size_t i = 0; i < kSpectrumBands; ++i) EXPECT_FLOAT_EQ(state->smoothed[i], loud[i] * 0.8f * 0.8f) << i;
}

TEST(AudioCapture, SmoothsInBlocksOfTheWidth) {
    InstalledFakes fakes;
    fakes.audio->tones = {{440, 0.01}, {1200, 0.015}, {3000, 0.02}, {7000, 0.01}, {12000, 0.02}};
    auto plain = spectrum_state_new();
    const auto total = audio_capture(*plain, "fx", kDevice, 1);
    ASSERT_TRUE(total);
    EXPECT_NEAR(*total, std::accumulate(plain->smoothed.begin(), plain->smoothed.end(), 0.0f), 1e-4);

    // Each width must divide the number of bands, or the last block would run past the end of the
    // array.
    for (std::size_t width : {4u, 16u, 256u}) {
        auto blocked = spectrum_state_new();
        const auto amplitude = audio_capture(*blocked, "fx", kDevice, width);
        ASSERT_TRUE(amplitude);
        float sum_of_blocks = 0.0f;
        for (std::size_t start = 0; start < kSpectrumBands; start += width) {
            const float mean = std::accumulate(plain->bands.begin() + start, plain->bands.begin() + start + width, 0.0f) /
                               static_cast<float>(width);
            for (std::size_t i = start; i < start + width; ++i) EXPECT_NEAR(blocked->smoothed[i], mean, 1e-5) << width;
            // A block adds its mean to the amplitude once, not once per band, so wider blocks give
            // a smaller total.
            sum_of_blocks += blocked->smoothed[start];
        }
        EXPECT_FLOAT_EQ(*amplitude, sum_of_blocks) << width;
    }
}

TEST(AudioCapture, StartsAMissingCaptureAndReportsWhenItCannot) {
    velkora::test::LogCapture logs;
    InstalledFakes fakes;
    fakes.audio->running = false;
    auto state = spectrum_state_new();
    ASSERT_TRUE(audio_capture(*state, "fx", kDevice, 1));
    EXPECT_EQ(fakes.audio->calls, std::vector<std::string>{"start 3"});

    // Set back to false so that the next call has to start the capture again, this time meeting
    // the error.
    fakes.audio->running = false;
    fakes.audio->start_error = "no sound server";
    // A recognisable level: had the failed call still decayed the bands, 0.5 would have become
    // 0.4.
    state->bands.fill(0.5f);
    EXPECT_FALSE(audio_capture(*state, "fx", kDevice, 1));
    EXPECT_EQ(state->bands[0], 0.5f);  // nothing changed
    const auto errors = logs.with_message("failed to ensure audio capture");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["plugin"], "fx");
    EXPECT_EQ(errors[0]["device_index"], 3);
    EXPECT_EQ(errors[0]["err"], "no sound server");
}

TEST(AudioCapture, UsesTheDefaultRateWithoutOne) {
    InstalledFakes fakes;
    fakes.audio->tones = {{3000, 0.02}};
    auto at_44100 = spectrum_state_new();
    ASSERT_TRUE(audio_capture(*at_44100, "fx", kDevice, 1));
    // With no rate reported, the analysis must fall back to the one used by the first capture; the
    // tone is the same, so the bands must match exactly.
    fakes.audio->rate.reset();
    auto unknown = spectrum_state_new();
    ASSERT_TRUE(audio_capture(*unknown, "fx", kDevice, 1));
    EXPECT_EQ(unknown->smoothed, at_44100->smoothed);
}

}  // namespace
}  // namespace velkora::plugin::effect
