#include "resource/screen/image_scale.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::resource::screen {
namespace {

// An image whose pixel (x, y) is value(x, y) in all four bytes, rows `stride` bytes apart.
struct TestImage {
    template <class F>
    TestImage(std::uint32_t w, std::uint32_t h, F value, std::size_t pad = 0) : stride(w * 4 + pad), bytes(stride * h, 0xEE) {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) bytes[y * stride + x * 4 + c] = static_cast<std::uint8_t>(value(x, y) + c);
        view = {bytes.data(), stride, w, h};
    }
    std::size_t stride;
    std::vector<std::uint8_t> bytes;
    ImageView view;
};

// The first byte of every pixel of a packed image.
std::vector<int> first_bytes(const std::vector<std::uint8_t>& packed) {
    std::vector<int> out;
    for (std::size_t i = 0; i < packed.size(); i += 4) out.push_back(packed[i]);
    return out;
}

TEST(ImageScale, HalvesByRoundedMeansOfTwoByTwoBlocks) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> scratch;
    // 4×2: blocks {0,10,100,110} and {20,30,120,130}.
    TestImage a(4, 2, [](std::uint32_t x, std::uint32_t y) { return static_cast<int>(x * 10 + y * 100); }, 12);
    box_downscale(a.view, 2, 1, out, scratch);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{55, 56, 57, 58, 75, 76, 77, 78}));

    // Rounding: (1 + 2 + 2 + 2 + 2) / 4 = 1.75 → 2; 255s stay 255 (no carry between bytes).
    TestImage b(2, 2, [](std::uint32_t x, std::uint32_t y) { return x + y == 0 ? 1 : 2; });
    box_downscale(b.view, 1, 1, out, scratch);
    EXPECT_EQ(first_bytes(out), std::vector<int>{2});
    TestImage white(2, 2, [](std::uint32_t, std::uint32_t) { return 252; });
    box_downscale(white.view, 1, 1, out, scratch);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{252, 253, 254, 255}));
}

TEST(ImageScale, HalvesStepByStepAndDropsOddEdges) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> scratch;
    // 9×5 → 4×2 → 2×1: the last column and row of the source never count.
    TestImage odd(9, 5, [](std::uint32_t x, std::uint32_t y) { return x == 8 || y == 4 ? 200 : static_cast<int>(x); });
    box_downscale(odd.view, 2, 1, out, scratch);
    // Columns 0..3 give 0.5, 2.5 → 1, 3 → then 2; columns 4..7 give 5, 7 → 6.
    EXPECT_EQ(first_bytes(out), (std::vector<int>{2, 6}));

    // A side of 1 stays 1 while the other halves.
    TestImage column(1, 8, [](std::uint32_t, std::uint32_t y) { return static_cast<int>(y * 8); });
    box_downscale(column.view, 1, 2, out, scratch);
    EXPECT_EQ(first_bytes(out), (std::vector<int>{12, 44}));

    // The target size itself: rows copied without their padding.
    TestImage same(2, 2, [](std::uint32_t x, std::uint32_t y) { return static_cast<int>(x + 2 * y); }, 8);
    box_downscale(same.view, 2, 2, out, scratch);
    EXPECT_EQ(first_bytes(out), (std::vector<int>{0, 1, 2, 3}));
}

TEST(ImageScale, ScalesOnlyTheChangedBlocksWithTheWholeResult) {
    const struct {
        std::uint32_t w, h, out_w, out_h;
        platform::PixelRect change;
    } cases[] = {
        {640, 360, 40, 22, {170, 20, 30, 40}},   // the budget's size of a 640×360 screen
        {641, 363, 40, 22, {630, 350, 11, 13}},  // odd edges: the changed pixels were never counted
        {4, 64, 1, 8, {0, 9, 1, 1}},             // one side reaches 1 before the other
        {640, 360, 40, 22, {0, 0, 640, 200}},    // most of the screen: the whole is scaled again
    };
    for (const auto& c : cases) {
        std::uint32_t seed = 12345;
        auto noise = [&seed](std::uint32_t, std::uint32_t) { return static_cast<int>((seed = seed * 1103515245 + 12345) >> 24); };
        TestImage img(c.w, c.h, noise, 8);
        std::vector<std::uint8_t> partial, whole, scratch;
        box_downscale(img.view, c.out_w, c.out_h, partial, scratch);
        for (std::int32_t y = c.change.y; y < c.change.y + c.change.height; ++y)
            for (std::int32_t x = c.change.x; x < c.change.x + c.change.width; ++x)
                for (int b = 0; b < 4; ++b) img.bytes[y * img.stride + x * 4 + b] ^= 0x5A;
        const platform::PixelRect dirty[] = {c.change};
        box_downscale_dirty(img.view, c.out_w, c.out_h, dirty, partial, scratch);
        box_downscale(img.view, c.out_w, c.out_h, whole, scratch);
        EXPECT_EQ(partial, whole) << c.w << "x" << c.h;
    }
}

TEST(ImageScale, ResamplesByNearestPixels) {
    TestImage src(6, 4, [](std::uint32_t x, std::uint32_t y) { return static_cast<int>(x + 10 * y); }, 4);
    std::vector<std::uint8_t> out(3 * 2 * 4);
    nearest_resample(src.view, 3, 2, out.data());
    EXPECT_EQ(first_bytes(out), (std::vector<int>{0, 2, 4, 20, 22, 24}));
    std::vector<std::uint8_t> up(4 * 1 * 4);
    TestImage pair(2, 1, [](std::uint32_t x, std::uint32_t) { return static_cast<int>(x * 50); });
    nearest_resample(pair.view, 4, 1, up.data());
    EXPECT_EQ(first_bytes(up), (std::vector<int>{0, 0, 50, 50}));
}

}  // namespace
}  // namespace velkora::resource::screen
