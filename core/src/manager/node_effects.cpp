/*
 * Edits one node's effect selection: the chosen effect, the parameters stored per effect id and
 * the revision counter. Selecting and merging first resolve the parameters, which rejects an
 * unknown id before anything changes and stores defaults where the id has none.
 */
#include "manager/node_effects.hpp"

#include <fmt/format.h>

#include "manager/effect_catalog.hpp"

namespace velkora::manager {

std::expected<void, std::string> resolve_node_effect_params(EffectSelection& node, std::string_view effect_id) {
    auto defaults = default_effect_params(effect_id);
    if (!defaults) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
    const std::string id(effect_id);
    // Stored parameters win over defaults, so returning to an effect brings back its earlier
    // values.
    if (!node.params.contains(id)) node.params.emplace(id, std::move(*defaults));
    return {};
}

std::expected<void, std::string> select_node_effect(EffectSelection& node, std::string_view effect_id,
                                                    Instant selected_at) {
    if (auto resolved = resolve_node_effect_params(node, effect_id); !resolved) return resolved;
    node.selected = std::string(effect_id);
    node.selected_at = selected_at;
    node.paused = false;
    ++node.revision;
    return {};
}

std::expected<void, std::string> merge_node_effect_params(EffectSelection& node, std::string_view effect_id,
                                                          const nlohmann::json& params) {
    if (auto resolved = resolve_node_effect_params(node, effect_id); !resolved) return resolved;
    auto& stored = node.params.at(std::string(effect_id));
    if (!stored.is_object()) stored = nlohmann::json::object();
    // Merges top-level keys only: {a:1, b:2} with {b:3} gives {a:1, b:3}, and a nested object is
    // replaced whole. Parameters that are not an object change no key, yet the revision still
    // rises.
    if (params.is_object())
        for (const auto& [key, value] : params.items()) stored[key] = value;
    ++node.revision;
    return {};
}

std::expected<void, std::string> reset_node_effect_params(EffectSelection& node, std::string_view effect_id) {
    // Erasing comes before the catalogue check, so leftovers of an unknown effect can be reset
    // too. A known effect with nothing stored succeeds without a new revision.
    if (node.params.erase(std::string(effect_id)) > 0) {
        ++node.revision;
        return {};
    }
    if (!is_known_effect(effect_id)) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
    return {};
}

std::optional<nlohmann::json> node_effect_params(const EffectSelection& node, std::string_view effect_id) {
    auto defaults = default_effect_params(effect_id);
    if (!defaults) return std::nullopt;
    if (auto it = node.params.find(std::string(effect_id)); it != node.params.end()) return it->second;
    // Defaults are returned without being stored, so reading leaves the node unchanged.
    return defaults;
}

bool has_known_selection(const EffectSelection& node) {
    return node.selected && is_known_effect(*node.selected);
}

PrunedEffects prune_unknown_effects(EffectSelection& node) {
    PrunedEffects pruned;
    for (auto it = node.params.begin(); it != node.params.end();) {  // std::map: ascending ids
        if (!is_known_effect(it->first)) {
            pruned.removed_params.push_back(it->first);
            it = node.params.erase(it);
        } else {
            ++it;
        }
    }
    if (node.selected && !is_known_effect(*node.selected)) {
        pruned.cleared_selection = std::move(node.selected);
        // A moved-from optional still counts as holding a value, so it must be reset explicitly.
        node.selected.reset();
        node.paused = false;
    }
    return pruned;
}

}  // namespace velkora::manager
