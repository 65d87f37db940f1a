#include "resource/screen/sampling.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::resource::screen {
namespace {

using api::ScreenRegion;
using Kind = ScreenRegion::Kind;

// A frame whose pixel (x, y) has the colour 0xXXYY00 (red = x, green = y).
struct CoordinateFrame {
    CoordinateFrame(std::uint32_t w, std::uint32_t h, std::uint32_t sw = 0, std::uint32_t sh = 0) : pixels(w * h * 4) {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                pixels[(y * w + x) * 4 + 2] = static_cast<std::uint8_t>(x);
                pixels[(y * w + x) * 4 + 1] = static_cast<std::uint8_t>(y);
            }
        frame = {pixels, {}, std::uint64_t{w} * 4, w, h, sw, sh};
    }
    std::vector<std::uint8_t> pixels;
    CapturedFrame frame;
};

std::int64_t at(std::uint32_t x, std::uint32_t y) { return (std::int64_t{x} << 16) | (std::int64_t{y} << 8); }

struct Sampler {
    std::vector<std::int64_t> output;
    ScreenSampleCache cache;
    ScreenSampleRequest request(std::uint64_t columns, std::uint64_t rows, ScreenRegion region = {},
                                std::uint64_t region_key = 0) {
        if (output.size() != columns * rows) output.assign(columns * rows, -1);
        ScreenSampleRequest r;
        r.columns = columns;
        r.rows = rows;
        r.region = region;
        r.region_key = region_key;
        r.output = &output;
        r.cache = &cache;
        return r;
    }
};

