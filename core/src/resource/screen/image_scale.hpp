#pragma once
// Scaling of 4-byte-per-pixel images (blue, green, red, unused) on the CPU.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkora::resource::screen {

struct ImageView {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reduces `src` to width × height (a size that repeated halving of its size reaches, as
// fit_to_pixel_budget gives it) by halving it step by step, each output pixel of a step being
// the rounded mean of a 2×2 block; a side of 1 stays 1. `out` receives height rows of width × 4
// bytes; `scratch` holds the intermediate steps and is kept for the next call.
void box_downscale(const ImageView& src, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out,
                   std::vector<std::uint8_t>& scratch);

// Reduces `src` to width × height by taking for output pixel (x, y) the source pixel
// (x × W / width, y × H / height). `out` (height rows of width × 4 bytes) must be large enough.
void nearest_resample(const ImageView& src, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

}  // namespace velkora::resource::screen
