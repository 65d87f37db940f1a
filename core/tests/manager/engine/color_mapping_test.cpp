// Where a unit's colours land in its output's frame, and the LED count change on a controller.

#include "manager/engine/color_mapping.hpp"

#include <gtest/gtest.h>

#include "../fake_controller.hpp"

namespace velkora::manager::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// LED i of the source is (i + 1, 10 (i + 1), 0), so every source LED is recognisable.
Bytes numbered(std::size_t leds) {
    // The first channel is unique for up to 255 LEDs; the cast to a byte wraps after that, and LED
    // 256 would read as black.
    Bytes out;
    for (std::size_t i = 0; i < leds; ++i) out.insert(out.end(), {std::uint8_t(i + 1), std::uint8_t(10 * (i + 1)), 0});
    return out;
}

// The source LED (1-based) each destination LED shows, 0 for black.
std::vector<int> shown(const Bytes& destination) {
    // Looks at the first of each three bytes only, which is enough to recognise an LED because the
    // numbering starts at 1.
    std::vector<int> out;
    for (std::size_t i = 0; i < destination.size(); i += 3) out.push_back(destination[i]);
    return out;
}

// The destination starts black, so an LED the mapping never writes shows as 0 in the expected
// lists.
std::vector<int> map_into(std::size_t destination_leds, const Bytes& source, const SegmentPlacement& placement) {
    Bytes destination(destination_leds * 3, 0);
    map_segment_colors(source, placement, destination);
    return shown(destination);
}

// Type and brightness keep their defaults, under which the unit is a line and its colours pass
// unchanged.
SegmentPlacement linear(std::uint64_t leds, std::uint64_t offset, bool flip = false) {
    SegmentPlacement p;
    p.leds_count = leds;
    p.offset = offset;
    p.flip_horizontal = flip;
    return p;
}

TEST(MapSegmentColors, BrightnessScalesEveryChannelWithHalvesRoundedUp) {
    // At 50 percent 255 gives 127.5 and becomes 128, and 1 gives 0.5 and becomes 1; at 99 percent
    // 252.45 becomes 252. A brightness of 255 acts like 100 instead of overflowing the channel.
    const std::pair<std::uint8_t, Bytes> cases[] = {
        {100, {255, 1, 0}}, {255, {255, 1, 0}}, {50, {128, 1, 0}}, {0, {0, 0, 0}}, {99, {252, 1, 0}}};
    for (const auto& [brightness, expected] : cases) {
        SegmentPlacement p = linear(1, 0);
        p.brightness = brightness;
        // Filled with 9 so that brightness 0 has to write black rather than skip the LED.
        Bytes destination(3, 9);
        map_segment_colors(Bytes{255, 1, 0}, p, destination);
        EXPECT_EQ(destination, expected) << int(brightness);
    }
}

