#pragma once
// The capture settings (method, frame rate, pixel budget) with the generation counter through
// which subscriptions notice a change, and the two rules every back-end applies alike: fitting a
// frame into the pixel budget and the rate gate of a grab.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "resource/screen/capture_types.hpp"
#include "util/clock.hpp"

namespace velkora::resource::screen {

inline constexpr std::uint8_t kDefaultCaptureFps = 30;
inline constexpr std::uint32_t kDefaultCaptureMaxPixels = 2304;

// "dxgi", "gdi" or "graphics" in any case; anything else (blanks included) gives
// "Unknown capture method: " with the text as it was given.
std::expected<CaptureMethod, std::string> parse_capture_method(std::string_view text);

// 0 stays 0 (no limit); any other value becomes the nearest of the pixel counts of 32×18,
// 64×36, 80×45, 160×90, 320×180, 480×270, 640×360, 960×540, 1280×720 and 1920×1080, a tie
// going to the larger.
std::uint32_t snap_capture_pixels(std::uint32_t pixels);

// Halves both sides together until the area fits the budget (0: no limit) or both are 1.
std::pair<std::uint32_t, std::uint32_t> fit_to_pixel_budget(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t budget);

// Whether a grab is due: never grabbed, no frame yet, or at least 1/fps (fps clamped to 1..60)
// since the last grab.
bool frame_due(std::optional<util::SteadyTime> last_grab, bool has_frame, std::uint8_t fps, util::SteadyTime now);

// The settings; each lives as long as its owner. Every member may be used from any thread.
class CaptureSettings {
public:
    explicit CaptureSettings(util::Clock clock = util::steady_clock()) : clock_(std::move(clock)) {}

    CaptureMethod method() const { return method_.load(); }
    void store_method(CaptureMethod method) { method_.store(method); }
    std::uint8_t fps() const { return fps_.load(); }
    void store_fps(std::uint8_t fps) { fps_.store(fps); }
    std::uint32_t max_pixels() const { return max_pixels_.load(); }
    // The previous budget.
    std::uint32_t exchange_max_pixels(std::uint32_t pixels) { return max_pixels_.exchange(pixels); }
    std::uint64_t generation() const { return generation_.load(); }
    void advance_generation() { generation_.fetch_add(1); }

    std::pair<std::uint32_t, std::uint32_t> fit(std::uint32_t width, std::uint32_t height) const {
        return fit_to_pixel_budget(width, height, max_pixels());
    }
    util::SteadyTime now() const { return clock_(); }
    bool frame_due(std::optional<util::SteadyTime> last_grab, bool has_frame) const {
        return screen::frame_due(last_grab, has_frame, fps(), now());
    }

private:
    util::Clock clock_;
    std::atomic<CaptureMethod> method_{CaptureMethod::Dxgi};
    std::atomic<std::uint8_t> fps_{kDefaultCaptureFps};
    std::atomic<std::uint32_t> max_pixels_{kDefaultCaptureMaxPixels};
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace velkora::resource::screen
