/*
 * Turns entries of the effect registry into definitions and derives from them what the rest of the
 * program asks about parameters. The functions that take an effect id begin at
 * `find_effect_definition`, so a disabled effect gives the same answer as an unknown one, and the
 * definition they hold keeps the parameter list and locales at hand while they work. From there
 * each parameter is handled by its kind through `std::visit`: once for each outgoing form, once
 * for its default and once for checking an incoming value. A new kind therefore has to be fitted
 * into those four visitors and into the name list of `classify_param_adjustment`. Texts of both
 * outgoing forms pass through `lookup_plugin_text`, which adds translations beside the original.
 */
#include "plugin/effect/catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "plugin/core/enabled_states.hpp"
#include "util/text.hpp"

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;

// An absolute tolerance of about 2.2e-16, so it helps only with small values: 0.1 + 0.2 still
// matches an option 0.3, but when both numbers are 1 or more, only exact equality passes.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// The fields are filled by position, so this order must follow the struct. Description, group and
// icon are neighbours of the same optional string type there, and swapping them would still
// compile.
EffectDefinition definition_of(const core::EffectPluginEntry& entry) {
    const core::PluginMeta& m = entry.meta;
    return EffectDefinition{m.id,          m.name,     m.permissions, m.description, entry.category,
                            entry.icon,    entry.params, m.locales};
}

// False for an empty list; callers that accept a select without options test for that themselves.
// NaN matches nothing, as comparisons with it fail.
bool matches_option(const std::vector<SelectOption>& options, double value) {
    return std::any_of(options.begin(), options.end(),
                       [&](const SelectOption& o) { return std::fabs(o.value - value) < kEpsilon; });
}

// Clamps into the bounds in their proper order, so a declaration with min above max cannot
// produce values outside both.
double clamp_ordered(double v, double a, double b) { return std::clamp(v, std::min(a, b), std::max(a, b)); }

// If a key is declared twice, the first declaration is the one used. The result points into the
// list held by `def`, so the definition must be kept while the pointer is in use.
const EffectParamDefinition* find_param(const EffectDefinition& def, std::string_view key) {
    for (const EffectParamDefinition& p : *def.params)
        if (p.key == key) return &p;
    return nullptr;
}

api::ResolvedDependency resolved_dependency(const ParamDependency& dependency) {
    if (const auto* keyed = std::get_if<KeyedDependency>(&dependency))
        return api::ResolvedDependency{keyed->key, keyed->equals, keyed->not_equals,
                                       std::string(dependency_behavior_name(keyed->behavior))};
    // An unkeyed dependency has only a behaviour, so the key and both conditions stay empty.
    // `std::get` counts on there being just two alternatives; a third would throw here.
    return api::ResolvedDependency{std::nullopt, std::nullopt, std::nullopt,
                                   std::string(dependency_behavior_name(std::get<UnkeyedDependency>(dependency).behavior))};
}

// Conditions that are not set are left out of the object instead of being written as null, so a
// reader has to test for the member.
json dependency_descriptor(const ParamDependency& dependency) {
    json out = json::object();
    if (const auto* keyed = std::get_if<KeyedDependency>(&dependency)) {
        out["key"] = keyed->key;
        if (keyed->equals) out["equals"] = *keyed->equals;
        if (keyed->not_equals) out["not_equals"] = *keyed->not_equals;
        out["behavior"] = dependency_behavior_name(keyed->behavior);
    } else {
        out["behavior"] = dependency_behavior_name(std::get<UnkeyedDependency>(dependency).behavior);
    }
    return out;
}

