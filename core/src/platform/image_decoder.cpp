/*
 * Decodes a picture held in memory in two passes: the header alone gives the size, which must pass
 * the limit before the second pass allocates and decodes pixels.
 */
#include "platform/image_decoder.hpp"

#include <climits>

// The one place the decoder is compiled into.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 16384
#include <stb_image.h>

namespace velkora::platform {

namespace {
constexpr long long kMaxPixels = 16777216;
}

std::expected<DecodedImage, std::string> decode_image_rgba(std::span<const unsigned char> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image too large"));
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0)
        return std::unexpected(std::string(stbi_failure_reason()));
    // Widened before multiplying, so the product does not depend on the range of int. 16384 x 1024
    // is exactly 16777216 and passes; 16384 x 1025 is refused.
    if (static_cast<long long>(width) * height > kMaxPixels) return std::unexpected(std::string("image too large"));
    // The 4 asks for four bytes per pixel whatever the file holds; channels still receives the
    // file's own count.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4);
    if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace velkora::platform
