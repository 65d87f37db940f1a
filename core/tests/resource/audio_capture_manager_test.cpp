/*
 * Drives the audio capture manager with a fake backend, so devices, formats, failures and samples
 * are all set by the test. A typical test fills the backend, builds the manager on it, starts or
 * attaches a capture by index, delivers samples to the backend's last stream and reads them back
 * as mono through the manager. Attach and detach count users, while start adds none, and several
 * tests depend on that difference. The backend is shared with the manager and can be changed while
 * the manager is running.
 */
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resource/audio/audio_capture_manager.hpp"
#include "resource/fake_audio_backend.hpp"
#include "support/log_capture.hpp"

namespace velkora::resource::audio {
namespace {

using platform::AudioEndpointNames;
using platform::AudioSampleFormat;
using platform::AudioStreamFormat;
using test::FakeAudioBackend;

// A virtual index: it stands for whichever output is the default at the moment, not for a fixed
// endpoint.
constexpr std::uint64_t kDefault = kDefaultAudioOutput;

// Two inputs and three outputs, every one at 44.1 kHz stereo float, "spk-a" the default output.
std::shared_ptr<FakeAudioBackend> two_in_three_out() {
    // The manager numbers inputs first and outputs after them, so here 0 and 1 are the microphones
    // and 2, 3 and 4 are spk-a, spk-b and spk-c. The indices in the tests below rely on this.
    auto backend = std::make_shared<FakeAudioBackend>();
    backend->inputs = {"mic-a", "mic-b"};
    backend->outputs = {"spk-a", "spk-b", "spk-c"};
    for (const char* id : {"mic-a", "mic-b", "spk-a", "spk-b", "spk-c"})
        backend->formats[id] = AudioStreamFormat{44100, 2, AudioSampleFormat::F32};
    backend->default_output = "spk-a";
    return backend;
}

// The buffer starts at -7, a value the tests never deliver, so a slot the manager failed to write
// would show up.
std::vector<float> read(const AudioCaptureManager& manager, std::uint64_t index, std::size_t n) {
    std::vector<float> out(n, -7.0f);
    manager.read_samples(index, out);
    return out;
}

TEST(AudioDevices, ListDefaultOutputFirstThenOutputsThenInputsWithFallbackNames) {
    auto backend = two_in_three_out();
    backend->names_of["spk-a"] = AudioEndpointNames{"Speakers", "Speakers (Built-in)", "Built-in Audio"};
    backend->names_of["spk-b"] = AudioEndpointNames{std::nullopt, "HDMI Output", std::nullopt};
    backend->names_of["mic-a"] = AudioEndpointNames{"Microphone", std::nullopt, "USB Headset"};
    AudioCaptureManager manager(backend);

    // Outputs are listed before inputs although their indices are higher. A missing first name
    // falls back to the second, as for spk-b, and then to a numbered name. That number is the
    // position within the device's own kind: spk-c has index 4 but is output 2, and mic-b is input
    // 1.
    const std::vector<AudioDeviceInfo> expected = {
        {4294967295u, "Default Output", AudioDeviceKind::Output, std::nullopt},
        {2, "Speakers", AudioDeviceKind::Output, "Built-in Audio"},
        {3, "HDMI Output", AudioDeviceKind::Output, std::nullopt},
        {4, "Output Device 2", AudioDeviceKind::Output, std::nullopt},
        {0, "Microphone", AudioDeviceKind::Input, "USB Headset"},
        {1, "Input Device 1", AudioDeviceKind::Input, std::nullopt},
    };
    EXPECT_EQ(manager.list_devices(), expected);

    EXPECT_EQ(json::to_value(expected[1]),
              (nlohmann::json{{"index", 2}, {"name", "Speakers"}, {"kind", "Output"}, {"description", "Built-in Audio"}}));
    // A missing description is left out of the JSON instead of being written as null.
    EXPECT_EQ(json::to_value(expected[0]),
              (nlohmann::json{{"index", 4294967295u}, {"name", "Default Output"}, {"kind", "Output"}}));

    // Names are read afresh; the endpoint list is not.
    backend->names_of["spk-c"] = AudioEndpointNames{"Headphones", std::nullopt, std::nullopt};
    // Added after the manager was built, so it must not appear: the list stays at six, the default
    // entry plus three outputs and two inputs.
    backend->outputs.push_back("spk-d");
    auto again = manager.list_devices();
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[3].name, "Headphones");
}

TEST(AudioDevices, AMachineWithoutEndpointsListsOnlyTheDefaultOutput) {
    AudioCaptureManager manager(std::make_shared<FakeAudioBackend>());
    const std::vector<AudioDeviceInfo> expected = {{4294967295u, "Default Output", AudioDeviceKind::Output, std::nullopt}};
    EXPECT_EQ(manager.list_devices(), expected);
    // The default entry is listed even when no output stands behind it, so the failure shows up
    // only when a capture is started.
    EXPECT_EQ(manager.start_capture(kDefault).error(), "No default output device available");
}

TEST(AudioCapture, RecordsInputsDirectlyAndOutputsThroughLoopback) {
    auto backend = two_in_three_out();
    AudioCaptureManager manager(backend);
    // Index 3 is left out on purpose, so the checks after the loop have a valid device without a
    // capture.
    const std::pair<std::uint64_t, std::string> cases[] = {{0, "mic-a"}, {1, "mic-b"}, {2, "spk-a"},
                                                           {4, "spk-c"}, {kDefault, "spk-a"}};
    for (const auto& [index, endpoint] : cases) {
        ASSERT_TRUE(manager.start_capture(index)) << index;
        auto stream = backend->last_stream();
        EXPECT_EQ(stream->endpoint, endpoint) << index;
        // Inputs are opened in the capture direction. Outputs, including the default one, are
        // opened in the render direction, since their playback is what gets recorded.
        EXPECT_EQ(stream->flow, index < 2 ? platform::AudioFlow::capture : platform::AudioFlow::render) << index;
        EXPECT_TRUE(stream->playing) << index;
        EXPECT_TRUE(manager.has_capture(index)) << index;
        EXPECT_EQ(manager.sample_rate(index), 44100u) << index;
    }
    EXPECT_FALSE(manager.has_capture(3));
    EXPECT_EQ(manager.sample_rate(3), std::nullopt);
}

TEST(AudioCapture, StartFailuresNameTheirCauseAndLeaveNothingBehind) {
    // Each case starts from a fresh backend, and setup breaks one thing in it before the manager
    // is built. An empty setup means the index alone causes the failure.
    struct Case {
        std::uint64_t index;
        std::function<void(FakeAudioBackend&)> setup;
        std::string error;
    };
    // With five endpoints, 5 is the first index out of range, and 4294967294 lies one below the
    // default output's index and must not be taken for it. The build failures are worded
    // differently for inputs and for loopback, so both are covered.
    const Case cases[] = {
        {5, {}, "Invalid audio device index: 5"},
        {4294967294u, {}, "Invalid audio device index: 4294967294"},
        {kDefault, [](FakeAudioBackend& b) { b.default_output.reset(); }, "No default output device available"},
        {0, [](FakeAudioBackend& b) { b.formats.erase("mic-a"); }, "No default input config: no format for mic-a"},
        {3, [](FakeAudioBackend& b) { b.formats.erase("spk-b"); }, "No default output config: no format for spk-b"},
        {2, [](FakeAudioBackend& b) { b.formats["spk-a"].sample_format = AudioSampleFormat::I32; },
         "Unsupported sample format: I32"},
        {1, [](FakeAudioBackend& b) { b.formats["mic-b"].sample_format = AudioSampleFormat::DsdU16; },
         "Unsupported sample format: DsdU16"},
        {0, [](FakeAudioBackend& b) { b.fail_build = "device busy"; }, "Failed to build input stream: device busy"},
        {kDefault, [](FakeAudioBackend& b) { b.fail_build = "gone"; }, "Failed to build loopback stream: gone"},
        {4, [](FakeAudioBackend& b) { b.fail_play = "not allowed"; }, "Failed to play stream: not allowed"},
    };
    for (const Case& c : cases) {
        auto backend = two_in_three_out();
        if (c.setup) c.setup(*backend);
        AudioCaptureManager manager(backend);
        auto started = manager.start_capture(c.index);
        ASSERT_FALSE(started) << c.error;
        EXPECT_EQ(started.error(), c.error);
        // Attaching meets the same failure as starting and passes the same text on.
        EXPECT_EQ(manager.attach_capture(c.index).error(), c.error);
        EXPECT_FALSE(manager.has_capture(c.index)) << c.error;
        // Matters most when playing fails, because by then a stream has been built and has to be
        // released. For failures before that point there may be no stream to look at.
        for (const auto& stream : backend->streams()) EXPECT_TRUE(stream->destroyed) << c.error;
    }
}

TEST(AudioCapture, MixesEachFrameToOneMonoSample) {
    // mix_to_mono takes untyped bytes, so these helpers copy the samples' memory as it is, in the
    // machine's own byte order.
    auto i16 = [](std::vector<std::int16_t> v) {
        std::vector<std::byte> b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto u16 = [](std::vector<std::uint16_t> v) {
        std::vector<std::byte> b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto f32 = [](std::vector<float> v) {
        std::vector<std::byte> b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    struct Case {
        std::vector<std::byte> bytes;
        AudioSampleFormat format;
        std::uint16_t channels;
        std::vector<float> mono;
    };
    // I16 samples are divided by 32768, and U16 samples are first shifted down by 32768, so 0
    // becomes -1. The channels of a frame are then averaged: -32768 and 16384 become -1 and 0.5,
    // which gives -0.25. A format that is not supported gives an empty result.
    const Case cases[] = {
        {i16({16384, -16384}), AudioSampleFormat::I16, 2, {0.0f}},
        {i16({32767, 32767}), AudioSampleFormat::I16, 2, {32767.0f / 32768.0f}},
        {i16({-32768, 16384, 0, 0}), AudioSampleFormat::I16, 2, {-0.25f, 0.0f}},
        {u16({32768, 32768}), AudioSampleFormat::U16, 2, {0.0f}},
        {u16({0, 0}), AudioSampleFormat::U16, 2, {-1.0f}},
        {f32({0.5f, 0.25f, -1.0f, 0.0f}), AudioSampleFormat::F32, 2, {0.375f, -0.5f}},
        {f32({0.3f, 0.6f, 0.9f}), AudioSampleFormat::F32, 3, {0.6f}},
        {f32({0.25f, -0.25f}), AudioSampleFormat::F32, 1, {0.25f, -0.25f}},
        {f32({0.5f, 0.5f, 0.75f}), AudioSampleFormat::F32, 2, {0.5f}},  // a partial frame is left out
        {f32({0.5f, 0.5f}), AudioSampleFormat::I32, 2, {}},
    };
    for (const Case& c : cases) {
        auto mono = mix_to_mono(c.bytes, c.format, c.channels);
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
        // same position.
        ASSERT_EQ(mono.size(), c.mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.mono[i]) << i;
    }
}

TEST(AudioCapture, RingHoldsATenthOfASecondAndAtLeast4096Samples) {
    // A tenth of the rate, rounded down, but at least 4096: 32000 gives 3200 and is raised, while
    // 40969 gives 4096 by the division itself.
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {44100, 4410}, {48000, 4800}, {192000, 19200}, {32000, 4096}, {40969, 4096}, {8000, 4096}};
    for (auto [rate, capacity] : cases) {
        EXPECT_EQ(ring_capacity(rate), capacity) << rate;
        EXPECT_EQ(AudioRingBuffer(ring_capacity(rate)).capacity(), capacity) << rate;
    }
}

TEST(AudioCapture, ReadsTheNewestSamplesOldestFirst) {
    auto backend = two_in_three_out();
    // One channel, so each delivered float becomes exactly one sample in the ring and no mixing
    // blurs the numbers.
    backend->formats["mic-a"] = AudioStreamFormat{44100, 1, AudioSampleFormat::F32};
    AudioCaptureManager manager(backend);
    ASSERT_TRUE(manager.start_capture(0));

    // Before anything arrived: the ring's zeros.
    EXPECT_EQ(read(manager, 0, 1024), std::vector<float>(1024, 0.0f));

    // Samples 1..5000 into a ring of 4410, in buffers of uneven size.
    std::vector<float> stream(5000);
    // Each sample's value is its position in the stream, so a value read back tells which sample
    // it was.
    std::iota(stream.begin(), stream.end(), 1.0f);
    auto capture = backend->last_stream();
    // Buffers of 777 do not divide 4410 evenly: the sixth one covers samples 3886 to 4662 and so
    // wraps around the end of the ring in the middle of a buffer. The last buffer is shorter, with
    // 338 samples.
    for (std::size_t at = 0; at < stream.size(); at += 777)
        FakeAudioBackend::deliver(*capture, std::vector<float>(stream.begin() + at,
                                                                stream.begin() + std::min<std::size_t>(at + 777, 5000)));
    std::vector<float> newest(1024);
    // The newest 1024 of 5000 samples start at 5000 - 1024 + 1 = 3977.
    std::iota(newest.begin(), newest.end(), 3977.0f);
    std::vector<float> out(1024);
    EXPECT_EQ(manager.read_samples(0, out), 1024u);
    EXPECT_EQ(out, newest);

    // More than the ring holds: the newest 4410, then silence rather than what the buffer held.
    std::vector<float> big(5000, -7.0f);
    // The return value is the length asked for, not the 4410 samples that were available.
    EXPECT_EQ(manager.read_samples(0, big), 5000u);
    // The oldest sample still held is 5000 - 4410 + 1 = 591, and 590 zeros fill the rest.
    EXPECT_EQ(big[0], 591.0f);
    EXPECT_EQ(big[4409], 5000.0f);
    EXPECT_EQ(std::vector<float>(big.begin() + 4410, big.end()), std::vector<float>(590, 0.0f));

    // An index without a capture: zeros and 0.
    std::vector<float> none(16, -7.0f);
    EXPECT_EQ(manager.read_samples(1, none), 0u);
    EXPECT_EQ(none, std::vector<float>(16, 0.0f));
}

TEST(AudioCapture, CountsUsersAndStopsWithTheLastOne) {
    auto backend = two_in_three_out();
    AudioCaptureManager manager(backend);

    manager.detach_capture(2);  // nothing there: nothing happens
    ASSERT_TRUE(manager.attach_capture(2));
    ASSERT_TRUE(manager.attach_capture(2));
    // The second attach adds a user to the running capture instead of opening the device again.
    EXPECT_EQ(backend->streams().size(), 1u);
    manager.detach_capture(2);
    EXPECT_TRUE(manager.has_capture(2));
    // One user is left, so the stream must keep running after the first detach.
    EXPECT_FALSE(backend->last_stream()->destroyed);
    manager.detach_capture(2);
    EXPECT_FALSE(manager.has_capture(2));
    EXPECT_TRUE(backend->last_stream()->destroyed);

    // Started without an attach: no user, so the first detach ends it.
    ASSERT_TRUE(manager.start_capture(0));
    manager.detach_capture(0);
    EXPECT_FALSE(manager.has_capture(0));
}

TEST(AudioCapture, ADefaultOutputSwitchRebuildsTheCaptureAndKeepsItsUsers) {
    auto backend = two_in_three_out();
    AudioCaptureManager manager(backend);
    ASSERT_TRUE(manager.attach_capture(kDefault));
    ASSERT_TRUE(manager.attach_capture(kDefault));
    auto first = backend->last_stream();

    backend->set_default_output("spk-c");
    // The capture still records spk-a and no longer matches the default, so it is reported as
    // absent. Its two users are not lost, as the detaches at the end show.
    EXPECT_FALSE(manager.has_capture(kDefault));
    // Start is used here and not attach, so the count stays at two while the stream is rebuilt on
    // the new endpoint.
    ASSERT_TRUE(manager.start_capture(kDefault));
    auto second = backend->last_stream();
    EXPECT_EQ(second->endpoint, "spk-c");
    EXPECT_TRUE(first->destroyed);
    EXPECT_TRUE(manager.has_capture(kDefault));

    // No default output at all: the running capture is kept.
    backend->set_default_output(std::nullopt);
    EXPECT_TRUE(manager.has_capture(kDefault));

    // The first of the two users who attached before the switch leaves. Had the rebuild reset the
    // count, the capture would already end here.
    manager.detach_capture(kDefault);
    EXPECT_TRUE(manager.has_capture(kDefault));
    manager.detach_capture(kDefault);
    EXPECT_FALSE(manager.has_capture(kDefault));
    EXPECT_TRUE(second->destroyed);
}

TEST(AudioCapture, AttachesWhileAStreamIsBuiltAreKept) {
    auto backend = two_in_three_out();
    AudioCaptureManager manager(backend);
    // While the first start builds its stream (without the map's lock), another thread attaches
    // twice; the first start's capture then replaces that one and must keep both users.
    backend->during_next_build = [&] {
        // The hook waits for a real second thread. If the manager held its lock while building,
        // the attach would block and the join would never return.
        std::thread other([&] {
            ASSERT_TRUE(manager.attach_capture(3));
            ASSERT_TRUE(manager.attach_capture(3));
        });
        other.join();
    };
    ASSERT_TRUE(manager.start_capture(3));
    // The other thread's attach finds no capture yet and builds a stream of its own; its second
    // attach shares that one. The first start then puts its own stream in place, and the replaced
    // one must be destroyed.
    EXPECT_EQ(backend->streams().size(), 2u);
    EXPECT_TRUE(backend->streams()[0]->destroyed);
    // The start added no user, so the two attaches of the other thread account for the whole count
    // and the second detach ends the capture.
    manager.detach_capture(3);
    EXPECT_TRUE(manager.has_capture(3));
    manager.detach_capture(3);
    EXPECT_FALSE(manager.has_capture(3));
}

TEST(AudioCapture, StreamErrorsAreLoggedAndTheRingKeepsItsSamples) {
    test::LogCapture logs;
    auto backend = two_in_three_out();
    // Differs from the other endpoints in rate and sample type, so the checks below show that the
    // format of this very device is used.
    backend->formats["spk-b"] = AudioStreamFormat{48000, 2, AudioSampleFormat::I16};
    AudioCaptureManager manager(backend);
    ASSERT_TRUE(manager.attach_capture(3));
    auto stream = backend->last_stream();
    // Two stereo frames: 16384 / 32768 is 0.5 on both channels, then -0.5 on both, which gives the
    // two mono samples read at the end.
    FakeAudioBackend::deliver(*stream, std::vector<std::int16_t>{16384, 16384, -16384, -16384});
    stream->on_error("device unplugged");
    // The same error again: each occurrence is logged, with no merging of repeats.
    stream->on_error("device unplugged");

    auto errors = logs.with_message("audio stream error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["err"], "device unplugged");
    EXPECT_EQ(errors[0]["target"], "core_lib::resource::audio::manager");
    // An error does not remove the capture. It stays registered with its rate, and samples that
    // arrived earlier can still be read.
    EXPECT_TRUE(manager.has_capture(3));
    EXPECT_EQ(manager.sample_rate(3), 48000u);
    EXPECT_EQ(read(manager, 3, 2), (std::vector<float>{0.5f, -0.5f}));
}

}  // namespace
}  // namespace velkora::resource::audio
