/*
 * Builds the DTOs that describe a device by copying facts from its active controller and reading
 * its settings tree. build_device_info assembles a device, output_view and segment_view fill the
 * levels below it, and set_scope_states gives each level its brightness, effect and power.
 * get_device and get_devices hold the device table's lock around that work; the JSON variants
 * convert the finished copies after it is released. find_scope_view later searches such a copy and
 * needs no lock.
 */
#include "manager/engine/device_views.hpp"

#include <algorithm>
#include <mutex>

#include "manager/node_effects.hpp"

namespace velkora::manager::engine {
namespace {

// Carries the controller's answers out of its lock as copies, so that the DTO can be filled after
// the lock is released.
struct ControllerFacts {
    std::string manufacturer;
    std::string model;
    std::string description;
    std::string serial_id;
    api::DeviceType device_type = api::DeviceType::Unknown;
    std::optional<std::string> image_url;
    std::string controller_id;
};

api::EffectParamValues param_values(const nlohmann::json& params) {
    api::EffectParamValues values;
    // Anything but a JSON object, null included, gives an empty set of parameters.
    if (params.is_object())
        for (const auto& [key, value] : params.items()) values.emplace(key, value);
    return values;
}

// The brightness, effect and power states of a view at its scope.
template <class View>
void set_scope_states(View& dto, const DeviceEffectConfig& tree, const DeviceManager& manager, std::string_view port,
                      const Scope& scope) {
    dto.brightness = brightness_state_at(tree, port, scope);
    dto.mode = effect_state_at(manager, tree, port, scope);
    dto.power = power_state_at(tree, port, scope);
}

api::SegmentDto segment_view(const DeviceEffectConfig& tree, const DeviceManager& manager, std::string_view port,
                             const OutputNode& output, const SegmentNode& segment) {
    api::SegmentDto dto;
    dto.id = segment.id;
    dto.name = segment.name;
    dto.segment_type = segment.segment_type;
    dto.leds_count = segment.leds_count;
    dto.matrix = segment.matrix;
    dto.image_url = segment.image_url;
    dto.transform = {segment.flip_horizontal, segment.flip_vertical};
    // The scope is passed as it stands; each state function normalises it, so a lone segment may
    // report its output's state.
    set_scope_states(dto, tree, manager, port, Scope::segment(output.id, segment.id));
    return dto;
}

api::OutputDto output_view(const DeviceEffectConfig& tree, const DeviceManager& manager, std::string_view port,
                           const OutputNode& output) {
    api::OutputDto dto;
    dto.id = output.id;
    dto.name = output.name;
    dto.nickname = output.nickname;
    dto.output_type = output.output_type;
    dto.leds_count = output.leds_count;
    dto.matrix = output.matrix;
    dto.transform = {output.flip_horizontal, output.flip_vertical};
    dto.capabilities = output.capabilities;
    dto.default_effect = output.default_effect;
    dto.segments.reserve(output.segments.size());
    for (const auto& segment : output.segments) dto.segments.push_back(segment_view(tree, manager, port, output, segment));
    set_scope_states(dto, tree, manager, port, Scope::output(output.id));
    return dto;
}

template <class View>
ScopeView scope_view_of(const View& view) {
    return ScopeView{view.mode, view.brightness.effective_value};
}

}  // namespace

api::BrightnessStateDto brightness_state_at(const DeviceEffectConfig& tree, std::string_view port,
                                            const Scope& requested) {
    const Scope scope = normalize_scope(requested, tree);
    api::BrightnessStateDto state;
    const EffectNode* node = find_node(tree, scope);
    state.value = node ? node->brightness : 100;
    // When the tree yields no effective brightness, the node's own value stands in and
    // effective_from stays unset.
    if (auto effective = effective_brightness(tree, port, scope)) {
        state.effective_value = effective->value;
        state.effective_from = std::move(effective->effective_from);
    } else {
        state.effective_value = state.value;
    }
    // A device has nothing above it to follow, and a scope without a node is not reported as
    // following either. A selection the catalogue does not know counts as no selection, so such an
    // output or segment is following.
    state.is_following = scope.kind != Scope::Kind::Device && node && !has_known_selection(node->selection);
    return state;
}

api::EffectStateDto effect_state_at(const DeviceManager& manager, const DeviceEffectConfig& tree,
                                    std::string_view port, const Scope& requested) {
    const Scope scope = normalize_scope(requested, tree);
    const bool pause_mode = pause_mode_enabled(manager);
    api::EffectStateDto state;
    if (const EffectSelection* node = find_effect_node(tree, scope)) {
        // An unknown selection leaves selected_effect_id unset, while the node's paused flag is
        // still reported below.
        if (has_known_selection(*node)) state.selected_effect_id = node->selected;
        state.selected_is_paused = pause_mode && node->paused;
    }
    if (auto effective = effective_effect(tree, port, scope)) {
        state.effective_effect_id = std::move(effective->effect_id);
        state.effective_is_paused = pause_mode && effective->paused;
        state.effective_params = param_values(effective->params);
        state.effective_from = std::move(effective->effective_from);
    }
    return state;
}

bool output_is_off(const OutputNode& output) {
    // Once an output is segmented its own flag is ignored: with one segment off and another on,
    // the output is on.
    if (!is_segmented(output)) return output.node.power.off;
    return std::all_of(output.segments.begin(), output.segments.end(),
                       [](const SegmentNode& segment) { return segment.node.power.off; });
}

bool device_is_off(const DeviceEffectConfig& tree) {
    // Needed because all_of is true for an empty range, which would report every device without
    // outputs as off.
    if (tree.outputs.empty()) return tree.node.power.off;
    return std::all_of(tree.outputs.begin(), tree.outputs.end(), output_is_off);
}

api::PowerStateDto power_state_at(const DeviceEffectConfig& tree, std::string_view port, const Scope& requested) {
    const Scope scope = normalize_scope(requested, tree);
    api::PowerStateDto state;
    const PowerState* own = find_power_state(tree, scope);
    state.selected_is_off = own && own->off;
    switch (scope.kind) {
        case Scope::Kind::Segment: state.effective_is_off = state.selected_is_off; break;
        case Scope::Kind::Output: {
            const OutputNode* output = tree.find_output(scope.output_id);
            // An output missing from the tree is reported as on.
            state.effective_is_off = output && output_is_off(*output);
            break;
        }
        case Scope::Kind::Device: state.effective_is_off = device_is_off(tree); break;
    }
    // The source is the normalised scope itself, because the off state is worked out at that scope
    // and not inherited from one above. It stays unset while the scope is on.
    if (state.effective_is_off) state.effective_from = make_scope_dto(port, scope);
    return state;
}

api::DeviceDto build_device_info(DeviceManager& manager, std::string_view port, const LogicalDevice& device) {
    api::DeviceDto dto;
    dto.port = std::string(port);
    dto.id = device.device_id;
    // The id known to the table is the fallback; it is replaced below when the controller answers
    // with its own.
    dto.active_controller_id = active_controller_id(device);
    // The active port may have no candidate, or a candidate without a controller; both leave the
    // controller's facts at their defaults.
    if (auto active = device.candidates.find(device.active_candidate_port);
        active != device.candidates.end() && active->second.controller) {
        // All facts are read in one call under the controller's lock, so they belong together. If
        // the call fails, none of them is filled in.
        auto facts = active->second.controller->with([](Controller& c) {
            return ControllerFacts{c.manufacturer(), c.model(),      c.description(),  c.serial_id(),
                                   c.device_type(),  c.image_url(), c.controller_id()};
        });
        if (facts) {
            dto.manufacturer = std::move(facts->manufacturer);
            dto.model = std::move(facts->model);
            dto.description = std::move(facts->description);
            dto.serial_id = std::move(facts->serial_id);
            dto.device_type = facts->device_type;
            dto.image_url = std::move(facts->image_url);
            dto.active_controller_id = std::move(facts->controller_id);
        }
    }

    // Taken only after the controller call has returned, so the two locks do not nest here. It is
    // held to the end, so nickname, states and outputs show the same moment of the tree.
    std::lock_guard settings_lock(device.effect_config->mutex);
    const auto& tree = device.effect_config->config;
    dto.nickname = tree.nickname;
    set_scope_states(dto, tree, manager, port, Scope::device());
    dto.outputs.reserve(tree.outputs.size());
    for (const auto& output : tree.outputs) dto.outputs.push_back(output_view(tree, manager, port, output));
    dto.available_controllers = available_controllers(device, manager.services.controller_names);
    dto.controller_selection_mode = controller_selection_mode(device);
    return dto;
}

std::expected<api::DeviceDto, std::string> get_device(DeviceManager& manager, std::string_view port) {
    std::lock_guard lock(manager.table.mutex);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(std::string("Device not found"));
    return build_device_info(manager, it->first, it->second);
}

std::vector<api::DeviceDto> get_devices(DeviceManager& manager) {
    std::vector<api::DeviceDto> views;
    // Held for the whole loop, because build_device_info reads each device by reference; the
    // controller and settings locks are taken and released anew for each device.
    std::lock_guard lock(manager.table.mutex);
    views.reserve(manager.table.devices.size());
    for (const auto& [port, device] : manager.table.devices) views.push_back(build_device_info(manager, port, device));
    return views;
}

std::expected<nlohmann::json, std::string> get_device_value(DeviceManager& manager, std::string_view port) {
    // The table's lock is already released when this returns, so the conversion to JSON works on a
    // copy and holds up nobody.
    auto view = get_device(manager, port);
    if (!view) return std::unexpected(std::move(view.error()));
    return api::device_dto_to_value(*view);
}

std::vector<nlohmann::json> get_device_values(DeviceManager& manager) {
    std::vector<nlohmann::json> views;
    for (const auto& view : engine::get_devices(manager)) views.push_back(api::device_dto_to_value(view));
    return views;
}

std::optional<ScopeView> find_scope_view(const api::DeviceDto& device, const std::optional<std::string>& output_id,
                                         const std::optional<std::string>& segment_id) {
    if (!output_id) {
        // A segment id means nothing without its output, so this is a miss and not the device's
        // view.
        if (segment_id) return std::nullopt;
        return scope_view_of(device);
    }
    auto output = std::find_if(device.outputs.begin(), device.outputs.end(),
                               [&](const api::OutputDto& o) { return o.id == *output_id; });
    if (output == device.outputs.end()) return std::nullopt;
    if (!segment_id) return scope_view_of(*output);
    auto segment = std::find_if(output->segments.begin(), output->segments.end(),
                                [&](const api::SegmentDto& s) { return s.id == *segment_id; });
    if (segment == output->segments.end()) return std::nullopt;
    return scope_view_of(*segment);
}

}  // namespace velkora::manager::engine
