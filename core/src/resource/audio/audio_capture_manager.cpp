/*
 * Runs audio streams on endpoints and lets readers copy recent mono samples from them. Data goes
 * from a stream's callback through the mono mix into a ring that the callback shares with the map
 * entry, and readers copy from that ring. A stream is built and started without the map's lock,
 * which is taken only to swap the result in; attaching and detaching change the user count under
 * the same lock. The free functions and the service at the end forward to one process-wide
 * manager.
 */
#include "resource/audio/audio_capture_manager.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "logging/log.hpp"

namespace velkora::resource::audio {

using platform::AudioFlow;
using platform::AudioSampleFormat;

namespace {

constexpr std::string_view kAudioCaptureManagerTarget = "core_lib::resource::audio::manager";
constexpr std::uint64_t kDefaultOutput = kDefaultAudioOutput;

// Copies the bytes out instead of casting the pointer, since a byte buffer need not be aligned for
// T. The index counts samples, not bytes, and the caller keeps it in range.
template <class T>
T sample_at(std::span<const std::byte> bytes, std::size_t i) {
    T value;
    std::memcpy(&value, bytes.data() + i * sizeof(T), sizeof(T));
    return value;
}

template <class T, class Convert>
std::vector<float> mix(std::span<const std::byte> bytes, std::uint16_t channels, Convert convert) {
    // Integer division drops an incomplete frame at the end: 10 bytes of 16-bit stereo are 2
    // frames, and the last 2 bytes are ignored. The channel count must not be 0 here.
    const std::size_t frames = bytes.size() / (sizeof(T) * channels);
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += convert(sample_at<T>(bytes, f * channels + c));
        // Dividing by the channel count keeps the mix within the range of its inputs: stereo
        // samples 0.5 and 1.0 give 0.75, not 1.5.
        mono[f] = sum / static_cast<float>(channels);
    }
    return mono;
}

}  // namespace

std::vector<float> mix_to_mono(std::span<const std::byte> interleaved, AudioSampleFormat format, std::uint16_t channels) {
    // Guards the divisions by the channel count in the mix.
    if (channels == 0) return {};
    switch (format) {
        case AudioSampleFormat::F32:
            return mix<float>(interleaved, channels, [](float s) { return s; });
        case AudioSampleFormat::I16:
            // The signed range maps to -1.0 up to just below 1.0: -32768 gives -1.0 and 16384
            // gives 0.5.
            return mix<std::int16_t>(interleaved, channels, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
        case AudioSampleFormat::U16:
            // Unsigned samples have their silence at 32768, so that is subtracted first: 0 gives
            // -1.0, 32768 gives 0.0 and 49152 gives 0.5.
            return mix<std::uint16_t>(interleaved, channels,
                                      [](std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; });
        default:
            return {};
    }
}

// A tenth of a second of samples, but at least 4096: 48000 Hz gives 4800, while 16000 Hz would
// give 1600 and is raised to 4096.
std::size_t ring_capacity(std::uint32_t sample_rate) { return std::max<std::size_t>(sample_rate / 10, 4096); }

// At least one slot, because the write position is taken modulo the size. The ring starts full of
// zeros, so reading before enough samples have arrived gives silence in the older places.
AudioRingBuffer::AudioRingBuffer(std::size_t capacity) : samples_(std::max<std::size_t>(capacity, 1), 0.0f) {}

void AudioRingBuffer::push(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    for (float s : samples) {
        samples_[write_] = s;
        // The write position is the next slot to fill and, once the ring has wrapped, also the
        // oldest sample. A push longer than the ring therefore leaves just its last samples.
        write_ = (write_ + 1) % samples_.size();
    }
}

void AudioRingBuffer::read_newest(std::span<float> out) const {
    std::lock_guard lock(mutex_);
    const std::size_t capacity = samples_.size();
    const std::size_t m = std::min(out.size(), capacity);
    // Steps back m slots from the write position; adding the capacity first keeps the unsigned
    // value from going below zero. With capacity 8, write position 3 and m 5, the start is 6 and
    // the slots read are 6, 7, 0, 1, 2.
    const std::size_t start = (write_ + capacity - m) % capacity;
    for (std::size_t i = 0; i < m; ++i) out[i] = samples_[(start + i) % capacity];
    // Asked for more than the ring holds: the rest is silence, never stale caller data.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), 0.0f);
}

// One running stream with its ring and user count. The identity is the endpoint the stream was
// built on, which has_capture compares with the current default output. The ring is shared with
// the stream's data callback, so it lives as long as either needs it.
struct AudioCaptureManager::Capture {
    std::unique_ptr<platform::AudioCaptureStream> stream;
    std::string identity;
    std::shared_ptr<AudioRingBuffer> ring;
    std::uint32_t sample_rate = 0;
    std::uint64_t users = 0;
};

// Both lists are read through backend_, so it must not be null and must stay declared before them.
// Their order fixes the device indices for the manager's life.
AudioCaptureManager::AudioCaptureManager(std::shared_ptr<platform::AudioBackend> backend)
    : backend_(std::move(backend)),
      inputs_(backend_->endpoints(AudioFlow::capture)),
      outputs_(backend_->endpoints(AudioFlow::render)) {}

// Defined here, where Capture is a complete type, as the map's unique_ptr needs. The captures are
// declared last and so are destroyed first, while the manager still holds the back-end.
AudioCaptureManager::~AudioCaptureManager() = default;

std::vector<AudioDeviceInfo> AudioCaptureManager::list_devices() const {
    std::vector<AudioDeviceInfo> devices;
    devices.push_back({kDefaultOutput, "Default Output", AudioDeviceKind::Output, std::nullopt});
    auto add = [&](const std::vector<std::string>& endpoints, AudioFlow flow, std::uint64_t first, AudioDeviceKind kind,
                   std::string_view fallback) {
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            platform::AudioEndpointNames names = backend_->names(endpoints[i], flow);
            AudioDeviceInfo info{first + i, {}, kind, std::nullopt};
            // The description is preferred to the friendly name. The adapter name is passed on
            // only along with one of them; a fallback name carries the position in its own list,
            // not the device index, so with 2 inputs the first output has index 2 but is called
            // "Output Device 0".
            if (auto name = names.description ? names.description : names.friendly_name) {
                info.name = std::move(*name);
                info.description = std::move(names.adapter_name);
            } else {
                info.name = std::string(fallback) + std::to_string(i);
            }
            devices.push_back(std::move(info));
        }
    };
    // Outputs are listed before inputs, yet their indices start after the inputs', matching the
    // lookup in start_capture.
    add(outputs_, AudioFlow::render, inputs_.size(), AudioDeviceKind::Output, "Output Device ");
    add(inputs_, AudioFlow::capture, 0, AudioDeviceKind::Input, "Input Device ");
    return devices;
}