TEST(MapSegmentColors, LinearAndSingleWriteOnlyWhatFits) {
    struct Case {
        const char* what;
        std::size_t destination;
        std::size_t source;
        SegmentPlacement placement;
        std::vector<int> expected;
    };
    SegmentPlacement single;
    single.segment_type = api::SegmentType::Single;
    single.leds_count = 1;
    single.offset = 2;
    SegmentPlacement single_past = single;
    single_past.offset = 4;
    SegmentPlacement matrix_without_map = linear(3, 1);
    matrix_without_map.segment_type = api::SegmentType::Matrix;
    // The number of LEDs written is limited by the unit, the rendered frame and the room left
    // after the offset: offset 3 in an output of 5 leaves two. A reversed short frame turns around
    // within its own length, so two colours at offset 1 land as 2, 1 at the unit's start, not its
    // end. An offset equal to the output's size writes nothing.
    const Case cases[] = {
        {"reversed", 4, 4, linear(4, 0, true), {4, 3, 2, 1}},
        {"longer than the rest of the output", 5, 4, linear(4, 3), {0, 0, 0, 1, 2}},
        {"shorter rendered frame", 5, 2, linear(4, 1), {0, 1, 2, 0, 0}},
        {"reversed shorter frame", 5, 2, linear(4, 1, true), {0, 2, 1, 0, 0}},
        {"offset past the output", 3, 2, linear(2, 3), {0, 0, 0}},
        {"single", 4, 3, single, {0, 0, 1, 0}},
        {"single past the output", 4, 1, single_past, {0, 0, 0, 0}},
        {"matrix without map is a line", 5, 3, matrix_without_map, {0, 1, 2, 3, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(map_into(c.destination, numbered(c.source), c.placement), c.expected) << c.what;
}

TEST(MapSegmentColors, MatrixMapsSampleTheirFlippedCell) {
    // An entry's position is the grid cell and its value is the LED that shows this cell. With 1,
    // 0 the first cell goes to LED 1 and the second to LED 0, so the output reads 2, 1.
    const api::MatrixMap two_by_one{2, 1, {1, 0}};
    const api::MatrixMap grid{2, 2, {0, -1, 5, 1}};  // an empty cell, an LED past the unit
    const api::MatrixMap too_long{2, 1, {0, 1, 2, 3}};  // entries past width x height reuse the last cell
    const api::MatrixMap no_columns{0, 1, {0, -1, 2}};   // an empty grid: every entry shows source 0
    const api::MatrixMap no_rows{3, 0, {1, 0}};
    struct Case {
        const char* what;
        const api::MatrixMap* map;
        bool flip_h, flip_v;
        std::uint64_t leds;
        std::size_t source;
        std::vector<int> expected;
    };
    // Flips move the cell that is sampled, not the LED that is written. In the 2 by 2 grid LED 0
    // sits in cell 0 and LED 1 in cell 3; a vertical flip makes them sample cells 2 and 1, which
    // show as 3 and 2.
    const Case cases[] = {
        {"no flips", &two_by_one, false, false, 2, 2, {2, 1, 0, 0}},
        {"horizontal", &two_by_one, true, false, 2, 2, {1, 2, 0, 0}},
        {"entries skipped, the rest mapped", &grid, false, false, 2, 4, {1, 4, 0, 0}},
        {"vertical", &grid, false, true, 2, 4, {3, 2, 0, 0}},
        {"both", &grid, true, true, 2, 4, {4, 1, 0, 0}},
        {"a rendered frame too short ends the mapping", &two_by_one, false, false, 2, 1, {0, 1, 0, 0}},
        {"surplus entries show the last cell", &too_long, false, false, 4, 2, {1, 2, 2, 2}},
        {"surplus entries show the last cell, flipped", &too_long, true, false, 4, 2, {2, 1, 1, 1}},
        {"a map longer than its grid stops at the unit's LEDs", &too_long, false, false, 3, 2, {1, 2, 2, 0}},
        {"zero width", &no_columns, false, false, 4, 1, {1, 0, 1, 0}},
        {"zero height, flips change nothing", &no_rows, true, true, 4, 1, {1, 1, 0, 0}},
        {"an empty grid with nothing rendered", &no_rows, false, false, 4, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SegmentPlacement p;
        p.segment_type = api::SegmentType::Preset;
        // The placement only points at the map, so the map must outlive the call.
        p.matrix = c.map;
        p.leds_count = c.leds;
        p.flip_horizontal = c.flip_h;
        p.flip_vertical = c.flip_v;
        EXPECT_EQ(map_into(4, numbered(c.source), p), c.expected) << c.what;
    }
}

TEST(MapSegmentColors, AnEmptyGridRendersOneColour) {
    const api::MatrixMap no_columns{0, 1, {0, 1}};
    const api::MatrixMap no_rows{4, 0, {0}};
    const api::MatrixMap nothing{0, 0, {}};
    for (const api::MatrixMap* map : {&no_columns, &no_rows, &nothing}) {
        // One cell is still rendered when a dimension is zero, which gives the entries of such a
        // map a source 0 to show.
        EXPECT_EQ(slot_geometry(api::SegmentType::Matrix, 2, map), (SlotGeometry{1, 1})) << map->width << "x" << map->height;
        EXPECT_EQ(slot_geometry(api::SegmentType::Preset, 2, map), (SlotGeometry{1, 1})) << map->width << "x" << map->height;
    }
}

TEST(MapSegmentColors, AHugeStoredGridIsCutToTheCellLimit) {
    // The width of 4 is kept and the height is cut so that the product meets the limit.
    const api::MatrixMap huge{4, 1ull << 40, {0, 1, 2, 3}};
    EXPECT_EQ(slot_geometry(api::SegmentType::Matrix, 4, &huge), (SlotGeometry{4, kMaxMatrixCells / 4}));
    const api::MatrixMap wide{1ull << 40, 1, {0}};
    EXPECT_EQ(slot_geometry(api::SegmentType::Matrix, 1, &wide), (SlotGeometry{kMaxMatrixCells, 1}));
    // The product is 2 to the 66th, which wraps to 0 in 64 bits. Comparing the plain product with
    // the limit would let this grid through.
    const api::MatrixMap overflowing{1ull << 33, 1ull << 33, {0, 1}};
    const SlotGeometry cut = slot_geometry(api::SegmentType::Matrix, 2, &overflowing);
    EXPECT_LE(cut.width * cut.height, kMaxMatrixCells);

    SegmentPlacement p;
    p.segment_type = api::SegmentType::Matrix;
    p.matrix = &overflowing;
    p.leds_count = 2;
    // The placement still carries the uncut map while the frame has the cut size, so the mapping
    // has to cope with both; the first two cells must still reach the two LEDs.
    EXPECT_EQ(map_into(2, numbered(cut.width * cut.height), p), (std::vector<int>{1, 2}));
    // Single and Linear ignore the map: one cell for the first, the LED count for the second.
    EXPECT_EQ(slot_geometry(api::SegmentType::Single, 9, &huge), (SlotGeometry{1, 1}));
    EXPECT_EQ(slot_geometry(api::SegmentType::Linear, 9, &huge), (SlotGeometry{9, 1}));
}

TEST(ApplyOutputLedCount, SetsTheCountThenPushesOneBlackFrameOfThatOutput) {
    auto fake = std::make_unique<testing::FakeController>();
    fake->outputs_ = {testing::linear_output("a", 3), testing::linear_output("b", 3)};
    // The log and the raw pointer are taken before the fake moves into the handle, since fake is
    // empty afterwards; the pointer stays usable while the handle keeps the controller alive.
    auto log = fake->log;
    auto* raw = fake.get();
    auto controller = make_controller_handle(std::move(fake));

    // With the last argument false only the count is set and no frame is sent.
    ASSERT_TRUE(apply_output_led_count(controller, "a", 2, false));
    EXPECT_TRUE(log->frames.empty());
    ASSERT_TRUE(apply_output_led_count(controller, "b", 4, true));
    ASSERT_EQ(log->frames.size(), 1u);
    ASSERT_EQ(log->frames[0].size(), 1u);
    EXPECT_EQ(log->frames[0][0].id, "b");
    // Four LEDs of three bytes make 12: the black frame already has the new count, not the old 3.
    EXPECT_EQ(log->frames[0][0].colors, Bytes(12, 0));

    // The controller's own error text is passed on. The count is set before the frame is pushed,
    // so a refusal leaves the log at one frame.
    raw->refuse_led_count_ = "count refused";
    EXPECT_EQ(apply_output_led_count(controller, "a", 5, true).error(), "count refused");
    EXPECT_EQ(log->frames.size(), 1u) << "no frame after a refused count";
}

}  // namespace
}  // namespace velkora::manager::engine
