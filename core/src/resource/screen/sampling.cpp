/*
 * Keeps a subscription's own copy of its last frame and reads a grid of colours out of it.
 * store_screen_frame compares digests to decide whether a grabbed frame is new, and advances the
 * sequence if it is. sample_screen_grid uses that sequence, together with the request's keys, to
 * skip work when the cached answer still holds; otherwise it maps the region onto the frame and
 * writes one packed colour per cell. A frame must be stored before sampling can succeed.
 */
#include "resource/screen/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/siphash.hpp"

namespace velkora::resource::screen {

std::uint64_t frame_digest(const CapturedFrame& frame) {
    util::SipHasher h = util::sip13_hasher();
    // The sizes go in with the pixels, so the same bytes in another shape give another digest.
    h.write_u32(frame.width);
    h.write_u32(frame.height);
    h.write_u64(frame.stride);
    h.write_u32(frame.source_width);
    h.write_u32(frame.source_height);
    h.write_u64(frame.pixels.size());
    h.write(frame.pixels);
    return h.finish();
}

bool store_screen_frame(ScreenFrameStore& store, const CapturedFrame& frame) {
    const std::uint64_t digest = frame_digest(frame);
    // The digest stands in for a byte-by-byte comparison of the pixels. Clearing has_frame forces
    // the next frame to be stored even if it is identical.
    if (store.has_frame && store.width == frame.width && store.height == frame.height && store.stride == frame.stride &&
        store.source_width == frame.source_width && store.source_height == frame.source_height &&
        store.digest == digest) {
        store.dirty_rects.assign(frame.dirty_rects.begin(), frame.dirty_rects.end());
        return false;
    }
    store.width = frame.width;
    store.height = frame.height;
    store.stride = frame.stride;
    store.source_width = frame.source_width;
    store.source_height = frame.source_height;
    store.digest = digest;
    store.has_frame = true;
    // Copies are needed because the frame's views end with the capturer's next grab.
    store.pixels.assign(frame.pixels.begin(), frame.pixels.end());
    store.dirty_rects.assign(frame.dirty_rects.begin(), frame.dirty_rects.end());
    // Wraps to 1, since 0 means that no frame was stored yet.
    store.sequence = store.sequence == std::numeric_limits<std::uint64_t>::max() ? 1 : store.sequence + 1;
    return true;
}

namespace {

struct Span1D {
    std::uint32_t start;
    std::uint32_t extent;
};

// One axis of a custom region: start s and extent e in reference pixels (reference extent r, 0
// meaning the frame's) mapped onto a frame extent f.
Span1D map_axis(std::uint32_t s, std::uint32_t e, std::uint32_t r, std::uint32_t f) {
    // The caller passes f >= 1, so r is at least 1 from here on and neither r - 1 nor the
    // divisions can fail.
    if (r == 0) r = f;
    const std::uint64_t s0 = std::min<std::uint64_t>(s, r - 1);
    const std::uint64_t end = std::min<std::uint64_t>(s0 + std::max<std::uint32_t>(e, 1), 0xFFFFFFFFu);
    const std::uint64_t s1 = std::max(std::min<std::uint64_t>(end, r), s0 + 1);
    // The start rounds down and the end rounds up, so each frame pixel the region touches is
    // included. Start 100 and extent 1 of 1920, on a frame extent of 60, give p0 = 6000 / 1920 = 3
    // and p1 = 7979 / 1920 = 4: one pixel at 3.
    std::uint64_t p0 = s0 * f / r;
    std::uint64_t p1 = (s1 * f + r - 1) / r;
    p0 = std::min<std::uint64_t>(p0, f - 1);
    p1 = std::min<std::uint64_t>(std::max(p1, p0 + 1), f);
    return {static_cast<std::uint32_t>(p0), static_cast<std::uint32_t>(std::max<std::uint64_t>(p1 - p0, 1))};
}

// Rounds half away from zero; negative results become 0.
std::uint64_t round_offset(float value) {
    const float r = std::round(value);
    return r <= 0.0f ? 0 : static_cast<std::uint64_t>(r);
}

std::uint64_t saturating_offset(std::uint64_t py, std::uint64_t stride, std::uint64_t px) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // On overflow the result is the largest offset, which fails the caller's bounds check and
    // yields colour 0 instead of wrapping round to a valid pixel.
    if (stride != 0 && py > max / stride) return max;
    const std::uint64_t row = py * stride;
    if (px > (max - row) / 4) return max;
    return row + px * 4;
}

}  // namespace