json param_descriptor(const EffectParamDefinition& p, const core::LocaleList* locales) {
    json out = json::object();
    out["key"] = p.key;
    out["label"] = localized_text_json(p.label, locales);
    if (p.group) out["group"] = localized_text_json(*p.group, locales);
    out["type"] = param_kind_name(p.kind);
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SliderParam>) {
                out["min"] = k.min;
                out["max"] = k.max;
                out["step"] = k.step;
                out["default"] = k.default_value;
            } else if constexpr (std::is_same_v<K, RangeSliderParam>) {
                out["min"] = k.min;
                out["max"] = k.max;
                out["step"] = k.step;
                out["default"] = json::array({k.default_low, k.default_high});
            } else if constexpr (std::is_same_v<K, SelectParam>) {
                // Written as declared, without a look at the options, whereas `effect_param_dto`
                // falls back to the first option.
                out["default"] = k.default_value;
                json options = json::array();
                for (const SelectOption& o : k.options)
                    options.push_back(json{{"label", localized_text_json(o.label, locales)}, {"value", o.value}});
                out["options"] = std::move(options);
            } else if constexpr (std::is_same_v<K, ToggleParam> || std::is_same_v<K, ColorParam>) {
                out["default"] = k.default_value;
            } else {
                // Multi-colour is reached by elimination: a new kind without a branch of its own
                // would land here, and would compile if it had the same members. The count limits
                // appear only when they are declared.
                out["default"] = k.default_value;
                if (k.fixed_count) out["fixedCount"] = *k.fixed_count;
                if (k.min_count) out["minCount"] = *k.min_count;
                if (k.max_count) out["maxCount"] = *k.max_count;
            }
        },
        p.kind);
    if (p.dependency) out["dependency"] = dependency_descriptor(*p.dependency);
    return out;
}

json default_value_of(const ParamKind& kind) {
    return std::visit(
        [](const auto& k) -> json {
            using K = std::decay_t<decltype(k)>;
            // A range has two default fields and becomes [low, high], the same shape `normalise`
            // accepts. The parentheses in the other branch matter, because braces could wrap the
            // value in a one-element JSON array.
            if constexpr (std::is_same_v<K, RangeSliderParam>)
                return json::array({k.default_low, k.default_high});
            else
                return json(k.default_value);
        },
        kind);
}

// Checks one value against its declaration and returns it in stored form, or a message naming the
// parameter. The JSON type is tested before each conversion, since `get<double>()` throws on a
// value of the wrong type.
std::expected<json, std::string> normalise(const EffectParamDefinition& p, const json& v) {
    const std::string& key = p.key;
    return std::visit(
        [&](const auto& k) -> std::expected<json, std::string> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SliderParam>) {
                if (!v.is_number()) return std::unexpected(fmt::format("Param '{}' must be a number", key));
                // With bounds 0 to 100, 150 becomes 100.0 and the integer 5 becomes 5.0. The step
                // is not applied, so 0.37 stays 0.37 under a step of 0.5.
                return json(clamp_ordered(v.get<double>(), k.min, k.max));
            } else if constexpr (std::is_same_v<K, RangeSliderParam>) {
                if (!v.is_array()) return std::unexpected(fmt::format("Param '{}' must be an array of two numbers", key));
                // The length has to be settled before the loop, as indexing a const JSON array
                // does no bounds check.
                if (v.size() != 2)
                    return std::unexpected(fmt::format("Param '{}' must contain exactly two numbers", key));
                for (std::size_t i = 0; i < 2; ++i)
                    if (!v[i].is_number())
                        return std::unexpected(fmt::format("Param '{}' value at index {} must be a number", key, i));
                // Both ends are clamped first and ordered afterwards: with bounds 0 to 10, [12, 3]
                // becomes 10 and 3, then [3, 10]. Reversed input is thus accepted and not refused.
                const double a = clamp_ordered(v[0].get<double>(), k.min, k.max);
                const double b = clamp_ordered(v[1].get<double>(), k.min, k.max);
                return json::array({std::min(a, b), std::max(a, b)});
            } else if constexpr (std::is_same_v<K, SelectParam>) {
                if (!v.is_number()) return std::unexpected(fmt::format("Param '{}' must be a number", key));
                const double value = v.get<double>();
                // A select declared without options takes any number. On a match the incoming
                // number is kept, not the option's own value.
                if (!k.options.empty() && !matches_option(k.options, value))
                    return std::unexpected(fmt::format("Param '{}' must match one of the declared select options", key));
                return json(value);
            } else if constexpr (std::is_same_v<K, ToggleParam>) {
                if (!v.is_boolean()) return std::unexpected(fmt::format("Param '{}' must be a boolean", key));
                return v;
            } else if constexpr (std::is_same_v<K, ColorParam>) {
                if (!v.is_string()) return std::unexpected(fmt::format("Param '{}' must be a string", key));
                return v;
            } else {
                if (!v.is_array())
                    return std::unexpected(fmt::format("Param '{}' must be an array of color strings", key));
                const std::uint64_t n = v.size();
                // The limits that are set apply together, each tested by itself: a fixed count of
                // 3 beside a minimum of 4 would refuse every length. With none set, an empty array
                // passes.
                if (k.fixed_count && n != *k.fixed_count)
                    return std::unexpected(fmt::format("Param '{}' must contain exactly {} colors", key, *k.fixed_count));
                if (k.min_count && n < *k.min_count)
                    return std::unexpected(fmt::format("Param '{}' must contain at least {} colors", key, *k.min_count));
                if (k.max_count && n > *k.max_count)
                    return std::unexpected(fmt::format("Param '{}' must contain at most {} colors", key, *k.max_count));
                json colors = json::array();
                // Only the JSON type of each entry is tested here; the text of the colour is
                // passed on unread. The index in the message counts from 0.
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (!v[i].is_string())
                        return std::unexpected(fmt::format("Param '{}' color at index {} must be a string", key, i));
                    colors.push_back(v[i]);
                }
                return colors;
            }
        },
        p.kind);
}

}  // namespace

