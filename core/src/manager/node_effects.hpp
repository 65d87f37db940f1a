#pragma once
// Operations on the effect part of one node of the effect-settings tree. An effect is known
// when the effect catalogue answers default params for it. The caller holds the tree's lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/effect_tree.hpp"

namespace velkora::manager {

// Stores the effect's defaults when the node holds no params for it; "Effect '<id>' not found"
// for an unknown effect (node unchanged). The revision stays.
std::expected<void, std::string> resolve_node_effect_params(EffectSelection& node, std::string_view effect_id);

// resolve_node_effect_params, then selects the effect at `selected_at`, clears paused and counts
// the revision.
std::expected<void, std::string> select_node_effect(EffectSelection& node, std::string_view effect_id,
                                                    Instant selected_at);

// resolve_node_effect_params, then writes every key of the object (which the caller has
// validated) into the effect's stored params, keeping the keys it does not name, and counts the
// revision.
std::expected<void, std::string> merge_node_effect_params(EffectSelection& node, std::string_view effect_id,
                                                          const nlohmann::json& params);

// Drops the effect's stored params, so that it runs with its defaults, and counts the revision.
// With nothing stored: success for a known effect (nothing changes), "Effect '<id>' not found"
// for an unknown one.
std::expected<void, std::string> reset_node_effect_params(EffectSelection& node, std::string_view effect_id);

// A copy of the stored params, or the defaults when none are stored; none for an unknown effect.
std::optional<nlohmann::json> node_effect_params(const EffectSelection& node, std::string_view effect_id);

bool has_known_selection(const EffectSelection& node);

struct PrunedEffects {
    std::vector<std::string> removed_params;   // ascending
    std::optional<std::string> cleared_selection;
};
// Drops the params of unknown effects and a selection of an unknown effect (also its pause).
// The revision stays.
PrunedEffects prune_unknown_effects(EffectSelection& node);

}  // namespace velkora::manager