PixelRegion region_pixel_rect(const api::ScreenRegion& region, std::uint32_t reference_width,
                              std::uint32_t reference_height, std::uint32_t frame_width, std::uint32_t frame_height) {
    using Kind = api::ScreenRegion::Kind;
    // A frame size of 0 is raised to 1 so that w - 1 and h - 1 below cannot wrap.
    const std::uint32_t w = std::max(frame_width, 1u);
    const std::uint32_t h = std::max(frame_height, 1u);
    switch (region.kind) {
    case Kind::Full: return {0, 0, w, h};
    case Kind::Top: return {0, 0, w, 1};
    case Kind::Bottom: return {0, h - 1, w, 1};
    case Kind::Left: return {0, 0, 1, h};
    case Kind::Right: return {w - 1, 0, 1, h};
    case Kind::Custom: break;
    }
    const Span1D x = map_axis(region.rect.x, region.rect.width, reference_width, w);
    const Span1D y = map_axis(region.rect.y, region.rect.height, reference_height, h);
    return {x.start, y.start, x.extent, y.extent};
}

bool sample_screen_grid(const ScreenFrameStore& store, bool changed, const ScreenSampleRequest& request) {
    if (!store.has_frame) return false;
    const std::pair<std::uint64_t, std::uint64_t> grid{request.columns, request.rows};
    ScreenSampleCache* cache = request.cache;
    // On a hit the output is not written, so the caller must pass the buffer that still holds the
    // earlier colours.
    if (!changed && cache != nullptr && cache->last_sequence == store.sequence && cache->last_grid == grid &&
        cache->last_region_key == request.region_key && cache->last_screen_index_key == request.screen_index_key)
        return true;

    const std::uint32_t width = std::max(store.width, 1u);
    const std::uint32_t height = std::max(store.height, 1u);
    const std::uint64_t stride = std::max<std::uint64_t>(store.stride, 1);
    std::uint32_t ref_width = width;
    std::uint32_t ref_height = height;
    // The captured size recorded with the frame takes precedence over the request's reference
    // size; with neither, the region is read in frame pixels.
    if (store.source_width != 0 && store.source_height != 0) {
        ref_width = store.source_width;
        ref_height = store.source_height;
    } else if (request.reference_size) {
        ref_width = request.reference_size->first;
        ref_height = request.reference_size->second;
    }
    const PixelRegion rect = region_pixel_rect(request.region, ref_width, ref_height, width, height);

    if (std::vector<std::int64_t>* output = request.output) {
        const std::uint64_t columns = std::max<std::uint64_t>(request.columns, 1);
        const std::uint64_t rows = std::max<std::uint64_t>(request.rows, 1);
        const std::size_t length = output->size();
        const std::size_t bytes = store.pixels.size();
        // One less than the extent, so a cell centre rounds to a pixel inside the region. Four
        // columns over 8 pixels give 0.875, 2.625, 4.375 and 6.125, that is pixels 1, 3, 4 and 6.
        const float span_x = static_cast<float>(rect.width - 1);
        const float span_y = static_cast<float>(rect.height - 1);
        std::uint64_t index = 0;
        // Indexes only grow, so the walk ends with the output.
        for (std::uint64_t r = 0; r < rows && index < length; ++r) {
            const std::uint64_t py =
                rect.y + round_offset((static_cast<float>(r) + 0.5f) / static_cast<float>(rows) * span_y);
            for (std::uint64_t c = 0; c < columns && index < length; ++c, ++index) {
                const std::uint64_t px =
                    rect.x + round_offset((static_cast<float>(c) + 0.5f) / static_cast<float>(columns) * span_x);
                const std::uint64_t offset = saturating_offset(py, stride, px);
                std::int64_t value = 0;
                // Three bytes are read, so at least three must remain; testing offset < bytes
                // first keeps the subtraction from wrapping.
                if (offset < bytes && bytes - offset > 2) {
                    const std::uint8_t* p = store.pixels.data() + offset;
                    // Reorders blue, green, red in memory into 0xRRGGBB: bytes 10, 20, 30 (hex)
                    // become 0x302010.
                    value = (std::int64_t{p[2]} << 16) | (std::int64_t{p[1]} << 8) | p[0];
                }
                (*output)[index] = value;
            }
        }
    }
    if (cache != nullptr) {
        cache->last_sequence = store.sequence;
        cache->last_grid = grid;
        cache->last_region_key = request.region_key;
        cache->last_screen_index_key = request.screen_index_key;
    }
    return true;
}

}  // namespace velkora::resource::screen
