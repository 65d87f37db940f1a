#pragma once
// A subscription's copy of its last frame, the test whether a new frame differs from it, and the
// sampling of a grid of colours from one region of it.

#include <cstdint>
#include <vector>

#include "api/layout.hpp"
#include "resource/effect_services.hpp"
#include "resource/screen/capture_types.hpp"

namespace velkora::resource::screen {

struct ScreenFrameStore {
    std::vector<std::uint8_t> pixels;
    std::vector<DirtyRect> dirty_rects;  // of the last stored frame; kept, not used by sampling
    std::uint64_t stride = 0;
    std::uint64_t sequence = 0;  // 0 until the first frame; advanced on every change, never 0 again
    std::uint64_t digest = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    bool has_frame = false;
};

// The 64-bit digest of a frame (SipHash-1-3, keys 0) over its sizes, stride and pixels.
std::uint64_t frame_digest(const CapturedFrame& frame);

// Stores `frame` unless it equals the stored one (then only its dirty rectangles are taken);
// true when it was stored.
bool store_screen_frame(ScreenFrameStore& store, const CapturedFrame& frame);

struct PixelRegion {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 1;
    std::uint32_t height = 1;

    bool operator==(const PixelRegion&) const = default;
};

// The region's rectangle in the pixels of a frame of frame_width × frame_height. A custom
// region is given in reference pixels (a reference extent of 0 stands for the frame's); it is
// clamped into the reference size and keeps an extent of at least one pixel.
PixelRegion region_pixel_rect(const api::ScreenRegion& region, std::uint32_t reference_width,
                              std::uint32_t reference_height, std::uint32_t frame_width, std::uint32_t frame_height);

// Samples the request's grid from the stored frame at the centres of its cells (0xRRGGBB, 0
// outside the stored pixels); false when the store holds no frame. When nothing changed since
// the request's cache was written (frame, grid, region, screen) the output is left as it is.
bool sample_screen_grid(const ScreenFrameStore& store, bool changed, const ScreenSampleRequest& request);

}  // namespace velkora::resource::screen
