#pragma once
// The device tree as the user interfaces and the extensions see it: each device with its
// controllers, outputs and segments, and for every scope (device, output, segment) the values
// selected there next to the values in force. Written only, as JSON values. The lighting engine
// works out the states and fills these records; the writers add only what derives from the
// record itself (the display name, the order of controllers and locks, the lock count).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/layout.hpp"
#include "api/localized_text.hpp"
#include "json/record.hpp"

namespace velkora::api {

// A reference to one scope: the device alone, one of its outputs, or one segment of an output.
struct ScopeDto {
    std::string port;
    std::optional<std::string> output_id;
    std::optional<std::string> segment_id;

    bool operator==(const ScopeDto&) const = default;
};

// In every state record `effective_from` names the scope that supplied the values in force; it is
// written as null when none did, also for an output or segment id that the device does not have.

struct BrightnessStateDto {
    std::uint8_t value = 100;
    std::uint8_t effective_value = 100;
    std::optional<ScopeDto> effective_from;
    bool is_following = true;

    bool operator==(const BrightnessStateDto&) const = default;
};

using EffectParamValues = std::map<std::string, json::Value>;

// Both pause flags are false whenever the core runs with pause mode disabled.
// `effective_params` is written as null when no effect runs.
struct EffectStateDto {
    std::optional<std::string> selected_effect_id;
    bool selected_is_paused = false;
    std::optional<std::string> effective_effect_id;
    bool effective_is_paused = false;
    std::optional<EffectParamValues> effective_params;
    std::optional<ScopeDto> effective_from;

    bool operator==(const EffectStateDto&) const = default;
};

struct PowerStateDto {
    bool selected_is_off = false;
    bool effective_is_off = false;
    std::optional<ScopeDto> effective_from;

    bool operator==(const PowerStateDto&) const = default;
};

struct ScreenStateDto {
    std::optional<std::uint64_t> selected_index;
    std::uint64_t effective_index = 0;
    std::optional<ScopeDto> effective_from;
    ScreenRegion selected_region;
    ScreenRegion effective_region;

    bool operator==(const ScreenStateDto&) const = default;
};

struct AudioDeviceStateDto {
    std::optional<std::uint64_t> selected_index;
    std::uint64_t effective_index = 0;
    std::optional<ScopeDto> effective_from;

