#pragma once
// How the LEDs of an output are arranged and addressed, which part of a display a screen effect
// samples, and how colours and device categories are written. These records travel inside the
// device files, the device records of the user interface, WebSocket parameters and the reserved
// effect parameter "__screen_region".
//
// Besides the functions below, every record here reads and writes through the generic entry
// points of json/record.hpp: json::read<T>(text), json::read_value<T>(value), json::to_pretty(x)
// and json::to_value(x) (Color: value forms only; DeviceType: written only).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace velkora::api {

// The pixel rectangle of a custom region, in pixels of the display.
struct ScreenRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const ScreenRect&) const = default;
};

// The part of a display that screen effects sample. Written as {"kind": ...}; the kind "custom"
// adds "x", "y", "width" and "height". `rect` has meaning only for the custom kind.
struct ScreenRegion {
    enum class Kind : std::uint8_t { Full, Top, Bottom, Left, Right, Custom };

    Kind kind = Kind::Full;
    ScreenRect rect;

    static ScreenRegion custom(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
        return ScreenRegion{Kind::Custom, ScreenRect{x, y, width, height}};
    }
    bool is_full() const { return kind == Kind::Full; }

    friend bool operator==(const ScreenRegion& a, const ScreenRegion& b) {
        return a.kind == b.kind && (a.kind != Kind::Custom || a.rect == b.rect);
    }
};

// The kind of an output or of a segment.
enum class SegmentType : std::uint8_t { Single, Linear, Matrix, Preset };

// The cell map of a matrix: one entry per cell, row by row from the top, each row from the left;
// an entry is the index of the LED that shows the cell, a negative one marks a cell without LED.
struct MatrixMap {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::int64_t> map;

    bool operator==(const MatrixMap&) const = default;
};

// The two mirror flags of an output or a segment; each is written only when true.
struct LayoutTransform {
    bool flip_horizontal = false;
    bool flip_vertical = false;

    bool is_identity() const { return !flip_horizontal && !flip_vertical; }
    bool operator==(const LayoutTransform&) const = default;
};

// One segment of an output, as the user defines it. A transform with both flags false is left
// out when written.
struct SegmentDefinition {
    std::string id;
    std::string name;
    SegmentType segment_type = SegmentType::Single;
    std::uint64_t leds_count = 0;
    std::optional<MatrixMap> matrix;
    std::optional<std::string> image_url;
    LayoutTransform transform;

    bool operator==(const SegmentDefinition&) const = default;
};

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    bool operator==(const Color&) const = default;
};

// The device category; the value is the position in the list of names.
enum class DeviceType : std::uint8_t {
    Motherboard, Dram, Gpu, Cooler, LedStrip, Keyboard, Mouse, MouseMat, Headset, HeadsetStand, Gamepad,
    Light, Speaker, Virtual, Storage, Case, Microphone, Accessory, Keypad, Laptop, Monitor, Unknown,
};

std::expected<ScreenRegion, std::string> screen_region_from_value(const json::Value& value);
json::Value screen_region_to_value(const ScreenRegion& region);

json::Value segment_type_name(SegmentType type);
json::Value device_type_name(DeviceType type);

// Segment lists: the segments parameter of a segment change (value) and the lists of the device
// files (text, errors with their position).
std::expected<std::vector<SegmentDefinition>, std::string> segment_definitions_from_value(const json::Value& value);
std::expected<std::vector<SegmentDefinition>, std::string> parse_segment_definitions(std::string_view text);

// Colours: the colour list of an LED edit preview, the colour of an LED lock, the colours of a
// frame update.
std::expected<std::vector<Color>, std::string> colors_from_value(const json::Value& value);
json::Value color_to_value(const Color& color);
json::Value colors_to_value(const std::vector<Color>& colors);

namespace layout_detail {
inline bool is_identity(const LayoutTransform& t) { return t.is_identity(); }
inline bool is_full(const ScreenRegion& r) { return r.is_full(); }
inline bool is_false(const bool& flag) { return !flag; }
}  // namespace layout_detail

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto variants<api::ScreenRegion::Kind> = enumeration<api::ScreenRegion::Kind>({
    {"full", api::ScreenRegion::Kind::Full},
    {"top", api::ScreenRegion::Kind::Top},
    {"bottom", api::ScreenRegion::Kind::Bottom},
    {"left", api::ScreenRegion::Kind::Left},
    {"right", api::ScreenRegion::Kind::Right},
    {"custom", api::ScreenRegion::Kind::Custom},
});

