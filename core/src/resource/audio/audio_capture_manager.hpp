#pragma once
// The audio capture manager: turns the machine's audio endpoints into mono sample streams that
// effects analyse, and lists them for the interfaces.
//
// Device indices: 0 to nIn-1 are the inputs, recorded directly; nIn to nIn+nOut-1 the outputs
// (nIn+i is output i), recorded through loopback; 4294967295 is whatever output is the system's
// default at the moment. The two endpoint lists are taken once, when the manager is made, and
// never refreshed.
//
// A capture runs per index with a count of attached users. Effects attach when they start
// following an index and detach when they leave it; the capture of the default output is rebuilt
// on the new endpoint when the default changes, keeping its users. Every capture fills a ring of
// max(rate/10, 4096) mono samples that readers copy the newest samples from.
//
// Lock order: the capture map, then a ring. Stream callbacks never take the map's lock; a
// capture is destroyed (its stream stopped) while the map's write lock is held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "platform/audio_backend.hpp"
#include "resource/effect_services.hpp"

namespace velkora::resource::audio {

enum class AudioDeviceKind { Input, Output };

struct AudioDeviceInfo {
    std::uint64_t index = 0;
    std::string name;
    AudioDeviceKind kind = AudioDeviceKind::Output;
    std::optional<std::string> description;

    bool operator==(const AudioDeviceInfo&) const = default;
};

// The mono mix of interleaved samples: per frame the sum of its samples as floats divided by the
// channel count (16-bit signed s as s/32768, unsigned as (s-32768)/32768). Only F32, I16 and U16
// are mixed; other formats give nothing.
std::vector<float> mix_to_mono(std::span<const std::byte> interleaved, platform::AudioSampleFormat format,
                               std::uint16_t channels);

// max(rate/10, 4096).
std::size_t ring_capacity(std::uint32_t sample_rate);

class AudioRingBuffer {
public:
    explicit AudioRingBuffer(std::size_t capacity);
    // Appends in order; when full, the oldest samples are overwritten.
    void push(std::span<const float> samples);
    // Fills `out` with the newest samples, oldest first; places beyond the capacity are 0.
    void read_newest(std::span<float> out) const;
    std::size_t capacity() const { return samples_.size(); }

private:
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::size_t write_ = 0;
};

class AudioCaptureManager {
public:
    // Takes the endpoint lists from the back-end now.
    explicit AudioCaptureManager(std::shared_ptr<platform::AudioBackend> backend);
    ~AudioCaptureManager();
    AudioCaptureManager(const AudioCaptureManager&) = delete;
    AudioCaptureManager& operator=(const AudioCaptureManager&) = delete;

    // "Default Output" first, then the outputs, then the inputs; names are read afresh.
    std::vector<AudioDeviceInfo> list_devices() const;

    // Makes sure a usable capture runs for the index, without counting a user.
    std::expected<void, std::string> start_capture(std::uint64_t index);
    // start_capture, then one user more.
    std::expected<void, std::string> attach_capture(std::uint64_t index);
    // One user less; the capture is destroyed when none is left.
    void detach_capture(std::uint64_t index);
    // Whether a usable capture runs for the index; for the default output, false once the
    // default has moved to another endpoint.
    bool has_capture(std::uint64_t index) const;
    std::optional<std::uint32_t> sample_rate(std::uint64_t index) const;
    // The newest out.size() samples, oldest first, and out.size(); without a capture all zeros
    // and 0.
    std::size_t read_samples(std::uint64_t index, std::span<float> out) const;

private:
    struct Capture;

    std::shared_ptr<platform::AudioBackend> backend_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    mutable std::shared_mutex mutex_;
    std::map<std::uint64_t, std::unique_ptr<Capture>> captures_;
};

// ---- the process-wide manager on the sound server, made on first use --------------------------

AudioCaptureManager& audio_capture_manager();

std::vector<AudioDeviceInfo> list_audio_devices();
std::expected<void, std::string> start_audio_capture(std::uint64_t index);
std::expected<void, std::string> attach_audio_capture(std::uint64_t index);
void detach_audio_capture(std::uint64_t index);
bool has_audio_capture(std::uint64_t index);
std::optional<std::uint32_t> audio_sample_rate(std::uint64_t index);
std::size_t read_audio_samples(std::uint64_t index, std::span<float> out);

// The effect runtime's view of the process-wide manager.
std::shared_ptr<AudioService> audio_capture_service();

}  // namespace velkora::resource::audio

namespace velkora::json {

template <>
inline constexpr auto variants<resource::audio::AudioDeviceKind> = enumeration<resource::audio::AudioDeviceKind>(
    {{"Input", resource::audio::AudioDeviceKind::Input}, {"Output", resource::audio::AudioDeviceKind::Output}});

template <>
inline constexpr auto schema<resource::audio::AudioDeviceInfo> = record(
    "AudioDeviceInfo",
    required("index", &resource::audio::AudioDeviceInfo::index),
    required("name", &resource::audio::AudioDeviceInfo::name),
    required("kind", &resource::audio::AudioDeviceInfo::kind),
    optional("description", &resource::audio::AudioDeviceInfo::description));

}  // namespace velkora::json