std::optional<EffectDefinition> find_effect_definition(std::string_view effect_id) {
    const auto entry = core::find_effect_plugin(effect_id);
    // The entry has to be tested first, as the second condition reads its id.
    if (!entry || !core::effect_enabled_states().is_plugin_enabled(entry->meta.id)) return std::nullopt;
    return definition_of(*entry);
}

std::vector<EffectDefinition> list_effects() {
    // Held in a local for the whole loop, which walks the entries by reference. The enabled state,
    // by contrast, is asked for again at each entry.
    const auto registry = core::effect_registry();
    std::vector<EffectDefinition> out;
    for (const core::EffectPluginEntry& entry : registry->entries)
        if (core::effect_enabled_states().is_plugin_enabled(entry.meta.id)) out.push_back(definition_of(entry));
    return out;
}

api::LocalizedText lookup_plugin_text(std::string_view text, const core::LocaleList* locales) {
    api::LocalizedText out{std::string(text), {}};
    // These tests separate keys from ordinary prose: "params.speed.label" is looked up, "Wave
    // speed" is not. The original text is already in `out`, so each early return still yields
    // something to show.
    if (!locales || text.empty() || text.size() > 63 || text.find(' ') != std::string_view::npos) return out;
    const std::string key(text);
    for (const auto& [code, value] : *locales) {
        const json* found = nullptr;
        // A member named by the whole text wins even when it is not a string; the dotted path is
        // then not tried and this locale adds nothing. `contains` must come first, because a const
        // JSON object may not be indexed with a missing key.
        if (value.is_object() && value.contains(key)) {
            found = &value[key];
        } else {
            const json* current = &value;
            std::size_t start = 0;
            // Goes down one segment per round. For "a.b" the first round finds the dot at 1,
            // enters "a" and sets `start` to 2; the second finds no dot, enters "b" and stops
            // there. A missing member or a non-object on the way clears `current`, so no partial
            // path is taken for a result. A trailing dot gives an empty last segment, which is
            // looked up like any other.
            while (current) {
                const std::size_t dot = key.find('.', start);
                const std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
                if (!current->is_object() || !current->contains(segment)) {
                    current = nullptr;
                    break;
                }
                current = &(*current)[segment];
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
            found = current;
        }
        // A path that ends at an object or number is no translation, so that locale is left out
        // and the original text remains for it.
        if (found && found->is_string()) out.by_locale[code] = found->get<std::string>();
    }
    return out;
}

json localized_text_json(std::string_view text, const core::LocaleList* locales) {
    return api::localized_text_to_value(lookup_plugin_text(text, locales));
}

api::EffectParamDto effect_param_dto(const EffectParamDefinition& p, const core::LocaleList* locales) {
    api::EffectParamDto dto;
    dto.key = p.key;
    dto.label = lookup_plugin_text(p.label, locales);
    if (p.group) dto.group = lookup_plugin_text(*p.group, locales);
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // `K` is compared with this namespace's parameter types; the types of the same names
            // under `api` are the ones being built, filled by position.
            if constexpr (std::is_same_v<K, SliderParam>) {
                dto.kind = api::SliderParam{k.min, k.max, k.step, k.default_value};
            } else if constexpr (std::is_same_v<K, RangeSliderParam>) {
                dto.kind = api::RangeSliderParam{k.min, k.max, k.step, api::ValueRange{k.default_low, k.default_high}};
            } else if constexpr (std::is_same_v<K, SelectParam>) {
                api::SelectParam select;
                for (const SelectOption& o : k.options)
                    select.options.push_back(api::ResolvedSelectOption{lookup_plugin_text(o.label, locales), o.value});
                // The condition groups as (match or no options). With options 1, 2 and 3, a
                // default of 5 becomes 1. The emptiness test also keeps `front()` away from an
                // empty list, in which case the declared default stays.
                select.default_value = matches_option(k.options, k.default_value) || k.options.empty()
                                           ? k.default_value
                                           : k.options.front().value;
                dto.kind = std::move(select);
            } else if constexpr (std::is_same_v<K, ToggleParam>) {
                dto.kind = api::ToggleParam{k.default_value};
            } else if constexpr (std::is_same_v<K, ColorParam>) {
                dto.kind = api::ColorParam{k.default_value};
            } else {
                dto.kind = api::MultiColorParam{k.default_value, k.fixed_count, k.min_count, k.max_count};
            }
        },
        p.kind);
    if (p.dependency) dto.dependency = resolved_dependency(*p.dependency);
    return dto;
}

