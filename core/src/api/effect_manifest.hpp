#pragma once
// The effect part of an effect plugin's `manifest.json` (category, icon, parameter
// declarations), read from the whole manifest text, and the written forms of a parameter's
// select options and dependency rule as the user interface receives them once resolved.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/localized_text.hpp"
#include "json/record.hpp"

namespace velkora::api {

// One choice of a select parameter, as declared.
struct ManifestSelectOption {
    std::string label;
    double value = 0.0;
};

// Ties a parameter's control to the value of another parameter of the same effect. Values are
// kept as written; the plugin runtimes check them.
struct ManifestDependency {
    std::optional<std::string> key;
    std::optional<json::Value> equals;
    std::optional<json::Value> not_equals;
    std::optional<std::string> behavior;
};

// One parameter declaration. Nothing has a default here: what an absent kind, default or limit
// means is up to the plugin runtimes.
struct ManifestParam {
    std::string key;
    std::string label;
    std::optional<std::string> group;
    std::optional<std::string> kind;
    std::optional<json::Value> default_value;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    std::optional<std::vector<ManifestSelectOption>> options;
    std::optional<ManifestDependency> dependency;
    std::optional<std::uint64_t> fixed_count;
    std::optional<std::uint64_t> min_count;
    std::optional<std::uint64_t> max_count;
};

struct EffectManifest {
    std::optional<std::string> category;
    std::optional<std::string> icon;
    std::optional<std::vector<ManifestParam>> params;
};

// Reads the effect part of a whole manifest text; the other keys are skipped. Errors are the
// reader's texts with their position.
std::expected<EffectManifest, std::string> parse_effect_manifest(std::string_view text);

// A select option once its label is resolved.
struct ResolvedSelectOption {
    LocalizedText label;
    double value = 0.0;
};

// A dependency rule once checked: the compared values are numbers.
struct ResolvedDependency {
    std::optional<std::string> key;
    std::optional<double> equals;
    std::optional<double> not_equals;
    std::optional<std::string> behavior;
};

// {"label": LocalizedText, "value": number}
json::Value select_option_to_value(const ResolvedSelectOption& option);
// Only the keys that hold a value, among `key`, `equals`, `notEquals` and `behavior`.
json::Value manifest_dependency_to_value(const ResolvedDependency& dependency);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto schema<api::ManifestSelectOption> = record(
    "ManifestSelectOption",
    required("label", &api::ManifestSelectOption::label),
    required("value", &api::ManifestSelectOption::value));

template <>
inline constexpr auto schema<api::ManifestDependency> = record(
    "ManifestDependency",
    optional("key", &api::ManifestDependency::key),
    optional("equals", &api::ManifestDependency::equals),
    optional("not_equals", &api::ManifestDependency::not_equals).alias("notEquals"),
    optional("behavior", &api::ManifestDependency::behavior));

template <>
inline constexpr auto schema<api::ManifestParam> = record(
    "ManifestParam",
    required("key", &api::ManifestParam::key),
    required("label", &api::ManifestParam::label),
    optional("group", &api::ManifestParam::group),
    optional("kind", &api::ManifestParam::kind).alias("type"),
    optional("default", &api::ManifestParam::default_value),
    optional("min", &api::ManifestParam::min),
    optional("max", &api::ManifestParam::max),
    optional("step", &api::ManifestParam::step),
    optional("options", &api::ManifestParam::options),
    optional("dependency", &api::ManifestParam::dependency),
    optional("fixedCount", &api::ManifestParam::fixed_count).alias("fixed_count").expecting("usize"),
    optional("minCount", &api::ManifestParam::min_count).alias("min_count").expecting("usize"),
    optional("maxCount", &api::ManifestParam::max_count).alias("max_count").expecting("usize"));

template <>
inline constexpr auto schema<api::EffectManifest> = record(
    "EffectManifest",
    optional("category", &api::EffectManifest::category),
    optional("icon", &api::EffectManifest::icon),
    optional("params", &api::EffectManifest::params));

template <>
inline constexpr auto schema<api::ResolvedSelectOption> = record(
    "ManifestSelectOption",
    required("label", &api::ResolvedSelectOption::label),
    required("value", &api::ResolvedSelectOption::value));

template <>
inline constexpr auto schema<api::ResolvedDependency> = record(
    "ManifestDependency",
    optional("key", &api::ResolvedDependency::key),
    optional("equals", &api::ResolvedDependency::equals),
    optional("notEquals", &api::ResolvedDependency::not_equals),
    optional("behavior", &api::ResolvedDependency::behavior));

}  // namespace velkora::json
