/*
 * Stateless rules for screen capture: method names, error texts, pixel limits and frame timing.
 * Parsing compares against the same names that are handed out, so the two directions agree.
 */
#include "resource/screen/capture_settings.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velkora::resource::screen {

std::string_view capture_method_name(CaptureMethod method) {
    switch (method) {
    case CaptureMethod::Gdi: return "gdi";
    case CaptureMethod::Graphics: return "graphics";
    // Leaving the switch gives a value outside the enumeration the same name and lets every path
    // return.
    case CaptureMethod::Dxgi: break;
    }
    return "dxgi";
}

std::string ScreenCaptureError::display_text() const {
    switch (kind) {
    case Kind::Unsupported: return fmt::format("Screen capture unsupported: {}", text);
    case Kind::Os:
        if (display.empty()) return fmt::format("Screen capture OS error ({}): {}", text, detail);
        return fmt::format("Screen capture OS error ({}, display {}): {}", text, display, detail);
    case Kind::InvalidState: break;
    }
    return fmt::format("Screen capture invalid state: {}", text);
}

std::expected<CaptureMethod, std::string> parse_capture_method(std::string_view text) {
    // ASCII lower-casing matches exactly what full Unicode lower-casing would: no character
    // outside ASCII lower-cases into one of the letters of these three names.
    const std::string lower = util::ascii_lower(text);
    for (CaptureMethod m : {CaptureMethod::Dxgi, CaptureMethod::Gdi, CaptureMethod::Graphics})
        if (lower == capture_method_name(m)) return m;
    return std::unexpected(fmt::format("Unknown capture method: {}", text));
}

std::uint32_t snap_capture_pixels(std::uint32_t pixels) {
    // 0 is kept, not snapped to the smallest preset, because fit_to_pixel_budget takes it as no
    // limit.
    if (pixels == 0) return 0;
    static constexpr std::array<std::uint32_t, 10> presets{576,    2304,   3600,   14400,  57600,
                                                           129600, 230400, 518400, 921600, 2073600};
    std::uint32_t best = presets[0];
    for (std::uint32_t p : presets) {
        const auto distance = [pixels](std::uint32_t preset) { return preset > pixels ? preset - pixels : pixels - preset; };
        // For example, 9000 is 5400 away from both 3600 and 14400 and becomes 14400.
        if (distance(p) <= distance(best)) best = p;  // ascending order: a tie goes to the larger
    }
    return best;
}

std::pair<std::uint32_t, std::uint32_t> fit_to_pixel_budget(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t budget) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    if (budget == 0) return {width, height};
    // The product is taken in 64 bits because two 32-bit sides can overflow 32. 1920x1080 with a
    // budget of 518400 is halved once, to 960x540, which fits exactly. Odd sides round down, and a
    // side at 1 stays there while the other shrinks.
    while (std::uint64_t{width} * height > budget && (width > 1 || height > 1)) {
        width = std::max(width / 2, 1u);
        height = std::max(height / 2, 1u);
    }
    return {width, height};
}

bool frame_due(std::optional<util::SteadyTime> last_grab, bool has_frame, std::uint8_t fps, util::SteadyTime now) {
    if (!last_grab || !has_frame) return true;
    // A rate of 0 counts as 1, which avoids dividing by zero, and rates above 60 count as 60, an
    // interval of 16666 microseconds.
    const auto rate = std::clamp<std::uint32_t>(fps, 1, 60);
    const std::chrono::microseconds interval(1'000'000 / rate);
    return now - *last_grab >= interval;
}

}  // namespace velkora::resource::screen
