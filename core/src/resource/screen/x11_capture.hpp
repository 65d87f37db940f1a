#pragma once
// The X11 back-end of screen capture. The displays are the X server's monitors in the order the
// server lists them; a display's screen index is its position in that list. The three methods:
//   "dxgi"     shared-memory grabs of the monitor, scaled down by 2×2 box halving; damage reports
//              stand in for new frames (an unchanged screen costs one round trip) and give the
//              dirty rectangles; a change of the screen layout or a monitor that no longer fits
//              the screen ends the capturer (invalid state);
//   "gdi"      GetImage requests for the monitor, or the whole root for an index past the
//              monitors, scaled by dropping pixels; every due grab reads the whole rectangle;
//   "graphics" shared-memory grabs of the monitor, scaled by nearest pixels; it follows a monitor
//              that changes size, and reads only when the screen reported damage.

#include <memory>
#include <string>
#include <string_view>

#include "resource/screen/capture_types.hpp"

namespace velkora::resource::screen {

std::shared_ptr<CaptureBackend> x11_capture_backend();

// A monitor's name as displays show it: at most 32 UTF-16 units of the server's name (invalid
// UTF-8 replaced by U+FFFD), or "Display N" (N = index + 1) when that is empty or blank.
std::string display_name(std::string_view server_name, std::uint64_t index);

}  // namespace velkora::resource::screen
