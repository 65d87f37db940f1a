// The capture manager on a real PulseAudio server of the test's own.

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resource/audio/audio_capture_manager.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"

namespace velkora::resource::audio {
namespace {

// Plays tones of known frequency into the sinks of a private PulseAudio server and checks what the
// capture manager hears. The frequency found tells which sink a capture is bound to, so following
// a new default or picking an output by index shows up as a change of tone. wait_for_tone ties the
// helpers together: it polls the manager, uses rms to reject windows not yet filled with sound,
// then asks dominant_frequency. The tests that need the server skip when it cannot start; the last
// one works without any.
constexpr std::uint64_t kDefaultOutput = kDefaultAudioOutput;
// At 48000 Hz this is about 85 ms of sound and separates frequencies about 11.7 Hz apart, finer
// than the 25 Hz search step.
constexpr std::size_t kWindow = 4096;

// The frequency (in steps of 25 Hz from 100 to 5000 Hz) with the most energy.
double dominant_frequency(const std::vector<float>& samples, double rate) {
    double best = 0.0;
    // Below any possible power, so the first candidate is taken even for silence: an all-zero or
    // empty input gives 100 Hz.
    double best_power = -1.0;
    // Multiples of 25 are exact in a double, so callers may compare the result with 1000.0 or
    // 2500.0 using ==.
    for (double hz = 100.0; hz <= 5000.0; hz += 25.0) {
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < samples.size(); ++i)
            sum += static_cast<double>(samples[i]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * i / rate);
        if (std::norm(sum) > best_power) {
            best_power = std::norm(sum);
            best = hz;
        }
    }
    return best;
}

// n must not be 0, since the mean divides by it.
double rms(const float* samples, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(n));
}

