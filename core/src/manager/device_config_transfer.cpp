/*
 * Converts between a logical device's live effect tree and its persisted record. Export reads the
 * tree under the effect config mutex, then adds identities, paths and controller ids and cleans
 * the result. Import runs the other way under the same mutex: layouts first, because they decide
 * which segments exist, then effects and power per node, and last a pass that moves the off state
 * down to the outputs or segments that render. Stored data that no longer fits is dropped, mostly
 * with a warning, and the rest of the import goes on.
 */
#include "manager/device_config_transfer.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "manager/device_config_rules.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/node_effects.hpp"
#include "manager/output_layout.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kDeviceConfigTransferDevicesTarget = "core_lib::manager::devices";

// An effect whose params are not a JSON object keeps its entry, but with no values in it.
api::PersistedEffectParams to_persisted(const std::map<std::string, nlohmann::json>& params) {
    api::PersistedEffectParams out;
    for (const auto& [effect, object] : params) {
        auto& entry = out[effect];
        if (object.is_object())
            for (const auto& [key, value] : object.items()) entry.emplace(key, value);
    }
    return out;
}

// An effect without stored values becomes an empty object, so params that were null before an
// export come back as {}.
std::map<std::string, nlohmann::json> from_persisted(const api::PersistedEffectParams& params) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& [effect, values] : params) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : values) object[key] = value;
        out.emplace(effect, std::move(object));
    }
    return out;
}

// A selection that fails the known-effect check is exported as no selection, so the record does
// not name it.
std::optional<std::string> known_selection(const EffectNode& node) {
    if (has_known_selection(node.selection)) return node.selection.selected;
    return std::nullopt;
}

template <class Persisted>
void export_node(const EffectNode& node, Persisted& out) {
    out.selected = known_selection(node);
    // Brightness is left out only at 100 with no exported selection: 80 is written as 80, and 100
    // beside a selected effect is written as 100. import_node reads an absent value as 100, so the
    // omission loses nothing.
    if (out.selected || node.brightness != 100) out.brightness = node.brightness;
    out.screen_index = node.screen_index;
    out.screen_region = node.screen_region;
    out.audio_device_index = node.audio_device_index;
    out.power_off = node.power.off;
    out.params = to_persisted(node.selection.params);
}

api::SegmentDefinition definition_of(const SegmentNode& s) {
    return {s.id, s.name, s.segment_type, s.leds_count, s.matrix, s.image_url, {s.flip_horizontal, s.flip_vertical}};
}

// switch_power runs only on a real change, so a node already in the wanted state is not switched
// again at `now`.
void set_power(EffectNode& node, bool off, Instant now) {
    if (node.power.off != off) switch_power(node.power, off, now);
}

template <class Persisted>
void import_node(EffectNode& node, const Persisted& stored, Instant now) {
    node.brightness = stored.brightness.value_or(100);
    node.screen_index = stored.screen_index;
    node.screen_region = stored.screen_region;
    node.audio_device_index = stored.audio_device_index;
    set_power(node, stored.power_off, now);
    apply_persisted_effects(node, stored.selected, stored.params, now);
}

bool all_segments_off(const OutputNode& output) {
    return std::all_of(output.segments.begin(), output.segments.end(),
                       [](const SegmentNode& s) { return s.node.power.off; });
}

void switch_segments_off(OutputNode& output, Instant now) {
    for (auto& segment : output.segments) set_power(segment.node, true, now);
}