// A region is told apart by its "kind", which may stand anywhere in the object: the other entries
// are kept until the object ends and then read for the chosen kind. The array form is the kind
// followed, for "custom", by the four numbers.
template <>
struct Codec<api::ScreenRegion> {
    static void read_text(TextReader& r, api::ScreenRegion& out, std::string_view);
    static void read_value(const Value& v, api::ScreenRegion& out, std::string_view);
    template <class J>
    static J write(const api::ScreenRegion& region) {
        J obj = J::object();
        obj["kind"] = std::string(enum_name(region.kind));
        if (region.kind == api::ScreenRegion::Kind::Custom) {
            obj["x"] = region.rect.x;
            obj["y"] = region.rect.y;
            obj["width"] = region.rect.width;
            obj["height"] = region.rect.height;
        }
        return obj;
    }
};

template <>
inline constexpr auto variants<api::SegmentType> = enumeration<api::SegmentType>({
    {"Single", api::SegmentType::Single},
    {"Linear", api::SegmentType::Linear},
    {"Matrix", api::SegmentType::Matrix},
    {"Preset", api::SegmentType::Preset},
});

template <>
inline constexpr auto variants<api::DeviceType> = enumeration<api::DeviceType>({
    {"Motherboard", api::DeviceType::Motherboard},
    {"Dram", api::DeviceType::Dram},
    {"Gpu", api::DeviceType::Gpu},
    {"Cooler", api::DeviceType::Cooler},
    {"LedStrip", api::DeviceType::LedStrip},
    {"Keyboard", api::DeviceType::Keyboard},
    {"Mouse", api::DeviceType::Mouse},
    {"MouseMat", api::DeviceType::MouseMat},
    {"Headset", api::DeviceType::Headset},
    {"HeadsetStand", api::DeviceType::HeadsetStand},
    {"Gamepad", api::DeviceType::Gamepad},
    {"Light", api::DeviceType::Light},
    {"Speaker", api::DeviceType::Speaker},
    {"Virtual", api::DeviceType::Virtual},
    {"Storage", api::DeviceType::Storage},
    {"Case", api::DeviceType::Case},
    {"Microphone", api::DeviceType::Microphone},
    {"Accessory", api::DeviceType::Accessory},
    {"Keypad", api::DeviceType::Keypad},
    {"Laptop", api::DeviceType::Laptop},
    {"Monitor", api::DeviceType::Monitor},
    {"Unknown", api::DeviceType::Unknown},
});

template <>
inline constexpr auto schema<api::MatrixMap> = record(
    "MatrixMap",
    required("width", &api::MatrixMap::width),
    required("height", &api::MatrixMap::height),
    required("map", &api::MatrixMap::map));

template <>
inline constexpr auto schema<api::LayoutTransform> = record(
    "LayoutTransform",
    defaulted("flip_horizontal", &api::LayoutTransform::flip_horizontal).omit_if(&api::layout_detail::is_false),
    defaulted("flip_vertical", &api::LayoutTransform::flip_vertical).omit_if(&api::layout_detail::is_false));

template <>
inline constexpr auto schema<api::SegmentDefinition> = record(
    "SegmentDefinition",
    required("id", &api::SegmentDefinition::id),
    required("name", &api::SegmentDefinition::name),
    required("segment_type", &api::SegmentDefinition::segment_type),
    required("leds_count", &api::SegmentDefinition::leds_count),
    optional("matrix", &api::SegmentDefinition::matrix),
    optional("image_url", &api::SegmentDefinition::image_url),
    defaulted("transform", &api::SegmentDefinition::transform).omit_if(&api::layout_detail::is_identity));

template <>
inline constexpr auto schema<api::Color> = record(
    "Color",
    required("r", &api::Color::r),
    required("g", &api::Color::g),
    required("b", &api::Color::b));

}  // namespace velkora::json
