#pragma once
// The stored configuration of one device (one file in the `devices` folder of the configuration
// directory): the device section with the names, output layouts, identities, device paths and
// controller choice, and the effects section with the effect settings of the device, its outputs
// and their segments. Choosing, writing, archiving and loading the files is the device manager's.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/layout.hpp"
#include "json/record.hpp"

namespace velkora::api {

// Stored parameter values, one object per effect id; the values are kept as they came.
using PersistedEffectParams = std::map<std::string, std::map<std::string, json::Value>>;

struct PersistedOutputLayout {
    std::optional<std::string> nickname;
    LayoutTransform transform;
    std::vector<SegmentDefinition> segments;

    bool operator==(const PersistedOutputLayout&) const = default;
};

// One identity that a controller reported for the device. Empty texts are not written.
struct PersistedIdentityAlias {
    std::string device_id;
    std::string manufacturer;
    std::string model;
    std::string serial_id;

    bool operator==(const PersistedIdentityAlias&) const = default;
};

struct PersistedDeviceSection {
    std::optional<std::string> nickname;
    std::map<std::string, PersistedOutputLayout> layout;  // by output id
    std::vector<PersistedIdentityAlias> identity_aliases;
    std::vector<std::string> device_path_history;
    std::optional<std::string> preferred_controller_id;  // none: chosen automatically
    std::optional<std::string> last_seen_device_path;
    std::optional<std::string> last_seen_controller_id;

    bool operator==(const PersistedDeviceSection&) const = default;
};

// The settings of one segment of an output. `brightness` none loads as 100.
struct PersistedSegmentEffectsConfig {
    std::string id;
    std::optional<std::uint8_t> brightness;
    std::optional<std::uint64_t> screen_index;
    ScreenRegion screen_region;
    std::optional<std::uint64_t> audio_device_index;
    bool power_off = false;
    std::optional<std::string> selected;  // none: follows its output
    PersistedEffectParams params;

    bool operator==(const PersistedSegmentEffectsConfig&) const = default;
};

struct PersistedOutputEffectsConfig {
    std::string id;
    std::optional<std::uint8_t> brightness;
    std::optional<std::uint64_t> screen_index;
    ScreenRegion screen_region;
    std::optional<std::uint64_t> audio_device_index;
    bool power_off = false;
    std::optional<std::string> selected;  // none: follows the device
    PersistedEffectParams params;
    std::vector<PersistedSegmentEffectsConfig> segments;

    bool operator==(const PersistedOutputEffectsConfig&) const = default;
};

// The settings of the device as a whole. A brightness above 100 reads; limiting it is the
// engine's business.
struct PersistedEffectsSection {
    std::optional<std::string> selected;
    PersistedEffectParams params;
    std::uint8_t brightness = 100;
    std::optional<std::uint64_t> screen_index;
    ScreenRegion screen_region;
    std::optional<std::uint64_t> audio_device_index;
    bool power_off = false;
    std::vector<PersistedOutputEffectsConfig> outputs;

    bool operator==(const PersistedEffectsSection&) const = default;
};

struct PersistedDeviceConfig {
    PersistedDeviceSection device;
    PersistedEffectsSection effects;

