#pragma once
// Decoding pictures (PNG, JPEG, BMP, GIF: the first frame) into 8-bit RGBA pixels, rows from the
// top. Pictures of more than 16,777,216 pixels or with a side above 16,384 are refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velkora::platform {

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The error is the decoder's text.
std::expected<DecodedImage, std::string> decode_image_rgba(std::span<const unsigned char> bytes);

}  // namespace velkora::platform
