#pragma once
// The effect catalogue: which effects exist (every enabled effect plugin of the effect registry),
// the parameters each takes in the interface form (`EffectParamDto`) and the extension form
// (`param_descriptor_json`), the translation of plugin texts, and the rules on parameter
// objects: the defaults of an effect, the check of incoming values, and the classification of a
// changed parameter for usage telemetry. Lookups take the registry snapshot and the enabled
// state at the moment of the call; no state of its own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/localized_text.hpp"
#include "api/plugin_dto.hpp"
#include "plugin/core/locales.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/effect/params.hpp"

namespace velkora::plugin::effect {

struct EffectDefinition {
    std::string id;
    std::string name;  // untranslated
    std::vector<std::string> permissions;
    std::optional<std::string> description;
    std::optional<std::string> group;  // the manifest's category
    std::optional<std::string> icon;
    core::SharedParams params;    // shared with the registry entry
    core::SharedLocales locales;  // shared with the registry entry
};

// None when no effect plugin has the id or the plugin is disabled.
std::optional<EffectDefinition> find_effect_definition(std::string_view effect_id);

// Every enabled effect, in registry order.
std::vector<EffectDefinition> list_effects();

// A plugin text with the translation of every locale that has one. Only texts of 1 to 63 bytes
// without a space are looked up: first as a whole key, else as a dotted path of nested objects.
api::LocalizedText lookup_plugin_text(std::string_view text, const core::LocaleList* locales);
nlohmann::json localized_text_json(std::string_view text, const core::LocaleList* locales);

// The interface form of one parameter (a select default that matches no option moves to the
// first option).
api::EffectParamDto effect_param_dto(const EffectParamDefinition& param, const core::LocaleList* locales);

// The extension form of every parameter of the effect; none when the effect has no definition.
std::optional<std::vector<nlohmann::json>> param_descriptor_json(std::string_view effect_id);

// The params object of the effect at its declared defaults.
std::optional<nlohmann::json> default_effect_params(std::string_view effect_id);

// The incoming values checked in ascending key order and normalised (numbers clamped into their
// bounds, ranges ordered); the first bad member ends the check with its message.
std::expected<nlohmann::json, std::string> validate_effect_params(std::string_view effect_id,
                                                                  const nlohmann::json& params);

// (kind name, category) of a declared parameter, e.g. ("slider", "speed").
std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                             std::string_view key);

}  // namespace velkora::plugin::effect