// A false result makes start_capture build a stream. For the default output that also happens when
// a capture is running but its endpoint is no longer the default.
bool AudioCaptureManager::has_capture(std::uint64_t index) const {
    std::shared_lock lock(mutex_);
    auto found = captures_.find(index);
    if (found == captures_.end()) return false;
    if (index != kDefaultOutput) return true;
    // With no default output at the moment the running capture is kept.
    std::optional<std::string> current = backend_->default_render_endpoint();
    return !current || *current == found->second->identity;
}

// Each failure returns before the map is touched, so a failed rebuild leaves the earlier capture
// and its users in place.
std::expected<void, std::string> AudioCaptureManager::start_capture(std::uint64_t index) {
    if (has_capture(index)) return {};

    std::string endpoint;
    AudioFlow flow = AudioFlow::render;
    // Tested before the ranges, since this index stands for a changing endpoint and not for a
    // place in either list.
    if (index == kDefaultOutput) {
        auto current = backend_->default_render_endpoint();
        if (!current) return std::unexpected(std::string("No default output device available"));
        endpoint = std::move(*current);
    } else if (index < inputs_.size()) {
        endpoint = inputs_[index];
        flow = AudioFlow::capture;
    } else if (index - inputs_.size() < outputs_.size()) {
        endpoint = outputs_[index - inputs_.size()];
    } else {
        return std::unexpected("Invalid audio device index: " + std::to_string(index));
    }
    const bool loopback = flow == AudioFlow::render;

    auto format = backend_->default_format(endpoint, flow);
    if (!format)
        return std::unexpected((loopback ? "No default output config: " : "No default input config: ") + format.error());
    // These are the formats that mix_to_mono handles; with another one the stream would run but
    // fill the ring with nothing.
    switch (format->sample_format) {
        case AudioSampleFormat::F32:
        case AudioSampleFormat::I16:
        case AudioSampleFormat::U16:
            break;
        default:
            return std::unexpected("Unsupported sample format: " +
                                   std::string(platform::audio_sample_format_name(format->sample_format)));
    }

    auto ring = std::make_shared<AudioRingBuffer>(ring_capacity(format->sample_rate));
    // The callback owns a share of the ring and copies of the format values, with no reference to
    // the manager or its map. It therefore needs no map lock, and a stream can be stopped while
    // that lock is held.
    auto on_data = [ring, sample_format = format->sample_format, channels = format->channels](
                       std::span<const std::byte> interleaved) {
        // Mixed in full first, so the ring is held only for the copy.
        std::vector<float> mono = mix_to_mono(interleaved, sample_format, channels);
        ring->push(mono);
    };
    auto on_error = [](std::string_view error) { VLOG_ERROR(kAudioCaptureManagerTarget, "audio stream error", {{"err", error}}); };
    auto stream = backend_->build_capture(endpoint, flow, *format, std::move(on_data), std::move(on_error));
    if (!stream)
        return std::unexpected((loopback ? "Failed to build loopback stream: " : "Failed to build input stream: ") +
                               stream.error());
    // On failure the local stream is destroyed on return and never reaches the map.
    if (auto played = (*stream)->play(); !played) return std::unexpected("Failed to play stream: " + played.error());

    auto capture = std::make_unique<Capture>(Capture{std::move(*stream), std::move(endpoint), std::move(ring),
                                                     format->sample_rate, 0});
    std::unique_lock lock(mutex_);
    // Creates an empty slot for a new index, which leaves the count at 0; start_capture itself
    // adds no user.
    auto& slot = captures_[index];
    // The users the map holds now carry over, including any attached while this stream was built.
    if (slot) capture->users = slot->users;
    slot = std::move(capture);  // the replaced capture stops here, under the lock
    return {};
}

