/*
 * Pairs the outputs of an old and a new controller and renames stored settings to match. The
 * passes run from the strictest evidence to the weakest, and they share one Matching, whose done
 * sets keep an output paired by an earlier pass out of the later ones. The pairs whose ids differ
 * then drive the rewrite of the stored layouts and effect settings. If no id changed, the
 * configuration is left as it is.
 */
#include "manager/output_remap.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "logging/log.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kOutputRemapDevicesTarget = "core_lib::manager::devices";

using Shape = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

Shape shape_of(const OutputNode& o) {
    if (!o.matrix) return std::nullopt;
    return std::pair(o.matrix->width, o.matrix->height);
}

// A matching key: name (or empty), type, LED count (or 0) and shape, each used or not.
struct KeyParts {
    bool name, count_and_shape;
};

using MatchKey = std::tuple<std::string, int, std::uint64_t, Shape>;

// A part that is not used gets the same neutral value for all outputs, so it cannot tell two of
// them apart. The output type is part of the key in every case.
MatchKey key_of(const OutputNode& o, KeyParts parts) {
    return {parts.name ? o.name : std::string(), static_cast<int>(o.output_type),
            parts.count_and_shape ? o.leds_count : 0, parts.count_and_shape ? shape_of(o) : Shape{}};
}

struct Matching {
    std::map<std::string, std::string> mapping;
    std::set<std::string> old_done, new_done;

    void match(const OutputNode& o, const OutputNode& n) {
        mapping[o.id] = n.id;
        old_done.insert(o.id);
        new_done.insert(n.id);
    }
};

// Pairs outputs only when a key has exactly one open output on each side. Two old outputs named
// "Strip" against one new "Strip" stay open, since choosing either would be a guess; a later pass
// with another key may still separate them.
void match_unique_groups(Matching& m, const std::vector<OutputNode>& olds, const std::vector<OutputNode>& news,
                         KeyParts parts) {
    std::map<MatchKey, std::vector<const OutputNode*>> old_groups, new_groups;
    for (const auto& o : olds)
        if (!m.old_done.contains(o.id)) old_groups[key_of(o, parts)].push_back(&o);
    for (const auto& n : news)
        if (!m.new_done.contains(n.id)) new_groups[key_of(n, parts)].push_back(&n);
    for (const auto& [key, group] : old_groups) {
        auto other = new_groups.find(key);
        if (other == new_groups.end()) continue;
        if (group.size() == 1 && other->second.size() == 1) m.match(*group.front(), *other->second.front());
    }
}

}  // namespace

std::map<std::string, std::string> remap_output_ids(api::PersistedDeviceConfig& config,
                                                    const std::vector<OutputNode>& old_outputs,
                                                    const std::vector<OutputNode>& new_outputs) {
    Matching m;
    // Equal ids are settled first, so an output that kept its id cannot be renamed by a looser
    // match.
    for (const auto& o : old_outputs) {
        if (m.old_done.contains(o.id)) continue;
        auto n = std::find_if(new_outputs.begin(), new_outputs.end(), [&](const OutputNode& x) { return x.id == o.id; });
        if (n != new_outputs.end() && !m.new_done.contains(n->id)) m.match(o, *n);
    }
    match_unique_groups(m, old_outputs, new_outputs, {true, true});
    match_unique_groups(m, old_outputs, new_outputs, {true, false});
    match_unique_groups(m, old_outputs, new_outputs, {false, true});
    {
        std::vector<const OutputNode*> olds, news;
        for (const auto& o : old_outputs)
            if (!m.old_done.contains(o.id)) olds.push_back(&o);
        for (const auto& n : new_outputs)
            if (!m.new_done.contains(n.id)) news.push_back(&n);
        // The last pair is matched without comparing anything, type included; with two or more
        // left on either side, nothing is matched.
        if (olds.size() == 1 && news.size() == 1) m.match(*olds.front(), *news.front());
    }

    std::map<std::string, std::string> renames;
    for (auto& [from, to] : m.mapping)
        if (from != to) renames.emplace(from, to);
    if (renames.empty()) return renames;

    std::set<std::string> new_ids;
    for (const auto& [from, to] : renames) new_ids.insert(to);

    auto& layout = config.device.layout;
    // Built as a new map because renames can chain or swap. With A to B and B to A, renaming in
    // place would overwrite one entry before it was moved.
    std::map<std::string, api::PersistedOutputLayout> rebuilt;
    for (auto& [id, entry] : layout) {
        // Tested before new_ids: in a swap, A is both a renamed id and a target, and its entry
        // must move, not be dropped.
        if (renames.contains(id)) continue;
        if (new_ids.contains(id)) {
            VLOG_INFO(kOutputRemapDevicesTarget, "dropping persisted output layout displaced by a remapped output", {{"output", id}});
            continue;
        }
        rebuilt.emplace(id, std::move(entry));
    }
    // Second pass, for the renamed entries only. With the rename A to B, the old B entry was
    // dropped above and A's layout is now stored under B.
    for (auto& [id, entry] : layout)
        if (auto it = renames.find(id); it != renames.end()) rebuilt.insert_or_assign(it->second, std::move(entry));
    layout = std::move(rebuilt);

    auto& outputs = config.effects.outputs;
    std::vector<api::PersistedOutputEffectsConfig> kept;
    kept.reserve(outputs.size());
    for (auto& entry : outputs) {
        // The same precedence as for the layouts, but on a list: the id is rewritten inside the
        // entry and the order of the remaining entries is kept.
        if (auto it = renames.find(entry.id); it != renames.end()) {
            entry.id = it->second;
        } else if (new_ids.contains(entry.id)) {
            VLOG_INFO(kOutputRemapDevicesTarget, "dropping persisted output effects displaced by a remapped output",
                      {{"output", entry.id}});
            continue;
        }
        kept.push_back(std::move(entry));
    }
    outputs = std::move(kept);
    return renames;
}

}  // namespace velkora::manager
