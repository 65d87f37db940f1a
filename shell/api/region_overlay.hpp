#pragma once
// The screen-region picker: a dimmed window over one monitor (X11, override-redirect, on a
// display connection of its own) in which the user drags a rectangle with the left button. The
// answer is the rectangle in the monitor's pixels relative to its top-left corner, or nothing
// when the user cancels (Escape, a click, a rectangle under 3 pixels either way).
//
// Monitors are the X server's (XRandR 1.5 monitors, else the whole screen), in its order.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::shell {

struct MonitorArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;

    friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

struct RegionRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const RegionRect&, const RegionRect&) = default;
};

using RegionOutcome = std::expected<std::optional<RegionRect>, std::string>;

// The monitors of the X display named by DISPLAY ("Cannot open X display ..." without one).
std::expected<std::vector<MonitorArea>, std::string> list_monitors();

// The first monitor of exactly `width` × `height` when both are given, else the one at `index`
// ("Display index N out of range (have M monitors)").
std::expected<MonitorArea, std::string> resolve_target_monitor(const std::vector<MonitorArea>& monitors,
                                                               std::uint64_t index,
                                                               std::optional<std::uint32_t> width,
                                                               std::optional<std::uint32_t> height);

// The answer of one drag in a window of `width` × `height`: both points clamped into the window,
// present only when both sides are at least 3 and a press started the drag.
std::optional<RegionRect> region_from_drag(bool dragging, std::int32_t start_x, std::int32_t start_y,
                                           std::int32_t end_x, std::int32_t end_y, std::int32_t width,
                                           std::int32_t height);

// Shows the overlay over the area and blocks until it closes. `on_ready` (for tests) is called
// once the window is up and holds the pointer and keyboard.
RegionOutcome run_region_overlay_window(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        const std::function<void()>& on_ready = {});

// The command: resolves the monitor, runs the overlay on a thread of its own and calls `done`
// there with the answer.
void select_screen_region(std::uint64_t display_index, std::optional<std::uint32_t> display_width,
                          std::optional<std::uint32_t> display_height, std::function<void(RegionOutcome)> done);

// {x, y, width, height} in that order, or null.
nlohmann::ordered_json selected_screen_region_json(const std::optional<RegionRect>& region);

}  // namespace velkora::shell