// The stored layout of one output: nickname, flips by type, then segments with the rollbacks.
void import_layout(LogicalDevice& device, OutputNode& output, std::string_view port,
                   const api::PersistedOutputLayout& layout) {
    // A rejected nickname clears the current one but does not stop the import; flips and segments
    // are still applied.
    if (auto nickname = normalize_nickname(layout.nickname)) {
        output.nickname = std::move(*nickname);
    } else {
        VLOG_WARN(kDeviceConfigTransferDevicesTarget, "skipping invalid persisted output nickname",
                  {{"port", port}, {"output", output.id}, {"err", nickname.error()}});
        output.nickname.reset();
    }
    output.flip_horizontal = layout.transform.flip_horizontal;
    output.flip_vertical = layout.transform.flip_vertical;
    normalize_flips(output.output_type, output.flip_horizontal, output.flip_vertical);

    if (!output.capabilities.editable || layout.segments.empty()) return;
    // Copied after the nickname and flips were set, so a rollback below undoes the LED count and
    // segments but keeps those two.
    const OutputNode before = output;
    std::uint64_t total = 0;
    for (const auto& segment : layout.segments) total += segment.leds_count;
    // Set before validation so that the call sees the output at its stored size: segments of 30
    // and 20 LEDs make it 50.
    output.leds_count = total;
    if (auto installed = validate_output_layout(output, layout.segments); !installed) {
        output = before;
        VLOG_WARN(kDeviceConfigTransferDevicesTarget, "skipping invalid persisted layout",
                  {{"port", port}, {"output", output.id}, {"err", installed.error()}});
        return;
    }
    // An unchanged total needs no call to the controller: segments of 20 and 40 on a 60 LED output
    // only divide it differently.
    if (total == before.leds_count) return;

    std::expected<void, std::string> applied;
    // A missing active candidate, or one without a controller, counts as a failure and leads to
    // the same rollback as a refused LED count.
    if (auto it = device.candidates.find(device.active_candidate_port); it != device.candidates.end() && it->second.controller) {
        // import_device_config already holds the effect config mutex here, so the lock order is
        // that mutex first, then the controller's. Code running inside with() must not wait for
        // the effect config mutex.
        applied = it->second.controller->with([&](Controller& c) { return c.set_output_led_count(output.id, total); });
    } else {
        applied = std::unexpected(std::string("Controller candidate not found"));
    }
    if (!applied) {
        output = before;
        VLOG_WARN(kDeviceConfigTransferDevicesTarget, "failed to apply persisted output LED count to controller; rolling back layout",
                  {{"port", port}, {"output", output.id}, {"err", applied.error()}});
    }
}

}  // namespace

// Replaces the node's whole selection state. The stored effect becomes selected only after its
// params resolve; on failure the node is left with no selection and the remaining params stay. The
// caller holds the effect config mutex when the node is part of a live tree.
void apply_persisted_effects(EffectNode& node, const std::optional<std::string>& selected,
                             const api::PersistedEffectParams& params, Instant now) {
    auto& selection = node.selection;
    selection.params = from_persisted(params);
    selection.selected.reset();
    selection.paused = false;
    const auto pruned = prune_unknown_effects(selection);
    for (const auto& effect : pruned.removed_params)
        if (!selected || effect != *selected)
            VLOG_WARN(kDeviceConfigTransferDevicesTarget, "persisted params reference unknown effect; dropping stored params",
                      {{"effect", effect}});
    if (selected) {
        if (auto resolved = resolve_node_effect_params(selection, *selected); !resolved) {
            VLOG_WARN(kDeviceConfigTransferDevicesTarget, "persisted effect not found in catalog; clearing selection",
                      {{"effect", *selected}, {"err", resolved.error()}});
        } else {
            selection.selected = *selected;
            selection.selected_at = now;
        }
    }
    // Counts up on failure too, since the params were replaced and the old selection dropped in
    // either case.
    ++selection.revision;
}

// `held` is the record stored so far, or null. It supplies the aliases and path history, which the
// effect tree does not contain; without it both start from what the device shows now.
api::PersistedDeviceConfig export_device_config(const LogicalDevice& device, const api::PersistedDeviceConfig* held) {
    api::PersistedDeviceConfig out;
    {
        // Covers the reading of the tree only; the block ends before the identity and path
        // merging, which works on the device itself.
        std::lock_guard lock(device.effect_config->mutex);
        const auto& tree = device.effect_config->config;
        for (const auto& output : tree.outputs) {
            // An output with no nickname, segments or flips gets no layout entry, and import then
            // leaves its layout as it is. Its effects entry below is written regardless.
            if (output.nickname || !output.segments.empty() || output.flip_horizontal || output.flip_vertical) {
                api::PersistedOutputLayout layout;
                layout.nickname = output.nickname;
                layout.transform = {output.flip_horizontal, output.flip_vertical};
                for (const auto& segment : output.segments) layout.segments.push_back(definition_of(segment));
                out.device.layout.insert_or_assign(output.id, std::move(layout));
            }
            api::PersistedOutputEffectsConfig effects;
            effects.id = output.id;
            export_node(output.node, effects);
            for (const auto& segment : output.segments) {
                api::PersistedSegmentEffectsConfig s;
                s.id = segment.id;
                export_node(segment.node, s);
                effects.segments.push_back(std::move(s));
            }
            out.effects.outputs.push_back(std::move(effects));
        }
        const auto& node = tree.node;
        out.effects.selected = known_selection(node);
        out.effects.params = to_persisted(node.selection.params);
        // Written even at 100, unlike the output and segment brightness in export_node, because
        // import reads this one without a default.
        out.effects.brightness = node.brightness;
        out.effects.screen_index = node.screen_index;
        out.effects.screen_region = node.screen_region;
        out.effects.audio_device_index = node.audio_device_index;
        out.effects.power_off = node.power.off;
        out.device.nickname = tree.nickname;
    }

    auto& section = out.device;
    if (held) {
        section.identity_aliases = held->device.identity_aliases;
        section.device_path_history = held->device.device_path_history;
    }
    merge_identity_aliases(out, candidate_identities(device));
    record_device_path(out, device.device_path);
    section.preferred_controller_id = device.preferred_controller_id;
    // Replaces the trimmed text that record_device_path set, and does so for a blank path too. The
    // cleaning below trims it again or removes a blank one.
    section.last_seen_device_path = device.device_path;
    section.last_seen_controller_id = active_controller_id(device);
    // Has to come last: it sorts and deduplicates what the merges above appended.
    sanitize_device_config(out, device.device_id);
    return out;
}

