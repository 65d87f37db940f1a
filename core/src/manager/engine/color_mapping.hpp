#pragma once
// Where one render unit's colours land in its output's frame. An effect renders a unit as a row
// or grid of colours in its own order (a grid row by row); `map_segment_colors` places them at
// the unit's offset, in its type's order, mirrored by its flips and dimmed by its brightness.
// Frames are three bytes (red, green, blue) per LED.
//
// A unit's grid: Single 1 x 1; Linear LED count x 1; Matrix and Preset the map's width x height
// (at most kMaxMatrixCells cells: a larger stored map is cut to its first rows, or to its first
// columns when one row is already too wide; 1 x 1 for a map of width or height 0, whose entries
// all show the one colour), or LED count x 1 without a map.

#include <cstdint>
#include <span>
#include <string_view>

#include "api/layout.hpp"
#include "manager/controller.hpp"

namespace velkora::manager::engine {

inline constexpr std::uint64_t kMaxMatrixCells = 65536;

struct SlotGeometry {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool operator==(const SlotGeometry&) const = default;
};

SlotGeometry slot_geometry(api::SegmentType type, std::uint64_t leds_count, const api::MatrixMap* matrix);
// width x height, or 1 when that is 0 or does not fit in 64 bits.
std::uint64_t slot_led_count(std::uint64_t width, std::uint64_t height);

struct SegmentPlacement {
    std::uint64_t leds_count = 0;
    std::uint64_t offset = 0;  // the unit's first LED in the output
    const api::MatrixMap* matrix = nullptr;
    std::uint8_t brightness = 100;  // percent; 100 and more leave colours as they are
    api::SegmentType segment_type = api::SegmentType::Linear;
    bool flip_horizontal = false;
    bool flip_vertical = false;
};

// Writes the unit's LEDs of `destination` and nothing else; never fails, never allocates.
// Map entries past width x height show the grid's last cell, and every entry of an empty grid
// (width or height 0) the first colour rendered. Cells of a cut grid that lie outside it are
// skipped, map entries naming no LED or an LED at or past the unit's count are skipped; a cell
// past the rendered frame ends the mapping.
void map_segment_colors(std::span<const std::uint8_t> source, const SegmentPlacement& placement,
                        std::span<std::uint8_t> destination);

// Sets the output's LED count under the controller's lock and, when that worked and `push_black`
// is set, sends one frame holding only that output, all black (through the handle's `update`).
ControllerResult apply_output_led_count(const SharedController& controller, std::string_view output_id,
                                        std::uint64_t leds_count, bool push_black);

}  // namespace velkora::manager::engine
