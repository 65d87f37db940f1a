#pragma once
// The icon image of the notification area: embedded in the program as a PNG, decoded at start-up.

#include <expected>
#include <span>
#include <string>

#include "platform/tray_icon.hpp"

namespace velkora::tray {

// The embedded 32x32 RGBA PNG.
std::span<const unsigned char> embedded_icon_png();

// Decodes a PNG into 8-bit RGBA pixels; the error is the decoder's text.
std::expected<platform::TrayIconImage, std::string> decode_png_rgba(std::span<const unsigned char> png);

}  // namespace velkora::tray