std::optional<std::vector<json>> param_descriptor_json(std::string_view effect_id) {
    const auto def = find_effect_definition(effect_id);
    if (!def) return std::nullopt;
    std::vector<json> out;
    // The locales may be a null pointer; the lookup then returns the texts untranslated.
    for (const EffectParamDefinition& p : *def->params) out.push_back(param_descriptor(p, def->locales.get()));
    return out;
}

std::optional<json> default_effect_params(std::string_view effect_id) {
    const auto def = find_effect_definition(effect_id);
    if (!def) return std::nullopt;
    json out = json::object();
    // Declared defaults go in as they are, without passing through `normalise`.
    for (const EffectParamDefinition& p : *def->params) out[p.key] = default_value_of(p.kind);
    return out;
}

std::expected<json, std::string> validate_effect_params(std::string_view effect_id, const json& params) {
    const auto def = find_effect_definition(effect_id);
    if (!def) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
    if (!params.is_object()) return std::unexpected(fmt::format("Params of effect '{}' must be an object", effect_id));
    // Holds only the parameters that came in: missing ones are not filled with defaults, and an
    // empty object gives an empty object. The result is built apart from the input, so an error
    // part-way hands back no half-checked values.
    json out = json::object();
    for (const auto& [key, value] : params.items()) {
        const EffectParamDefinition* p = find_param(*def, key);
        if (!p) return std::unexpected(fmt::format("Effect '{}' has no parameter '{}'", effect_id, key));
        auto normalised = normalise(*p, value);
        if (!normalised) return std::unexpected(normalised.error());
        out[key] = std::move(*normalised);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                             std::string_view key) {
    const auto def = find_effect_definition(effect_id);
    if (!def) return std::nullopt;
    const EffectParamDefinition* p = find_param(*def, key);
    if (!p) return std::nullopt;
    // Indexed by the position of the held alternative, so the names must stand in the order of the
    // alternatives of the parameter kind, and a new alternative needs a name here or the index
    // runs past the end.
    static constexpr std::string_view kinds[] = {"slider", "range_slider", "select", "toggle", "color", "multi_color"};
    const std::string kind(kinds[p->kind.index()]);
    const std::string lower = util::ascii_lower(key);
    const bool colour_kind = std::holds_alternative<ColorParam>(p->kind) || std::holds_alternative<MultiColorParam>(p->kind);
    std::string category = "other";
    // The order decides when several tests fit: a colour parameter "color_speed" counts as speed,
    // because that test comes before the colour one. "brightness" must be the whole name, so a
    // slider "max_brightness" ends as other, while a colour parameter "background" becomes color
    // through its kind alone.
    if (lower == "speed")
        category = "speed";
    else if (lower == "brightness")
        category = "brightness";
    else if (lower.find("speed") != std::string::npos)
        category = "speed";
    else if (colour_kind || lower.find("color") != std::string::npos)
        category = "color";
    return std::pair{kind, category};
}

}  // namespace velkora::plugin::effect