// Waits (at most 30 s) until the newest window of the capture is filled with sound whose
// strongest frequency is `hz`; the frequency last seen.
double wait_for_tone(const AudioCaptureManager& manager, std::uint64_t index, double hz) {
    // Starts as silence, so the loudness check below cannot pass before real samples have been
    // read.
    std::vector<float> window(kWindow);
    double seen = 0.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        manager.read_samples(index, window);
        // The first and last 512 samples must both be loud. A window that the tone has only partly
        // reached is skipped and read again 50 ms later.
        if (rms(window.data(), 512) > 0.1 && rms(window.data() + kWindow - 512, 512) > 0.1) {
            // The rate comes from the capture itself, so callers attach or start one for this
            // index before waiting.
            seen = dominant_frequency(window, *manager.sample_rate(index));
            if (seen == hz) return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // 0.0 here means that no window was ever loud enough; another value is the wrong tone that was
    // heard.
    return seen;
}

TEST(PulseCapture, ListsTheSinksAsOutputsAndHearsAToneOnTheDefaultOutput) {
    testing::PrivatePulseServer server({"velkora_a", "velkora_b"});
    if (!server.ready()) GTEST_SKIP() << "pulseaudio could not be started";
    // Set before the manager attaches, so that the default output resolves to velkora_a.
    ASSERT_EQ(server.pactl({"set-default-sink", "velkora_a"}), 0);
    auto connection = platform::connect_pulse_audio();
    ASSERT_FALSE(connection.connect_error) << *connection.connect_error;
    AudioCaptureManager manager(connection.backend);

    // Monitors are no inputs; the sinks are outputs 0 and 1.
    const std::vector<AudioDeviceInfo> expected = {
        {4294967295u, "Default Output", AudioDeviceKind::Output, std::nullopt},
        {0, "velkora_a", AudioDeviceKind::Output, std::nullopt},
        {1, "velkora_b", AudioDeviceKind::Output, std::nullopt},
    };
    EXPECT_EQ(manager.list_devices(), expected);

    // The streamed call runs only when the assertion fails, so a passing run attaches once.
    ASSERT_TRUE(manager.attach_capture(kDefaultOutput)) << manager.attach_capture(kDefaultOutput).error();
    EXPECT_EQ(manager.sample_rate(kDefaultOutput), 48000u);
    auto tone = server.play_tone("velkora_a", 1000.0);
    EXPECT_EQ(wait_for_tone(manager, kDefaultOutput, 1000.0), 1000.0);

    // An output of its own, by index.
    ASSERT_TRUE(manager.start_capture(1));
    auto other = server.play_tone("velkora_b", 2500.0);
    // The 1000 Hz tone was started on the default sink, so hearing 2500 Hz shows that output 1 is
    // bound to velkora_b.
    EXPECT_EQ(wait_for_tone(manager, 1, 2500.0), 2500.0);
}

TEST(PulseCapture, ChangingTheDefaultSinkRebuildsTheCaptureAndKeepsItsUsers) {
    testing::PrivatePulseServer server({"velkora_a", "velkora_b"});
    if (!server.ready()) GTEST_SKIP() << "pulseaudio could not be started";
    ASSERT_EQ(server.pactl({"set-default-sink", "velkora_a"}), 0);
    AudioCaptureManager manager(platform::connect_pulse_audio().backend);
    ASSERT_TRUE(manager.attach_capture(kDefaultOutput));
    // The second attach makes a second user, which the two detaches at the end account for.
    ASSERT_TRUE(manager.attach_capture(kDefaultOutput));
    auto tone_a = server.play_tone("velkora_a", 1000.0);
    auto tone_b = server.play_tone("velkora_b", 2500.0);
    EXPECT_EQ(wait_for_tone(manager, kDefaultOutput, 1000.0), 1000.0);
    // The server moves what plays on the old default to the new one, this tone with it: it ends
    // first, so that the new default carries its own tone only.
    tone_a.stop();

    // The server tells of the new default; the next frame's check asks for a rebuild.
    ASSERT_EQ(server.pactl({"set-default-sink", "velkora_b"}), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manager.has_capture(kDefaultOutput) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(manager.has_capture(kDefaultOutput));
    // Starting again must not add a user: the two attaches above are undone by exactly two
    // detaches below.
    ASSERT_TRUE(manager.start_capture(kDefaultOutput));
    EXPECT_TRUE(manager.has_capture(kDefaultOutput));
    EXPECT_EQ(wait_for_tone(manager, kDefaultOutput, 2500.0), 2500.0);

    manager.detach_capture(kDefaultOutput);
    EXPECT_TRUE(manager.has_capture(kDefaultOutput));
    manager.detach_capture(kDefaultOutput);
    EXPECT_FALSE(manager.has_capture(kDefaultOutput));
}

TEST(PulseCapture, ALostDeviceIsLoggedAndReadsKeepTheLastSound) {
    // Created before the server and the manager, so that it is in place for whatever they log.
    test::LogCapture logs;
    testing::PrivatePulseServer server({"velkora_a"});
    if (!server.ready()) GTEST_SKIP() << "pulseaudio could not be started";
    AudioCaptureManager manager(platform::connect_pulse_audio().backend);
    ASSERT_TRUE(manager.attach_capture(0));
    auto tone = server.play_tone("velkora_a", 1000.0);
    ASSERT_EQ(wait_for_tone(manager, 0, 1000.0), 1000.0);

    ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logs.with_message("audio stream error").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto errors = logs.with_message("audio stream error");
    // Exactly one record: the loss is reported once, not over and over while the device stays
    // away.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_FALSE(errors[0]["err"].get<std::string>().empty());
    EXPECT_TRUE(manager.has_capture(0));
    std::vector<float> last(kWindow);
    manager.read_samples(0, last);
    // Silence would give 100.0 here, so 1000.0 proves that the old samples are still served.
    EXPECT_EQ(dominant_frequency(last, 48000.0), 1000.0);
}

TEST(PulseCapture, WithoutASoundServerThereIsNothingToCapture) {
    test::TempDir empty;
    // All three variables point into an empty directory, so that a server running for the current
    // user is not found.
    testing::ScopedEnv runtime("PULSE_RUNTIME_PATH", empty.path().string());
    testing::ScopedEnv server("PULSE_SERVER", "unix:" + (empty.path() / "native").string());
    testing::ScopedEnv cookie("PULSE_COOKIE", (empty.path() / "cookie").string());
    auto connection = platform::connect_pulse_audio();
    EXPECT_TRUE(connection.connect_error);
    // The back-end must be usable even after a failed connection; it then answers with errors of
    // its own.
    AudioCaptureManager manager(connection.backend);
    EXPECT_EQ(manager.list_devices().size(), 1u);
    EXPECT_EQ(manager.start_capture(kDefaultOutput).error(), "No default output device available");
    EXPECT_EQ(manager.start_capture(0).error(), "Invalid audio device index: 0");
    EXPECT_FALSE(manager.has_capture(kDefaultOutput));
}

}  // namespace
}  // namespace velkora::resource::audio
