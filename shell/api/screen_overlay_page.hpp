#pragma once
// The scheme "screen-overlay" of both shells: one fixed page, whatever is asked, on which a region
// of the screen can be dragged; it answers "screen-region-selected" with {x, y, width, height} (in
// page pixels times the page global `__OVERLAY_SCALE__`) or null. The shells register it and open
// no window on it: their picker is the native overlay (region_overlay.hpp).

#include <string_view>

#include "host/custom_scheme.hpp"

namespace velkora::shell {

inline constexpr std::string_view screen_overlay_scheme = "screen-overlay";

// The overlay page: 200, "text/html", "Access-Control-Allow-Origin: *".
SchemeResponse screen_overlay_protocol(const SchemeRequest& request);
std::string_view screen_overlay_page();
CustomScheme screen_overlay_custom_scheme();

}  // namespace velkora::shell
