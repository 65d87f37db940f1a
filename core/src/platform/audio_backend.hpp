#pragma once
// The audio layer under the capture manager: the machine's audio endpoints, their default stream
// formats, the default output, and capture streams that record an input directly or an output
// through loopback.
//
// The Linux back-end speaks to the sound server through libpulse (PulseAudio itself or
// pipewire-pulse): inputs are the sources that are not monitors, outputs are the sinks, and an
// output is recorded through its monitor source. Streams are recorded as 32-bit floats. The
// default output is answered from a cache that the server's change events keep fresh. Without a
// sound server the back-end has no endpoints and no default output.
//
// Every call may come from any thread. The data and error callbacks of a stream run on the audio
// layer's own thread; they must not call back into the back-end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::platform {

enum class AudioFlow { capture, render };

enum class AudioSampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// "I8", "I16", ... as the enumerators are named.
std::string_view audio_sample_format_name(AudioSampleFormat format);

struct AudioStreamFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    AudioSampleFormat sample_format = AudioSampleFormat::F32;
};

// What the audio layer can tell of an endpoint's names; each may be missing.
struct AudioEndpointNames {
    std::optional<std::string> description;    // the endpoint's own name
    std::optional<std::string> friendly_name;  // a second name, used when the first is missing
    std::optional<std::string> adapter_name;   // the card or adapter the endpoint belongs to
};

// Interleaved samples of the stream's format, a whole number of frames.
using AudioDataCallback = std::function<void(std::span<const std::byte> interleaved)>;
using AudioErrorCallback = std::function<void(std::string_view error)>;

// A built capture stream; destroying it stops the recording, after which no callback runs.
class AudioCaptureStream {
public:
    virtual ~AudioCaptureStream() = default;
    virtual std::expected<void, std::string> play() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The identifiers of the active endpoints of one flow, in the system's order; empty when they
    // cannot be listed.
    virtual std::vector<std::string> endpoints(AudioFlow flow) = 0;
    // Read afresh; all missing when the endpoint is gone.
    virtual AudioEndpointNames names(const std::string& endpoint, AudioFlow flow) = 0;
    // The identifier of the current default output, none when there is none.
    virtual std::optional<std::string> default_render_endpoint() = 0;
    // The format the endpoint runs at; the error is the audio layer's text.
    virtual std::expected<AudioStreamFormat, std::string> default_format(const std::string& endpoint,
                                                                         AudioFlow flow) = 0;
    // A stream that records the endpoint (an output through loopback), built but not playing.
    virtual std::expected<std::unique_ptr<AudioCaptureStream>, std::string> build_capture(
        const std::string& endpoint, AudioFlow flow, const AudioStreamFormat& format, AudioDataCallback on_data,
        AudioErrorCallback on_error) = 0;
};

// Connects to the sound server (never starting one). Without a server the back-end answers as an
// empty machine; `connect_error` tells why.
struct PulseAudioConnection {
    std::shared_ptr<AudioBackend> backend;
    std::optional<std::string> connect_error;
};
PulseAudioConnection connect_pulse_audio();

}  // namespace velkora::platform