TEST(ScreenSampling, MapsRegionsOntoFramePixels) {
    const struct {
        ScreenRegion region;
        std::uint32_t ref_w, ref_h, frame_w, frame_h;
        PixelRegion rect;
    } cases[] = {
        {{Kind::Full, {}}, 1920, 1080, 60, 33, {0, 0, 60, 33}},
        {{Kind::Top, {}}, 1920, 1080, 60, 33, {0, 0, 60, 1}},
        {{Kind::Bottom, {}}, 1920, 1080, 60, 33, {0, 32, 60, 1}},
        {{Kind::Left, {}}, 1920, 1080, 60, 33, {0, 0, 1, 33}},
        {{Kind::Right, {}}, 1920, 1080, 60, 33, {59, 0, 1, 33}},
        {{Kind::Full, {}}, 0, 0, 0, 0, {0, 0, 1, 1}},
        // The left half of a 1920×1080 display in a 60×33 frame.
        {ScreenRegion::custom(0, 0, 960, 1080), 1920, 1080, 60, 33, {0, 0, 30, 33}},
        {ScreenRegion::custom(100, 50, 200, 100), 1920, 1080, 60, 33, {3, 1, 7, 4}},
        // Wholly beyond the reference size: the last pixel column and row.
        {ScreenRegion::custom(5000, 3000, 10, 10), 1920, 1080, 60, 33, {59, 32, 1, 1}},
        // An extent of 0 counts as 1; a huge one ends at the reference edge.
        {ScreenRegion::custom(960, 540, 0, 0xFFFFFFFFu), 1920, 1080, 60, 33, {30, 16, 1, 17}},
        // A reference extent of 0 stands for the frame's.
        {ScreenRegion::custom(10, 5, 20, 10), 0, 0, 60, 33, {10, 5, 20, 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(region_pixel_rect(c.region, c.ref_w, c.ref_h, c.frame_w, c.frame_h), c.rect)
            << static_cast<int>(c.region.kind) << " " << c.region.rect.x << "," << c.region.rect.y;
}

TEST(ScreenSampling, SamplesCellCentres) {
    CoordinateFrame f(64, 36);
    ScreenFrameStore store;
    ASSERT_TRUE(store_screen_frame(store, f.frame));
    Sampler s;
    ASSERT_TRUE(sample_screen_grid(store, true, s.request(1, 1)));
    EXPECT_EQ(s.output, std::vector<std::int64_t>{at(32, 18)});  // 31.5 and 17.5 round away from zero

    ASSERT_TRUE(sample_screen_grid(store, true, s.request(1, 3, {Kind::Top, {}}, 1)));
    EXPECT_EQ(s.output, (std::vector<std::int64_t>{at(32, 0), at(32, 0), at(32, 0)}));
    ASSERT_TRUE(sample_screen_grid(store, true, s.request(4, 1, {Kind::Right, {}}, 4)));
    EXPECT_EQ(s.output, (std::vector<std::int64_t>{at(63, 18), at(63, 18), at(63, 18), at(63, 18)}));
    ASSERT_TRUE(sample_screen_grid(store, true, s.request(2, 2)));
    EXPECT_EQ(s.output, (std::vector<std::int64_t>{at(16, 9), at(47, 9), at(16, 26), at(47, 26)}));
}

TEST(ScreenSampling, TakesCustomRegionsInSourcePixels) {
    // A 64×36 frame of a 1280×720 display: the region's right half in display pixels.
    CoordinateFrame f(64, 36, 1280, 720);
    ScreenFrameStore store;
    store_screen_frame(store, f.frame);
    Sampler s;
    auto request = s.request(1, 1, ScreenRegion::custom(640, 0, 640, 720), 9);
    request.reference_size = std::pair<std::uint32_t, std::uint32_t>{10, 10};  // the frame's own size wins
    ASSERT_TRUE(sample_screen_grid(store, true, request));
    EXPECT_EQ(s.output, std::vector<std::int64_t>{at(48, 18)});

    // Without a source size the request's reference size is taken.
    CoordinateFrame bare(64, 36);
    ScreenFrameStore plain;
    store_screen_frame(plain, bare.frame);
    request.reference_size = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
    ASSERT_TRUE(sample_screen_grid(plain, true, request));
    EXPECT_EQ(s.output, std::vector<std::int64_t>{at(48, 18)});
}

TEST(ScreenSampling, WritesOnlyWhatTheOutputAndThePixelsHold) {
    CoordinateFrame f(4, 4);
    f.frame.pixels = std::span(f.pixels).first(4 * 4 * 2 + 3);  // two rows and a bit
    ScreenFrameStore store;
    store_screen_frame(store, f.frame);
    Sampler s;
    auto request = s.request(1, 4);
    s.output.resize(3);  // shorter than the grid
    ASSERT_TRUE(sample_screen_grid(store, true, request));
    // The cells sample rows 0, 1 and 2; row 2 lies beyond the stored bytes, the fourth cell beyond
    // the output.
    EXPECT_EQ(s.output, (std::vector<std::int64_t>{at(2, 0), at(2, 1), 0}));
}

TEST(ScreenSampling, SkipsSamplingWhileNothingChanged) {
    CoordinateFrame f(64, 36);
    ScreenFrameStore store;
    EXPECT_FALSE(sample_screen_grid(store, true, Sampler{}.request(1, 1)));  // no frame yet

    ASSERT_TRUE(store_screen_frame(store, f.frame));
    Sampler s;
    ASSERT_TRUE(sample_screen_grid(store, true, s.request(1, 1)));
    EXPECT_EQ(s.cache.last_sequence, 1u);
    EXPECT_FALSE(store_screen_frame(store, f.frame));  // the same frame again
    EXPECT_EQ(store.sequence, 1u);

    s.output = {-7};  // untouched by a cache hit
    ASSERT_TRUE(sample_screen_grid(store, false, s.request(1, 1)));
    EXPECT_EQ(s.output, std::vector<std::int64_t>{-7});
    // Another region key, grid or screen key samples again.
    ASSERT_TRUE(sample_screen_grid(store, false, s.request(1, 1, {Kind::Top, {}}, 1)));
    EXPECT_EQ(s.output, std::vector<std::int64_t>{at(32, 0)});
    s.output = {-7};
    auto other_screen = s.request(1, 1, {Kind::Top, {}}, 1);
    other_screen.screen_index_key = 1;
    ASSERT_TRUE(sample_screen_grid(store, false, other_screen));
    EXPECT_EQ(s.output, std::vector<std::int64_t>{at(32, 0)});
    ASSERT_TRUE(sample_screen_grid(store, false, s.request(2, 1, {Kind::Top, {}}, 1)));
    EXPECT_EQ(s.output, (std::vector<std::int64_t>{at(16, 0), at(47, 0)}));
}

TEST(ScreenSampling, StoresChangedFramesWithANeverZeroSequence) {
    CoordinateFrame a(8, 8);
    ScreenFrameStore store;
    store.sequence = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(store_screen_frame(store, a.frame));
    EXPECT_EQ(store.sequence, 1u);

    // Same pixels, other source size: a change.
    CapturedFrame resized = a.frame;
    resized.source_width = 16;
    EXPECT_TRUE(store_screen_frame(store, resized));
    EXPECT_EQ(store.sequence, 2u);

    // Only the dirty rectangles differ: not a change, but they are kept.
    const DirtyRect dirty[] = {{1, 2, 3, 4}};
    resized.dirty_rects = dirty;
    EXPECT_FALSE(store_screen_frame(store, resized));
    EXPECT_EQ(store.dirty_rects, std::vector<DirtyRect>(std::begin(dirty), std::end(dirty)));

    a.pixels[5] ^= 1;
    EXPECT_TRUE(store_screen_frame(store, a.frame));
    EXPECT_EQ(store.pixels, a.pixels);
    EXPECT_TRUE(store.dirty_rects.empty());
}

}  // namespace
}  // namespace velkora::resource::screen
