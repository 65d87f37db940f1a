/*
 * Shrinks 4-byte-per-pixel images either by averaging 2×2 blocks step after step or by picking
 * nearest pixels. box_downscale runs the halving chain over the whole image and hands over to
 * nearest_resample when the chain would miss the requested size. box_downscale_dirty works out the
 * same chain in advance and runs it only on the source blocks behind changed output pixels, so it
 * relies on `out` still holding the previous result. Both use `scratch` for the intermediate
 * images.
 */
#include "resource/screen/image_scale.hpp"

#include <algorithm>
#include <cstring>

namespace velkora::resource::screen {

namespace {

// Copies the bytes instead of casting the pointer, so `p` needs no 4-byte alignment.
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The rounded per-byte mean of four pixels, two bytes of each at a time in 16-bit lanes.
inline std::uint32_t mean4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    // The mask leaves bytes 0 and 2 with eight free bits above each, so a lane's largest sum, 4 ×
    // 255 + 2 = 1022, cannot carry into the next lane. The added 2 per lane rounds to nearest with
    // halves going up: bytes 1, 2, 2, 2 give (7 + 2) >> 2 = 2. The final mask removes the bits
    // that the shift moves from the upper lane into the lower one.
    constexpr std::uint32_t m = 0x00FF00FF;
    const std::uint32_t even = (((a & m) + (b & m) + (c & m) + (d & m) + 0x00020002) >> 2) & m;
    const std::uint32_t odd =
        ((((a >> 8) & m) + ((b >> 8) & m) + ((c >> 8) & m) + ((d >> 8) & m) + 0x00020002) >> 2) & m;
    return even | (odd << 8);
}

// One halving step of `src` into `dst` (rows of dst width × 4 bytes, packed).
ImageView halve(const ImageView& src, std::uint8_t* dst) {
    // An odd side loses its last row or column: a width of 5 gives 2 output pixels, made from
    // source columns 0 to 3.
    const std::uint32_t w = std::max(src.width / 2, 1u);
    const std::uint32_t h = std::max(src.height / 2, 1u);
    // With a width of 1 the offset 0 reads the same pixel twice, so the mean stays correct without
    // reading past the row; r1 = r0 does the same for a height of 1.
    const std::size_t right = src.width > 1 ? 4 : 0;  // offset of the second pixel of a pair
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* r0 = src.data + std::size_t{2} * y * src.stride;
        const std::uint8_t* r1 = src.height > 1 ? r0 + src.stride : r0;
        std::uint8_t* d = dst + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t p = std::size_t{8} * x;
            const std::uint32_t v =
                mean4(load32(r0 + p), load32(r0 + p + right), load32(r1 + p), load32(r1 + p + right));
            std::memcpy(d + std::size_t{4} * x, &v, 4);
        }
    }
    return ImageView{dst, std::size_t{w} * 4, w, h};
}

}  // namespace

void box_downscale(const ImageView& src, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out,
                   std::vector<std::uint8_t>& scratch) {
    out.resize(std::size_t{width} * height * 4);
    // Intermediate steps alternate between the two halves of `scratch`; the last writes `out`.
    const std::size_t half = std::size_t{std::max(src.width / 2, 1u)} * std::max(src.height / 2, 1u) * 4;
    // Each half holds the result of the first step, the largest one, so later steps fit too. Two
    // halves keep a step from overwriting the image it is still reading.
    if (scratch.size() < 2 * half) scratch.resize(2 * half);
    ImageView current = src;
    for (int step = 0;; ++step) {
        if (current.width == width && current.height == height) {
            // Already at the requested size: copying row by row drops any padding in the source
            // stride, since `out` is packed.
            for (std::uint32_t y = 0; y < height; ++y)
                std::memcpy(out.data() + std::size_t{y} * width * 4, current.data + y * current.stride,
                            std::size_t{width} * 4);
            return;
        }
        const std::uint32_t next_width = std::max(current.width / 2, 1u);
        const std::uint32_t next_height = std::max(current.height / 2, 1u);
        const bool stuck = next_width == current.width && next_height == current.height;
        if (stuck || next_width < width || next_height < height) {
            // Not a size that halving reaches: take the nearest pixels of the last step.
            nearest_resample(current, width, height, out.data());
            return;
        }
        const bool last = next_width == width && next_height == height;
        current = halve(current, last ? out.data() : scratch.data() + (step % 2) * half);
        if (last) return;
    }
}