std::expected<ExportedDeviceConfig, std::string> export_device_config_for_save(DeviceTable& table,
                                                                               DeviceConfigIndex& index,
                                                                               std::string_view port) {
    // The table mutex stays held to the end, so the device cannot leave the table while it is
    // exported. The index mutex and the effect config mutex are each taken inside it, one after
    // the other.
    std::lock_guard lock(table.mutex);
    auto it = table.devices.find(std::string(port));
    if (it == table.devices.end()) return std::unexpected(std::string("Device not found"));
    const auto& device = it->second;
    std::optional<api::PersistedDeviceConfig> held;
    {
        // The held record is copied so that the index mutex is free again before the export takes
        // the effect config mutex.
        std::lock_guard index_lock(index.mutex);
        if (auto entry = index.entries.find(device.device_id); entry != index.entries.end())
            held = entry->second.config;
    }
    return ExportedDeviceConfig{device.device_id, export_device_config(device, held ? &*held : nullptr)};
}

// The caller must not hold the effect config mutex, which is taken here for the whole import.
// Outputs and segments are matched by id, and stored entries without a match are ignored.
void import_device_config(LogicalDevice& device, std::string_view port, const api::PersistedDeviceConfig& config,
                          Instant now) {
    std::lock_guard lock(device.effect_config->mutex);
    auto& tree = device.effect_config->config;

    if (auto nickname = normalize_nickname(config.device.nickname)) {
        tree.nickname = std::move(*nickname);
    } else {
        VLOG_WARN(kDeviceConfigTransferDevicesTarget, "skipping invalid persisted device nickname", {{"port", port}, {"err", nickname.error()}});
        tree.nickname.reset();
    }

    const auto& effects = config.effects;
    tree.node.brightness = effects.brightness;
    tree.node.screen_index = effects.screen_index;
    tree.node.screen_region = effects.screen_region;
    tree.node.audio_device_index = effects.audio_device_index;
    set_power(tree.node, effects.power_off, now);

    // Comes before the stored output effects, because the segments installed here are the ones
    // that the stored segment entries are matched against below.
    for (const auto& [output_id, layout] : config.device.layout)
        if (auto* output = tree.find_output(output_id)) import_layout(device, *output, port, layout);

    apply_persisted_effects(tree.node, effects.selected, effects.params, now);

    for (const auto& stored : effects.outputs) {
        auto* output = tree.find_output(stored.id);
        if (!output) continue;
        import_node(output->node, stored, now);
        for (const auto& stored_segment : stored.segments) {
            auto segment = std::find_if(output->segments.begin(), output->segments.end(),
                                        [&](const SegmentNode& s) { return s.id == stored_segment.id; });
            if (segment != output->segments.end()) import_node(segment->node, stored_segment, now);
        }
    }

    // Power sits on the render units: a covered output is dark through its segments.
    for (auto& output : tree.outputs) {
        // An output that is off with one of its two segments still on ends with both segments off
        // and its own flag cleared.
        if (is_segmented(output) && output.node.power.off) {
            switch_segments_off(output, now);
            set_power(output.node, false, now);
        }
    }
    // Runs after the pass above and moves a device-wide off one level down: segmented outputs go
    // dark through their segments, the others through their own flag.
    if (tree.node.power.off) {
        for (auto& output : tree.outputs) {
            if (is_segmented(output)) {
                if (!all_segments_off(output)) switch_segments_off(output, now);
                set_power(output.node, false, now);
            } else {
                set_power(output.node, true, now);
            }
        }
        // Cleared once the outputs carry the off state, so the device node itself ends switched
        // on.
        set_power(tree.node, false, now);
    }
}

}  // namespace velkora::manager
