/*
 * Passes PNG bytes to the platform decoder and moves the resulting size and pixels into a tray
 * icon image, or returns the decoder's error.
 */
#include "tray/tray_image.hpp"

#include "platform/image_decoder.hpp"

namespace velkora::tray {

std::expected<platform::TrayIconImage, std::string> decode_png_rgba(std::span<const unsigned char> png) {
    auto decoded = platform::decode_image_rgba(png);
    if (!decoded) return std::unexpected(decoded.error());
    platform::TrayIconImage image;
    image.width = decoded->width;
    image.height = decoded->height;
    image.rgba = std::move(decoded->rgba);
    return image;
}

}  // namespace velkora::tray
