#pragma once
// The core's own settings, kept in `core.json` in the configuration directory: screen capture,
// linked control and the global shortcut bindings. The shortcut records are also the parameter
// and result of the WebSocket methods that read and change the bindings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace velkora::api {

// The global lighting action that a hot key triggers; the value is the action's code.
enum class ShortcutAction : std::uint8_t {
    TurnAllLightsOn = 0,
    TurnAllLightsOff = 1,
    ToggleAllLights = 2,
    IncreaseAllBrightness = 3,
    DecreaseAllBrightness = 4,
};

struct ShortcutBindingDto {
    ShortcutAction action = ShortcutAction::TurnAllLightsOn;
    // The key combination; none means that the action has no hot key. An empty text is kept.
    std::optional<std::string> accelerator;

    bool operator==(const ShortcutBindingDto&) const = default;
};

struct ShortcutConfigDto {
    std::vector<ShortcutBindingDto> bindings;

    bool operator==(const ShortcutConfigDto&) const = default;
};

// Any value of these widths and any method text reads; the server limits them when it applies
// the record.
struct ScreenCaptureConfigDto {
    std::uint32_t max_pixels = 2304;  // 0: no limit
    std::uint8_t fps = 30;
    std::string method = "dxgi";  // "dxgi", "gdi" or "graphics"

    bool operator==(const ScreenCaptureConfigDto&) const = default;
};

// Five bindings, one per action in code order, none with an accelerator.
ShortcutConfigDto default_shortcut_config();

struct CoreConfigDto {
    std::uint32_t schema_version = 2;
    ScreenCaptureConfigDto screen_capture;
    bool linked_control = false;
    ShortcutConfigDto shortcuts = default_shortcut_config();

    bool operator==(const CoreConfigDto&) const = default;
};

CoreConfigDto default_core_config();

// `core.json`: read from its text (errors with their position), written in the pretty form.
std::expected<CoreConfigDto, std::string> parse_core_config_json(std::string_view text);
std::string write_core_config_json(const CoreConfigDto& config);

// The "config" parameter of "set_shortcuts_config" (errors without position) and the result of
// both shortcut methods.
std::expected<ShortcutConfigDto, std::string> shortcut_config_from_value(const json::Value& value);
json::Value shortcut_config_to_value(const ShortcutConfigDto& config);

// "turn_all_lights_on" ... "decrease_all_brightness"; an unknown text gives the unknown-variant
// error listing the five names.
std::expected<ShortcutAction, std::string> parse_shortcut_action(std::string_view text);
std::string_view shortcut_action_name(ShortcutAction action);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto variants<api::ShortcutAction> = enumeration<api::ShortcutAction>({
    {"turn_all_lights_on", api::ShortcutAction::TurnAllLightsOn},
    {"turn_all_lights_off", api::ShortcutAction::TurnAllLightsOff},
    {"toggle_all_lights", api::ShortcutAction::ToggleAllLights},
    {"increase_all_brightness", api::ShortcutAction::IncreaseAllBrightness},
    {"decrease_all_brightness", api::ShortcutAction::DecreaseAllBrightness},
});

template <>
inline constexpr auto schema<api::ShortcutBindingDto> = record(
    "ShortcutBindingDto",
    required("action", &api::ShortcutBindingDto::action),
    optional("accelerator", &api::ShortcutBindingDto::accelerator).default_in_array());

// The shortcut configuration reads into a fresh record: the record reader fills a nested record in
// place, and the five default bindings that `CoreConfigDto` starts with must not survive a
// "shortcuts" object without "bindings" (that one has no bindings).
namespace core_config_detail {
struct ShortcutConfigFields {
    std::vector<api::ShortcutBindingDto> bindings;
};
}  // namespace core_config_detail

template <>
inline constexpr auto schema<core_config_detail::ShortcutConfigFields> = record(
    "ShortcutConfigDto",
    defaulted("bindings", &core_config_detail::ShortcutConfigFields::bindings));

template <>
struct Codec<api::ShortcutConfigDto> {
    using Fields = core_config_detail::ShortcutConfigFields;
    static void read_text(TextReader& r, api::ShortcutConfigDto& out, std::string_view width) {
        Fields fields;
        Codec<Fields>::read_text(r, fields, width);
        out.bindings = std::move(fields.bindings);
    }
    static void read_value(const Value& v, api::ShortcutConfigDto& out, std::string_view width) {
        Fields fields;
        Codec<Fields>::read_value(v, fields, width);
        out.bindings = std::move(fields.bindings);
    }
    template <class J>
    static J write(const api::ShortcutConfigDto& config) {
        return Codec<Fields>::template write<J>(Fields{config.bindings});
    }
};

template <>
inline constexpr auto schema<api::ScreenCaptureConfigDto> = record(
    "ScreenCaptureConfigDto",
    required("maxPixels", &api::ScreenCaptureConfigDto::max_pixels),
    required("fps", &api::ScreenCaptureConfigDto::fps),
    required("method", &api::ScreenCaptureConfigDto::method));

template <>
inline constexpr auto schema<api::CoreConfigDto> = record(
    "CoreConfigDto",
    required("schemaVersion", &api::CoreConfigDto::schema_version),
    required("screenCapture", &api::CoreConfigDto::screen_capture),
    defaulted("linkedControl", &api::CoreConfigDto::linked_control),
    defaulted("shortcuts", &api::CoreConfigDto::shortcuts));

}  // namespace velkora::json
