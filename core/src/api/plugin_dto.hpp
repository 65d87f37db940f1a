#pragma once
// The plugin records of the user interface: the installed plugins with their state
// (`PluginListDto`) and the selectable effects with their parameter forms (`EffectDto`).
// Written only, as JSON values that the server puts into its replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/effect_manifest.hpp"
#include "api/localized_text.hpp"
#include "api/plugin_state.hpp"
#include "json/record.hpp"

namespace velkora::api {

// Where an extension's page comes from.
enum class PageSourceType : std::uint8_t { Path, Url };

struct ExtensionPageSource {
    PageSourceType type = PageSourceType::Path;
    std::string value;  // the full path of the page file, or the address as the manifest gives it
};

// ---- effect parameters, one struct per kind ------------------------------------------------------

// A low-high pair, written as a two-element array.
struct ValueRange {
    double low = 0.0;
    double high = 0.0;
};

struct SliderParam {
    static constexpr std::string_view tag = "slider";
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    double default_value = 0.0;
};

struct RangeSliderParam {
    static constexpr std::string_view tag = "range-slider";
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    ValueRange default_value;
};

struct SelectParam {
    static constexpr std::string_view tag = "select";
    double default_value = 0.0;  // the value of the option selected by default
    std::vector<ResolvedSelectOption> options;
};

struct ToggleParam {
    static constexpr std::string_view tag = "toggle";
    bool default_value = false;
};

struct ColorParam {
    static constexpr std::string_view tag = "color";
    std::string default_value;
};

struct MultiColorParam {
    static constexpr std::string_view tag = "multi-color";
    std::vector<std::string> default_value;
    std::optional<std::uint64_t> fixed_count;
    std::optional<std::uint64_t> min_count;
    std::optional<std::uint64_t> max_count;
};

using EffectParamKind = std::variant<SliderParam, RangeSliderParam, SelectParam, ToggleParam, ColorParam, MultiColorParam>;

// One parameter of an effect, resolved for the interface. Written as an object tagged by `type`:
// type, key, label, group, the keys of its kind, dependency.
struct EffectParamDto {
    std::string key;
    LocalizedText label;
    std::optional<LocalizedText> group;
    EffectParamKind kind;
    std::optional<ResolvedDependency> dependency;
};

// ---- effects and plugins -------------------------------------------------------------------------

struct EffectDto {
    std::string id;
    LocalizedText name;
    std::optional<LocalizedText> description;
    std::optional<LocalizedText> group;  // the effect's category
    std::optional<std::string> icon;     // written as null when absent
    std::vector<std::string> permissions;
    std::vector<EffectParamDto> params;
};

// The publication data of a plugin; its keys are written into the plugin's own object.
struct PluginMetaDto {
    std::string version;
    std::string publisher;
    std::optional<std::string> repository;
    std::optional<std::string> license;
};

// What every plugin element shares about where the plugin lives. `installSource` and
// `reimportsOnRefresh` are derived from these when written.
struct PluginPlacement {
    std::string plugin_dir;
    std::optional<std::string> data_dir;           // only when the data folder exists
    bool built_in = false;                         // from the built-in plugin root
    std::optional<PluginSource> registry_source;   // the registry index's entry, if any
    bool in_dev_drop_folder = false;               // the id is still in the development drop folder
};

struct EffectPluginDto : PluginPlacement {
    std::string id;
    LocalizedText name;
    bool enabled = false;
    std::optional<LocalizedText> description;
    std::optional<LocalizedText> group;
    std::optional<std::string> icon;
    std::vector<std::string> permissions;
    PluginMetaDto meta;
    std::vector<EffectParamDto> params;
};

struct ControllerPluginDto : PluginPlacement {
    std::string id;
    LocalizedText name;
    bool enabled = false;
    std::optional<LocalizedText> description;
    std::vector<std::string> permissions;
    PluginMetaDto meta;
};

struct ExtensionPluginDto : PluginPlacement {
    std::string id;
    LocalizedText name;
    bool enabled = false;
    std::optional<LocalizedText> description;
    std::vector<std::string> permissions;
    PluginMetaDto meta;
    std::optional<ExtensionPageSource> page;
};

struct PluginListDto {
    std::vector<EffectPluginDto> effects;
    std::vector<ControllerPluginDto> controllers;
    std::vector<ExtensionPluginDto> extensions;
};

json::Value plugin_list_to_value(const PluginListDto& list);
json::Value effect_plugin_to_value(const EffectPluginDto& plugin);
json::Value controller_plugin_to_value(const ControllerPluginDto& plugin);
json::Value extension_plugin_to_value(const ExtensionPluginDto& plugin);
// Adds `version`, `publisher`, `repository` and `license` to `object` (an object value).
void plugin_meta_to_value(const PluginMetaDto& meta, json::Value& object);
json::Value effect_to_value(const EffectDto& effect);
json::Value effect_param_to_value(const EffectParamDto& param);
json::Value extension_page_source_to_value(const ExtensionPageSource& page);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto variants<api::PageSourceType> =
    enumeration<api::PageSourceType>({{"path", api::PageSourceType::Path}, {"url", api::PageSourceType::Url}});

template <>
inline constexpr auto schema<api::ExtensionPageSource> = record(
    "ExtensionPageSource",
    required("type", &api::ExtensionPageSource::type),
    required("value", &api::ExtensionPageSource::value));

template <>
inline constexpr auto schema<api::SliderParam> = record(
    "SliderParam",
    required("min", &api::SliderParam::min),
    required("max", &api::SliderParam::max),
    required("step", &api::SliderParam::step),
    required("default", &api::SliderParam::default_value));

template <>
inline constexpr auto schema<api::RangeSliderParam> = record(
    "RangeSliderParam",
    required("min", &api::RangeSliderParam::min),
    required("max", &api::RangeSliderParam::max),
    required("step", &api::RangeSliderParam::step),
    required("default", &api::RangeSliderParam::default_value));

template <>
inline constexpr auto schema<api::SelectParam> = record(
    "SelectParam",
    required("default", &api::SelectParam::default_value),
    required("options", &api::SelectParam::options));

template <>
inline constexpr auto schema<api::ToggleParam> = record("ToggleParam", required("default", &api::ToggleParam::default_value));

template <>
inline constexpr auto schema<api::ColorParam> = record("ColorParam", required("default", &api::ColorParam::default_value));

template <>
inline constexpr auto schema<api::MultiColorParam> = record(
    "MultiColorParam",
    required("default", &api::MultiColorParam::default_value),
    optional("fixedCount", &api::MultiColorParam::fixed_count),
    optional("minCount", &api::MultiColorParam::min_count),
    optional("maxCount", &api::MultiColorParam::max_count));

template <>
inline constexpr auto schema<api::PluginMetaDto> = record(
    "PluginMetaDto",
    required("version", &api::PluginMetaDto::version),
    required("publisher", &api::PluginMetaDto::publisher),
    optional("repository", &api::PluginMetaDto::repository),
    optional("license", &api::PluginMetaDto::license));

template <>
inline constexpr auto schema<api::EffectDto> = record(
    "EffectDto",
    required("id", &api::EffectDto::id),
    required("name", &api::EffectDto::name),
    optional("description", &api::EffectDto::description),
    optional("group", &api::EffectDto::group),
    optional("icon", &api::EffectDto::icon).write_null(),
    defaulted("permissions", &api::EffectDto::permissions).omit_if(&api::detail::is_empty<std::vector<std::string>>),
    required("params", &api::EffectDto::params));

template <>
inline constexpr auto schema<api::PluginListDto> = record(
    "PluginListDto",
    required("effects", &api::PluginListDto::effects),
    required("controllers", &api::PluginListDto::controllers),
    required("extensions", &api::PluginListDto::extensions));

// Written forms that a key table cannot express: a pair written as an array, the parameter
// tagged by its kind, and the plugin elements with their merged publication data and derived
// install keys. Write only.
template <>
struct Codec<api::ValueRange> {
    template <class J>
    static J write(const api::ValueRange& range);
};
template <>
struct Codec<api::EffectParamDto> {
    template <class J>
    static J write(const api::EffectParamDto& param);
};
template <>
struct Codec<api::EffectPluginDto> {
    template <class J>
    static J write(const api::EffectPluginDto& plugin);
};
template <>
struct Codec<api::ControllerPluginDto> {
    template <class J>
    static J write(const api::ControllerPluginDto& plugin);
};
template <>
struct Codec<api::ExtensionPluginDto> {
    template <class J>
    static J write(const api::ExtensionPluginDto& plugin);
};

}  // namespace velkora::json
