/*
 * Places the colours rendered for one unit into the bytes of its output's frame.
 * map_segment_colors builds one Dimmer and takes the path for the unit's type: a single LED, a
 * straight run, or a lookup through the map. slot_geometry gives the grid to render, and it shares
 * matrix_grid with map_matrix, so that both agree on which cell an index means. Offsets and counts
 * are 64-bit values that may exceed the frame, so they are checked against its size before a
 * write.
 */
#include "manager/engine/color_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace velkora::manager::engine {
namespace {

// The grid an effect renders for a matrix map, cut to kMaxMatrixCells cells. An empty grid
// (width or height 0) renders one colour, which every entry of its map shows.
SlotGeometry matrix_grid(const api::MatrixMap& map) {
    if (map.width == 0 || map.height == 0) return {1, 1};
    // The width is cut first and is at least 1 here, so the next line cannot divide by zero. A 300
    // x 300 map keeps its width and gets 65536 / 300 = 218 rows, 65400 cells in all.
    const std::uint64_t width = std::min(map.width, kMaxMatrixCells);
    return {width, std::min(map.height, kMaxMatrixCells / width)};
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects the overflow before the multiplication can wrap.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Copies LEDs, dimmed when the brightness is below 100.
class Dimmer {
public:
    explicit Dimmer(std::uint8_t brightness) : full_(brightness >= 100), factor_(static_cast<float>(brightness) / 100.0f) {}

    bool full() const { return full_; }

    void put(std::uint8_t* to, const std::uint8_t* from) const {
        if (full_) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            return;
        }
        for (int c = 0; c < 3; ++c) to[c] = scale(from[c]);
    }

private:
    std::uint8_t scale(std::uint8_t v) const {
        const float scaled = std::roundf(static_cast<float>(v) * factor_);
        return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
    }

    bool full_;
    float factor_;
};

void map_linear(std::span<const std::uint8_t> source, const SegmentPlacement& p, std::span<std::uint8_t> destination,
                const Dimmer& dim) {
    const std::uint64_t source_leds = source.size() / 3;
    const std::uint64_t destination_leds = destination.size() / 3;
    if (p.offset >= destination_leds) return;
    // The mirror spans d, the unit's rendered run, not the n LEDs that fit. With d = 10, offset 6
    // and a 10-LED output, n is 4 and a flipped unit shows source LEDs 9, 8, 7 and 6.
    const std::uint64_t d = std::min(p.leds_count, source_leds);
    const std::uint64_t n = std::min(destination_leds - p.offset, d);
    std::uint8_t* out = destination.data() + p.offset * 3;
    if (!p.flip_horizontal && dim.full()) {
        std::memcpy(out, source.data(), n * 3);
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t from = p.flip_horizontal ? d - 1 - i : i;
        dim.put(out + i * 3, source.data() + from * 3);
    }
}

void map_matrix(std::span<const std::uint8_t> source, const SegmentPlacement& p, std::span<std::uint8_t> destination,
                const Dimmer& dim) {
    const api::MatrixMap& map = *p.matrix;
    const SlotGeometry grid = matrix_grid(map);
    const std::uint64_t cells = saturating_product(map.width, map.height);
    const std::uint64_t source_leds = source.size() / 3;
    const std::uint64_t destination_leds = destination.size() / 3;
    for (std::uint64_t k = 0; k < map.map.size(); ++k) {
        const std::int64_t entry = map.map[k];
        if (entry < 0) continue;
        std::uint64_t from = 0;  // an empty grid: every entry shows the one colour rendered
        if (cells != 0) {
            // Entries past the grid (a map longer than width x height) show its last cell.
            const std::uint64_t cell = std::min(k, cells - 1);
            // Entries are laid out by the stored map's width, not the cut grid's. For a 70000 x 2
            // map the grid is 65536 x 1, so entry 65536 is skipped by its column and entry 70000
            // by its row.
            const std::uint64_t row = cell / map.width;
            const std::uint64_t column = cell % map.width;
            if (row >= grid.height || column >= grid.width) continue;  // outside the grid the effect renders
            const std::uint64_t sampled_column = p.flip_horizontal ? grid.width - 1 - column : column;
            const std::uint64_t sampled_row = p.flip_vertical ? grid.height - 1 - row : row;
            // In a 4 x 2 grid, entry 1 reads cell 2 with a horizontal flip and cell 6 with both
            // flips.
            from = sampled_row * grid.width + sampled_column;
        }
        if (from >= source_leds) return;
        const auto led = static_cast<std::uint64_t>(entry);
        // The second test must come before the third, whose subtraction would otherwise wrap;
        // offset + led is not compared because that sum could wrap too. With 10 LEDs and led 3,
        // offset 7 is skipped, as it would name LED 10.
        if (led >= p.leds_count || led >= destination_leds || p.offset >= destination_leds - led) continue;
        dim.put(destination.data() + (p.offset + led) * 3, source.data() + from * 3);
    }
}

}  // namespace

SlotGeometry slot_geometry(api::SegmentType type, std::uint64_t leds_count, const api::MatrixMap* matrix) {
    switch (type) {
        case api::SegmentType::Single: return {1, 1};
        case api::SegmentType::Linear: return {leds_count, 1};
        case api::SegmentType::Matrix:
        case api::SegmentType::Preset:
            if (matrix) return matrix_grid(*matrix);
            return {leds_count, 1};
    }
    return {leds_count, 1};
}

std::uint64_t slot_led_count(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t product = saturating_product(width, height);
    // A unit without LEDs (0 x 1) still counts as one colour; the saturated product marks an
    // overflow.
    if (product == 0 || product == std::numeric_limits<std::uint64_t>::max()) return 1;
    return product;
}

void map_segment_colors(std::span<const std::uint8_t> source, const SegmentPlacement& placement,
                        std::span<std::uint8_t> destination) {
    const Dimmer dim(placement.brightness);
    switch (placement.segment_type) {
        case api::SegmentType::Single:
            // One LED is written whatever leds_count says, and flips have no effect.
            if (source.size() >= 3 && placement.offset < destination.size() / 3)
                dim.put(destination.data() + placement.offset * 3, source.data());
            return;
        case api::SegmentType::Linear: map_linear(source, placement, destination, dim); return;
        case api::SegmentType::Matrix:
        case api::SegmentType::Preset:
            if (placement.matrix)
                map_matrix(source, placement, destination, dim);
            else
                map_linear(source, placement, destination, dim);
            return;
    }
}

ControllerResult apply_output_led_count(const SharedController& controller, std::string_view output_id,
                                        std::uint64_t leds_count, bool push_black) {
    Frame black;
    if (push_black) black.push_back({std::string(output_id), std::vector<std::uint8_t>(leds_count * 3, 0)});
    const std::string id(output_id);
    auto set = controller->with([&](Controller& c) { return c.set_output_led_count(id, leds_count); });
    // A failed count change is returned as it is and no frame follows, so the black frame, sized
    // for the new count, goes out only after the controller has accepted that count.
    if (!set || !push_black) return set;
    return controller->update(black);  // a frame, so outside the controller's lock
}

}  // namespace velkora::manager::engine