    bool operator==(const PersistedDeviceConfig&) const = default;
};

// The text of a device file (errors with their position), its pretty text, and the value that
// `get_device_config` returns as its `config`.
std::expected<PersistedDeviceConfig, std::string> parse_persisted_device_config(std::string_view text);
std::string write_persisted_device_config_json(const PersistedDeviceConfig& config);
json::Value persisted_device_config_to_value(const PersistedDeviceConfig& config);

namespace device_config_detail {
template <class C>
bool is_empty(const C& c) {
    return c.empty();
}
}  // namespace device_config_detail

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto schema<api::PersistedOutputLayout> = record(
    "PersistedOutputLayout",
    optional("nickname", &api::PersistedOutputLayout::nickname).default_in_array(),
    defaulted("transform", &api::PersistedOutputLayout::transform).omit_if(&api::layout_detail::is_identity),
    defaulted("segments", &api::PersistedOutputLayout::segments));

template <>
inline constexpr auto schema<api::PersistedIdentityAlias> = record(
    "PersistedIdentityAlias",
    required("deviceId", &api::PersistedIdentityAlias::device_id),
    defaulted("manufacturer", &api::PersistedIdentityAlias::manufacturer)
        .omit_if(&api::device_config_detail::is_empty<std::string>),
    defaulted("model", &api::PersistedIdentityAlias::model).omit_if(&api::device_config_detail::is_empty<std::string>),
    defaulted("serialId", &api::PersistedIdentityAlias::serial_id)
        .omit_if(&api::device_config_detail::is_empty<std::string>));

template <>
inline constexpr auto schema<api::PersistedDeviceSection> = record(
    "PersistedDeviceSection",
    optional("nickname", &api::PersistedDeviceSection::nickname).default_in_array(),
    defaulted("layout", &api::PersistedDeviceSection::layout),
    defaulted("identityAliases", &api::PersistedDeviceSection::identity_aliases)
        .omit_if(&api::device_config_detail::is_empty<std::vector<api::PersistedIdentityAlias>>),
    defaulted("devicePathHistory", &api::PersistedDeviceSection::device_path_history)
        .omit_if(&api::device_config_detail::is_empty<std::vector<std::string>>),
    optional("preferredControllerId", &api::PersistedDeviceSection::preferred_controller_id).default_in_array(),
    optional("lastSeenDevicePath", &api::PersistedDeviceSection::last_seen_device_path).default_in_array(),
    optional("lastSeenControllerId", &api::PersistedDeviceSection::last_seen_controller_id).default_in_array());

template <>
inline constexpr auto schema<api::PersistedSegmentEffectsConfig> = record(
    "PersistedSegmentEffectsConfig",
    required("id", &api::PersistedSegmentEffectsConfig::id),
    optional("brightness", &api::PersistedSegmentEffectsConfig::brightness),
    optional("screenIndex", &api::PersistedSegmentEffectsConfig::screen_index).expecting("usize"),
    defaulted("screenRegion", &api::PersistedSegmentEffectsConfig::screen_region).omit_if(&api::layout_detail::is_full),
    optional("audioDeviceIndex", &api::PersistedSegmentEffectsConfig::audio_device_index).expecting("usize"),
    defaulted("powerOff", &api::PersistedSegmentEffectsConfig::power_off),
    optional("selected", &api::PersistedSegmentEffectsConfig::selected).write_null(),
    defaulted("params", &api::PersistedSegmentEffectsConfig::params));

template <>
inline constexpr auto schema<api::PersistedOutputEffectsConfig> = record(
    "PersistedOutputEffectsConfig",
    required("id", &api::PersistedOutputEffectsConfig::id),
    optional("brightness", &api::PersistedOutputEffectsConfig::brightness),
    optional("screenIndex", &api::PersistedOutputEffectsConfig::screen_index).expecting("usize"),
    defaulted("screenRegion", &api::PersistedOutputEffectsConfig::screen_region).omit_if(&api::layout_detail::is_full),
    optional("audioDeviceIndex", &api::PersistedOutputEffectsConfig::audio_device_index).expecting("usize"),
    defaulted("powerOff", &api::PersistedOutputEffectsConfig::power_off),
    optional("selected", &api::PersistedOutputEffectsConfig::selected).write_null(),
    defaulted("params", &api::PersistedOutputEffectsConfig::params),
    defaulted("segments", &api::PersistedOutputEffectsConfig::segments));

template <>
inline constexpr auto schema<api::PersistedEffectsSection> = record(
    "PersistedEffectsSection",
    optional("selected", &api::PersistedEffectsSection::selected).write_null(),
    defaulted("params", &api::PersistedEffectsSection::params),
    defaulted("brightness", &api::PersistedEffectsSection::brightness),
    optional("screenIndex", &api::PersistedEffectsSection::screen_index).expecting("usize"),
    defaulted("screenRegion", &api::PersistedEffectsSection::screen_region).omit_if(&api::layout_detail::is_full),
    optional("audioDeviceIndex", &api::PersistedEffectsSection::audio_device_index).expecting("usize"),
    defaulted("powerOff", &api::PersistedEffectsSection::power_off),
    defaulted("outputs", &api::PersistedEffectsSection::outputs));

template <>
inline constexpr auto schema<api::PersistedDeviceConfig> = record(
    "PersistedDeviceConfig",
    required("device", &api::PersistedDeviceConfig::device),
    required("effects", &api::PersistedDeviceConfig::effects));

}  // namespace velkora::json
