#pragma once
// Scaling of 4-byte-per-pixel images (blue, green, red, unused) on the CPU.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/screen_reader.hpp"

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

// As box_downscale, for a source of which only the `dirty` rectangles (in source pixels) changed
// since `out` was made from it: only the output pixels whose source blocks meet them are made
// again, with the same result as a whole downscale. Falls back to box_downscale when most pixels
// are affected or when `out` does not have the output size.
void box_downscale_dirty(const ImageView& src, std::uint32_t width, std::uint32_t height,
                         std::span<const platform::PixelRect> dirty, std::vector<std::uint8_t>& out,
                         std::vector<std::uint8_t>& scratch);

// Reduces `src` to width × height by taking for output pixel (x, y) the source pixel
// (x × W / width, y × H / height). `out` (height rows of width × 4 bytes) must be large enough.
void nearest_resample(const ImageView& src, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

}  // namespace velkora::resource::screen
