/*
 * Hands manifest text and resolved records to the JSON layer; accepted keys, aliases and required
 * fields are set by the header's schemas.
 */
#include "api/effect_manifest.hpp"

namespace velkora::api {

std::expected<EffectManifest, std::string> parse_effect_manifest(std::string_view text) {
    return json::read<EffectManifest>(text);
}

json::Value select_option_to_value(const ResolvedSelectOption& option) { return json::to_value(option); }

json::Value manifest_dependency_to_value(const ResolvedDependency& dependency) { return json::to_value(dependency); }

}  // namespace velkora::api