std::expected<void, std::string> AudioCaptureManager::attach_capture(std::uint64_t index) {
    if (auto started = start_capture(index); !started) return started;
    std::unique_lock lock(mutex_);
    // The count stops at its maximum instead of wrapping to 0, which would let the next detach end
    // a capture still in use.
    if (auto found = captures_.find(index); found != captures_.end() &&
                                            found->second->users < std::numeric_limits<std::uint64_t>::max())
        ++found->second->users;
    return {};
}

void AudioCaptureManager::detach_capture(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    auto found = captures_.find(index);
    if (found == captures_.end()) return;
    // A count of 0, from a capture that was started but never attached to, ends it just as 1 does,
    // and this keeps the decrement from wrapping. Detaching from an index without a capture does
    // nothing.
    if (found->second->users <= 1)
        captures_.erase(found);
    else
        --found->second->users;
}

std::optional<std::uint32_t> AudioCaptureManager::sample_rate(std::uint64_t index) const {
    std::shared_lock lock(mutex_);
    auto found = captures_.find(index);
    if (found == captures_.end()) return std::nullopt;
    return found->second->sample_rate;
}

std::size_t AudioCaptureManager::read_samples(std::uint64_t index, std::span<float> out) const {
    std::shared_lock lock(mutex_);
    auto found = captures_.find(index);
    if (found == captures_.end()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return 0;
    }
    // The shared lock is held through the copy, so the capture cannot be replaced or erased
    // meanwhile, while other readers may go on.
    found->second->ring->read_newest(out);
    // Counts the places filled, including zeros for a request longer than the ring; 0 for a
    // non-empty request means no capture.
    return out.size();
}

// ---- the process-wide manager ------------------------------------------------------------------

AudioCaptureManager& audio_capture_manager() {
    // Never destroyed: stream threads may still deliver while the process ends.
    static AudioCaptureManager* manager = [] {
        platform::PulseAudioConnection connection = platform::connect_pulse_audio();
        // A failed connection is only logged, and the manager is built on the back-end that came
        // with it.
        if (connection.connect_error)
            VLOG_WARN(kAudioCaptureManagerTarget, "audio capture unavailable", {{"err", *connection.connect_error}});
        return new AudioCaptureManager(std::move(connection.backend));
    }();
    return *manager;
}

std::vector<AudioDeviceInfo> list_audio_devices() { return audio_capture_manager().list_devices(); }
std::expected<void, std::string> start_audio_capture(std::uint64_t index) {
    return audio_capture_manager().start_capture(index);
}
std::expected<void, std::string> attach_audio_capture(std::uint64_t index) {
    return audio_capture_manager().attach_capture(index);
}
void detach_audio_capture(std::uint64_t index) { audio_capture_manager().detach_capture(index); }
bool has_audio_capture(std::uint64_t index) { return audio_capture_manager().has_capture(index); }
std::optional<std::uint32_t> audio_sample_rate(std::uint64_t index) { return audio_capture_manager().sample_rate(index); }
std::size_t read_audio_samples(std::uint64_t index, std::span<float> out) {
    return audio_capture_manager().read_samples(index, out);
}

namespace {

// Holds no state of its own, so every instance acts on the same captures and user counts. Its
// 32-bit indices widen without change, and the default output's 4294967295 is the largest of them.
class ManagerAudioService final : public AudioService {
public:
    bool has_capture(std::uint32_t index) override { return has_audio_capture(index); }
    std::expected<void, std::string> start_capture(std::uint32_t index) override { return start_audio_capture(index); }
    std::expected<void, std::string> attach_capture(std::uint32_t index) override { return attach_audio_capture(index); }
    void detach_capture(std::uint32_t index) override { detach_audio_capture(index); }
    // The count is dropped, so a caller here gets zeros for a missing capture just as for silence;
    // has_capture tells them apart.
    void read_samples(std::uint32_t index, std::span<float> out) override { (void)read_audio_samples(index, out); }
    std::optional<std::uint32_t> sample_rate(std::uint32_t index) override { return audio_sample_rate(index); }
};

}  // namespace

std::shared_ptr<AudioService> audio_capture_service() { return std::make_shared<ManagerAudioService>(); }

}  // namespace velkora::resource::audio
