#pragma once
// What effect plugins (and later extensions) use of the system resources: the displays and their
// captured frames, the audio capture of input and output devices, and the album art of the
// current media session. Each service is an interface with one process-wide instance, installed
// at start-up by the resource back-ends (X11, PulseAudio, MPRIS); until one is installed the
// "unavailable" instance answers: no displays, no audio capture, no album art. Tests install
// fakes for their lifetime.
//
// Every call may come from any device runner thread at any time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/layout.hpp"

namespace velkora::resource {

// ---- screen ------------------------------------------------------------------------------------

struct DisplayInfo {
    std::string name;
    std::uint32_t index = 0;  // position in the list of `enumerate_displays`
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    bool is_hdr = false;
};

// An error of screen capture; `text` is what log records show.
struct ScreenCaptureError {
    std::string text;
};

// A consumer's handle on the capture of one display. Dropping it releases the capture.
class ScreenSubscription {
public:
    virtual ~ScreenSubscription() = default;
};

// Kept by the caller from poll to poll; the poll updates it.
struct ScreenSampleCache {
    std::uint64_t last_sequence = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_grid;  // columns, rows
    std::uint64_t last_region_key = 0;
    std::uint64_t last_screen_index_key = 0;
};

struct ScreenSampleRequest {
    std::uint64_t columns = 1;  // at least 1
    std::uint64_t rows = 1;     // at least 1
    api::ScreenRegion region;
    std::uint64_t region_key = 0;        // differs whenever the region differs
    std::uint64_t screen_index_key = 0;  // the screen index the caller currently wants
    std::optional<std::pair<std::uint32_t, std::uint32_t>> reference_size;  // as listed by enumerate_displays
    // columns × rows values 0xRRGGBB, row by row from the top; sized by the caller, not cleared.
    std::vector<std::int64_t>* output = nullptr;
    ScreenSampleCache* cache = nullptr;
};

class ScreenService {
public:
    virtual ~ScreenService() = default;
    // Read anew on every call.
    virtual std::expected<std::vector<DisplayInfo>, std::string> enumerate_displays() = 0;
    virtual std::expected<std::unique_ptr<ScreenSubscription>, ScreenCaptureError> create_subscription(
        std::uint64_t screen_index) = 0;
    // True: the request's output holds samples of a frame. False: no frame yet, output and cache
    // untouched. An error: the subscription is unusable and the caller drops it.
    virtual std::expected<bool, ScreenCaptureError> poll(ScreenSubscription& subscription,
                                                         const ScreenSampleRequest& request) = 0;
};

// ---- audio -------------------------------------------------------------------------------------

// The index that names the default output device.
inline constexpr std::uint32_t kDefaultAudioOutput = 4294967295u;

class AudioService {
public:
    virtual ~AudioService() = default;
    virtual bool has_capture(std::uint32_t device_index) = 0;
    // Starts the capture if it is not running, without counting a user.
    virtual std::expected<void, std::string> start_capture(std::uint32_t device_index) = 0;
    // Starts the capture if needed and counts one more user.
    virtual std::expected<void, std::string> attach_capture(std::uint32_t device_index) = 0;
    // One user less; the capture stops when none is left.
    virtual void detach_capture(std::uint32_t device_index) = 0;
    // The newest `out.size()` mono samples in time order; zeros where fewer exist or nothing runs.
    virtual void read_samples(std::uint32_t device_index, std::span<float> out) = 0;
    // The running capture's rate; none without one.
    virtual std::optional<std::uint32_t> sample_rate(std::uint32_t device_index) = 0;
};

// ---- media -------------------------------------------------------------------------------------

// Artwork pixels: 4 bytes per pixel in the order blue, green, red, alpha; rows top to bottom.
struct AlbumArt {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

class MediaService {
public:
    virtual ~MediaService() = default;
    // The current session's artwork, or none.
    virtual std::shared_ptr<const AlbumArt> current_album_art() = 0;
};

// ---- the installed instances ---------------------------------------------------------------------

std::shared_ptr<ScreenService> screen_service();
std::shared_ptr<AudioService> audio_service();
std::shared_ptr<MediaService> media_service();

// An empty pointer puts the "unavailable" instance back.
void install_screen_service(std::shared_ptr<ScreenService> service);
void install_audio_service(std::shared_ptr<AudioService> service);
void install_media_service(std::shared_ptr<MediaService> service);

}  // namespace velkora::resource