void box_downscale_dirty(const ImageView& src, std::uint32_t width, std::uint32_t height,
                         std::span<const platform::PixelRect> dirty, std::vector<std::uint8_t>& out,
                         std::vector<std::uint8_t>& scratch) {
    // The halving steps, and the source block each output pixel is the mean of: a side doubles
    // its block in every step in which it is still longer than 1.
    std::uint32_t steps = 0;
    // For 1920×1080 to 60×33 the loop takes five steps and both block sides reach 32. The 33 block
    // rows cover 1056 source rows; the remaining 24 affect no output pixel, just as in the whole
    // downscale.
    std::uint32_t block_width = 1;
    std::uint32_t block_height = 1;
    for (std::uint32_t w = src.width, h = src.height; w != width || h != height; ++steps) {
        const std::uint32_t next_width = std::max(w / 2, 1u);
        const std::uint32_t next_height = std::max(h / 2, 1u);
        const bool stuck = next_width == w && next_height == h;
        if (stuck || next_width < width || next_height < height) return box_downscale(src, width, height, out, scratch);
        if (w > 1) block_width *= 2;
        if (h > 1) block_height *= 2;
        w = next_width;
        h = next_height;
    }
    // Without a halving step there is no block to average, and with a wrong size `out` cannot hold
    // the earlier result that unmarked pixels keep.
    if (steps == 0 || out.size() != std::size_t{width} * height * 4) return box_downscale(src, width, height, out, scratch);

    std::vector<std::uint8_t> marked(std::size_t{width} * height, 0);
    std::size_t count = 0;
    for (const platform::PixelRect& r : dirty) {
        if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0) continue;
        const std::uint32_t x0 = static_cast<std::uint32_t>(r.x) / block_width;
        const std::uint32_t y0 = static_cast<std::uint32_t>(r.y) / block_height;
        // The end is rounded up so that a partly touched block counts. With blocks 32 wide, x = 30
        // and width 4 give x0 = 0 and x_end = 65 / 32 = 2, marking columns 0 and 1. The 64-bit sum
        // cannot wrap.
        const std::uint64_t x_end = (std::uint64_t{static_cast<std::uint32_t>(r.x)} + r.width + block_width - 1) / block_width;
        const std::uint64_t y_end =
            (std::uint64_t{static_cast<std::uint32_t>(r.y)} + r.height + block_height - 1) / block_height;
        for (std::uint64_t y = y0; y < std::min<std::uint64_t>(y_end, height); ++y)
            for (std::uint64_t x = x0; x < std::min<std::uint64_t>(x_end, width); ++x)
                if (!marked[y * width + x]) marked[y * width + x] = 1, ++count;
    }
    // `count` counts a pixel once even where rectangles overlap, so this compares the real share
    // of affected pixels with one half.
    if (count * 2 > marked.size()) return box_downscale(src, width, height, out, scratch);

    // Each marked pixel: its block halved step by step, as the whole image would be.
    const std::size_t half = std::size_t{std::max(block_width / 2, 1u)} * std::max(block_height / 2, 1u) * 4;
    if (scratch.size() < 2 * half) scratch.resize(2 * half);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            if (!marked[std::size_t{y} * width + x]) continue;
            ImageView block{src.data + std::size_t{y} * block_height * src.stride + std::size_t{x} * block_width * 4,
                            src.stride, block_width, block_height};
            // Must use the same halve and the same number of steps as the whole image: the mean is
            // rounded in every step, so one average over the entire block could differ from its
            // neighbours' results by rounding.
            for (std::uint32_t step = 0; step < steps; ++step) block = halve(block, scratch.data() + (step % 2) * half);
            std::memcpy(out.data() + (std::size_t{y} * width + x) * 4, block.data, 4);
        }
}

void nearest_resample(const ImageView& src, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    for (std::uint32_t y = 0; y < height; ++y) {
        // The product is taken in 64 bits before dividing. As y < height, the result stays below
        // src.height: 10 rows reduced to 3 take rows 0, 3 and 6.
        const std::uint64_t sy = std::uint64_t{y} * src.height / height;
        const std::uint8_t* row = src.data + sy * src.stride;
        std::uint8_t* d = out + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint64_t sx = std::uint64_t{x} * src.width / width;
            std::memcpy(d + std::size_t{4} * x, row + sx * 4, 4);
        }
    }
}

}  // namespace velkora::resource::screen
