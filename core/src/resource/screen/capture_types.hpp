#pragma once
// What every piece of screen capture shares: the capture methods, the error of every capture
// operation, the frame a capturer hands over, and the capturer and back-end interfaces.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_reader.hpp"
#include "resource/effect_services.hpp"

namespace velkora::resource::screen {

// The capture back-end. The names are those stored in core.json and shown by the interface.
enum class CaptureMethod : std::uint8_t {
    Dxgi = 0,      // "dxgi": shared-memory grabs of one monitor, scaled down by box halving (the default)
    Gdi = 1,       // "gdi": GetImage requests over the X connection, nearest-pixel scaling
    Graphics = 2,  // "graphics": shared-memory grabs of one monitor, nearest-pixel scaling
};

std::string_view capture_method_name(CaptureMethod method);

struct ScreenCaptureError {
    enum class Kind : std::uint8_t {
        Unsupported,   // the system lacks what the back-end needs
        Os,            // a system call failed; `text` names the call, `display` the display, `detail` what went wrong
        InvalidState,  // the capturer can no longer deliver frames and must be re-created
    };
    Kind kind = Kind::Os;
    std::string text;
    std::string display;  // Os only; empty when there is no display to name
    std::string detail;   // Os only

    static ScreenCaptureError unsupported(std::string text) { return {Kind::Unsupported, std::move(text), {}, {}}; }
    static ScreenCaptureError os(std::string call, std::string display, std::string detail) {
        return {Kind::Os, std::move(call), std::move(display), std::move(detail)};
    }
    static ScreenCaptureError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text), {}, {}}; }

    // "Screen capture unsupported: …", "Screen capture OS error (XShmGetImage, display :1): BadMatch …"
    // (without a display: "Screen capture OS error (XOpenDisplay): DISPLAY is not set"),
    // "Screen capture invalid state: …".
    std::string display_text() const;
    // The form callers of the screen service see.
    resource::ScreenCaptureError to_service_error() const { return {display_text()}; }
};

using DirtyRect = platform::PixelRect;

// One grabbed frame: 4 bytes per pixel (blue, green, red, unused), rows top to bottom. The views
// stay valid until the capturer's next grab or its destruction.
struct CapturedFrame {
    std::span<const std::uint8_t> pixels;
    std::span<const DirtyRect> dirty_rects;
    std::uint64_t stride = 0;
    std::uint32_t width = 0;  // after the pixel budget
    std::uint32_t height = 0;
    std::uint32_t source_width = 0;  // what was captured, in display pixels
    std::uint32_t source_height = 0;
};

// One live capture of one display.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    virtual std::expected<CapturedFrame, ScreenCaptureError> grab() = 0;
};

class CaptureSettings;

// Where displays and capturers come from.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The displays in screen-index order, read anew on every call.
    virtual std::expected<std::vector<DisplayInfo>, ScreenCaptureError> enumerate_displays() = 0;
    // A capturer of the display at `screen_index`; it reads the frame rate and the pixel budget
    // from `settings`, which outlives it.
    virtual std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> create_capturer(
        CaptureMethod method, std::uint64_t screen_index, const CaptureSettings& settings) = 0;
};

}  // namespace velkora::resource::screen
