#include "tray/tray_image.hpp"

#include <climits>

// The decoder is compiled into this file alone, PNG only and with internal linkage, so that other
// users of the same header keep their own copy without clashing.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>

namespace velkora::tray {

std::expected<platform::TrayIconImage, std::string> decode_png_rgba(std::span<const unsigned char> png) {
    if (png.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image too large"));
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
    if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
    platform::TrayIconImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace velkora::tray