    bool operator==(const AudioDeviceStateDto&) const = default;
};

struct AvailableControllerDto {
    std::string id;
    LocalizedText name;
    bool is_native = true;  // false when an extension registered the controller
    bool is_active = false;
};

// The limits within which the user may edit an output's layout.
struct OutputCapabilities {
    bool editable = false;
    std::uint64_t min_total_leds = 0;
    std::uint64_t max_total_leds = 0;
    std::optional<std::vector<std::uint64_t>> allowed_total_leds;  // written as null when none
};

// The first seven members repeat the segment's definition.
struct SegmentDto {
    std::string id;
    std::string name;
    SegmentType segment_type = SegmentType::Single;
    std::uint64_t leds_count = 0;
    std::optional<MatrixMap> matrix;
    std::optional<std::string> image_url;
    LayoutTransform transform;
    BrightnessStateDto brightness;
    EffectStateDto mode;
    PowerStateDto power;
};

struct OutputDto {
    std::string id;
    std::string name;
    std::optional<std::string> nickname;
    SegmentType output_type = SegmentType::Single;
    std::uint64_t leds_count = 0;
    std::optional<MatrixMap> matrix;
    LayoutTransform transform;
    OutputCapabilities capabilities;
    std::optional<std::string> default_effect;
    std::vector<SegmentDto> segments;
    BrightnessStateDto brightness;
    EffectStateDto mode;
    PowerStateDto power;
};

enum class ControllerSelectionMode : std::uint8_t {
    Auto,    // no controller choice is stored
    Manual,  // the user chose the controller
};

// One device. Its `name` is not stored: the writer derives it (device_display_name), and it lists
// the controllers by the raw text of their names.
struct DeviceDto {
    std::string port;
    std::string manufacturer;
    std::string model;
    std::optional<std::string> nickname;
    std::string description;
    std::string id;
    std::string serial_id;
    DeviceType device_type = DeviceType::Unknown;
    std::optional<std::string> image_url;
    std::string active_controller_id;
    ControllerSelectionMode controller_selection_mode = ControllerSelectionMode::Auto;
    std::vector<AvailableControllerDto> available_controllers;
    BrightnessStateDto brightness;
    std::vector<OutputDto> outputs;
    EffectStateDto mode;
    PowerStateDto power;
};

struct LedLockDto {
    std::uint64_t led_index = 0;
    std::string owner;  // the extension that holds the lock
    Color color;
};

// The locks of one output. The writer adds `locked_led_count` and lists the LEDs by index.
struct OutputLocksDto {
    std::string port;
    std::string output_id;
    std::vector<LedLockDto> locked_leds;
};

// The nickname when set and not empty, else the model, else the description (when not empty),
// else the id.
std::string device_display_name(const DeviceDto& device);

json::Value device_dto_to_value(const DeviceDto& device);
json::Value devices_to_value(const std::vector<DeviceDto>& devices);
json::Value screen_state_to_value(const ScreenStateDto& state);
json::Value audio_device_state_to_value(const AudioDeviceStateDto& state);
json::Value output_locks_to_value(const OutputLocksDto& locks);
// Sorted by port, then by output id.
json::Value led_locks_to_value(const std::vector<OutputLocksDto>& locks);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto schema<api::ScopeDto> = record(
    "ScopeDto",
    required("port", &api::ScopeDto::port),
    optional("output_id", &api::ScopeDto::output_id),
    optional("segment_id", &api::ScopeDto::segment_id));

template <>
inline constexpr auto schema<api::BrightnessStateDto> = record(
    "BrightnessStateDto",
    required("value", &api::BrightnessStateDto::value),
    required("effective_value", &api::BrightnessStateDto::effective_value),
    optional("effective_from", &api::BrightnessStateDto::effective_from).write_null(),
    required("is_following", &api::BrightnessStateDto::is_following));

template <>
inline constexpr auto schema<api::EffectStateDto> = record(
    "EffectStateDto",
    optional("selected_effect_id", &api::EffectStateDto::selected_effect_id).write_null(),
    required("selected_is_paused", &api::EffectStateDto::selected_is_paused),
    optional("effective_effect_id", &api::EffectStateDto::effective_effect_id).write_null(),
    required("effective_is_paused", &api::EffectStateDto::effective_is_paused),
    optional("effective_params", &api::EffectStateDto::effective_params).write_null(),
    optional("effective_from", &api::EffectStateDto::effective_from).write_null());

template <>
inline constexpr auto schema<api::PowerStateDto> = record(
    "PowerStateDto",
    required("selected_is_off", &api::PowerStateDto::selected_is_off),
    required("effective_is_off", &api::PowerStateDto::effective_is_off),
    optional("effective_from", &api::PowerStateDto::effective_from).write_null());

template <>
inline constexpr auto schema<api::ScreenStateDto> = record(
    "ScreenStateDto",
    optional("selected_index", &api::ScreenStateDto::selected_index).write_null(),
    required("effective_index", &api::ScreenStateDto::effective_index),
    optional("effective_from", &api::ScreenStateDto::effective_from).write_null(),
    required("selected_region", &api::ScreenStateDto::selected_region),
    required("effective_region", &api::ScreenStateDto::effective_region));

template <>
inline constexpr auto schema<api::AudioDeviceStateDto> = record(
    "AudioDeviceStateDto",
    optional("selected_index", &api::AudioDeviceStateDto::selected_index).write_null(),
    required("effective_index", &api::AudioDeviceStateDto::effective_index),
    optional("effective_from", &api::AudioDeviceStateDto::effective_from).write_null());

template <>
inline constexpr auto schema<api::AvailableControllerDto> = record(
    "AvailableControllerDto",
    required("id", &api::AvailableControllerDto::id),
    required("name", &api::AvailableControllerDto::name),
    required("is_native", &api::AvailableControllerDto::is_native),
    required("is_active", &api::AvailableControllerDto::is_active));

template <>
inline constexpr auto schema<api::OutputCapabilities> = record(
    "OutputCapabilities",
    required("editable", &api::OutputCapabilities::editable),
    required("min_total_leds", &api::OutputCapabilities::min_total_leds),
    required("max_total_leds", &api::OutputCapabilities::max_total_leds),
    optional("allowed_total_leds", &api::OutputCapabilities::allowed_total_leds).write_null());

template <>
inline constexpr auto schema<api::SegmentDto> = record(
    "SegmentDto",
    required("id", &api::SegmentDto::id),
    required("name", &api::SegmentDto::name),
    required("segment_type", &api::SegmentDto::segment_type),
    required("leds_count", &api::SegmentDto::leds_count),
    optional("matrix", &api::SegmentDto::matrix),
    optional("image_url", &api::SegmentDto::image_url),
    defaulted("transform", &api::SegmentDto::transform).omit_if(&api::layout_detail::is_identity),
    required("brightness", &api::SegmentDto::brightness),
    required("mode", &api::SegmentDto::mode),
    required("power", &api::SegmentDto::power));

template <>
inline constexpr auto schema<api::OutputDto> = record(
    "OutputDto",
    required("id", &api::OutputDto::id),
    required("name", &api::OutputDto::name),
    optional("nickname", &api::OutputDto::nickname),
    required("output_type", &api::OutputDto::output_type),
    required("leds_count", &api::OutputDto::leds_count),
    optional("matrix", &api::OutputDto::matrix),
    defaulted("transform", &api::OutputDto::transform).omit_if(&api::layout_detail::is_identity),
    required("capabilities", &api::OutputDto::capabilities),
    optional("default_effect", &api::OutputDto::default_effect),
    required("segments", &api::OutputDto::segments),
    required("brightness", &api::OutputDto::brightness),
    required("mode", &api::OutputDto::mode),
    required("power", &api::OutputDto::power));

template <>
inline constexpr auto variants<api::ControllerSelectionMode> = enumeration<api::ControllerSelectionMode>({
    {"auto", api::ControllerSelectionMode::Auto},
    {"manual", api::ControllerSelectionMode::Manual},
});

// Every key but the derived `name`, which device_dto_to_value adds.
template <>
inline constexpr auto schema<api::DeviceDto> = record(
    "DeviceDto",
    required("port", &api::DeviceDto::port),
    required("manufacturer", &api::DeviceDto::manufacturer),
    required("model", &api::DeviceDto::model),
    optional("nickname", &api::DeviceDto::nickname),
    required("description", &api::DeviceDto::description),
    required("id", &api::DeviceDto::id),
    required("serial_id", &api::DeviceDto::serial_id),
    required("device_type", &api::DeviceDto::device_type),
    optional("image_url", &api::DeviceDto::image_url),
    required("active_controller_id", &api::DeviceDto::active_controller_id),
    required("controller_selection_mode", &api::DeviceDto::controller_selection_mode),
    required("available_controllers", &api::DeviceDto::available_controllers),
    required("brightness", &api::DeviceDto::brightness),
    required("outputs", &api::DeviceDto::outputs),
    required("mode", &api::DeviceDto::mode),
    required("power", &api::DeviceDto::power));

template <>
inline constexpr auto schema<api::LedLockDto> = record(
    "LedLockDto",
    required("led_index", &api::LedLockDto::led_index),
    required("owner", &api::LedLockDto::owner),
    required("color", &api::LedLockDto::color));

// Every key but the derived `locked_led_count`, which output_locks_to_value adds.
template <>
inline constexpr auto schema<api::OutputLocksDto> = record(
    "OutputLocksDto",
    required("port", &api::OutputLocksDto::port),
    required("output_id", &api::OutputLocksDto::output_id),
    required("locked_leds", &api::OutputLocksDto::locked_leds));

}  // namespace velkora::json
