#pragma once
// Effect parameter declarations. Each effect plugin declares its parameters in the `params` list
// of its manifest; `validate_manifest_params` checks them once, when the effect registry is
// built, and turns each into an `EffectParamDefinition`, the form in which the rest of the core
// knows a parameter. The first bad declaration rejects the whole plugin with its message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/effect_manifest.hpp"

namespace velkora::plugin::effect {

struct SliderParam {
    double min = 0.0;
    double max = 100.0;
    double step = 1.0;
    double default_value = 0.0;
};

struct RangeSliderParam {
    double default_low = 0.0;  // never greater than default_high
    double default_high = 100.0;
    double min = 0.0;
    double max = 100.0;
    double step = 1.0;
};

struct SelectOption {
    std::string label;
    double value = 0.0;
};

struct SelectParam {
    std::vector<SelectOption> options;
    double default_value = 0.0;
};

struct ToggleParam {
    bool default_value = false;
};

struct ColorParam {
    std::string default_value = "#FFFFFF";
};

struct MultiColorParam {
    std::optional<std::uint64_t> fixed_count;
    std::optional<std::uint64_t> min_count;
    std::optional<std::uint64_t> max_count;
    std::vector<std::string> default_value{"#FFFFFF"};  // never empty
};

using ParamKind = std::variant<SliderParam, RangeSliderParam, SelectParam, ToggleParam, ColorParam, MultiColorParam>;

enum class DependencyBehavior : std::uint8_t { Hide, Disable };

struct KeyedDependency {
    std::string key;
    std::optional<double> equals;
    std::optional<double> not_equals;
    DependencyBehavior behavior = DependencyBehavior::Disable;
};

struct UnkeyedDependency {
    DependencyBehavior behavior = DependencyBehavior::Disable;
};

using ParamDependency = std::variant<KeyedDependency, UnkeyedDependency>;

struct EffectParamDefinition {
    std::string key;
    std::string label;
    std::optional<std::string> group;
    ParamKind kind;
    std::optional<ParamDependency> dependency;
};

// "hide" or "disable".
std::string_view dependency_behavior_name(DependencyBehavior behavior);

// "slider", "range-slider", "select", "toggle", "color" or "multi-color".
std::string_view param_kind_name(const ParamKind& kind);

std::expected<std::vector<EffectParamDefinition>, std::string> validate_manifest_params(
    const std::optional<std::vector<api::ManifestParam>>& params);

// A JSON value in the diagnostic form of the declaration messages: Null, Bool(true),
// Number(1.5), String("x"), Array [..], Object {"k": ..}.
std::string json_diagnostic_form(const nlohmann::json& value);

}  // namespace velkora::plugin::effect
