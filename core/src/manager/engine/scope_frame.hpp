#pragma once
// The frame that every operation on one device's effect-settings tree shares: build the scope
// from the request's ids (before any lock), lock the device table, find the device ("Device not
// found"), lock its tree, normalise the scope, run the body, and release the locks in reverse
// order on every path. Internal to the engine's scope operations and setters.
//
// A setter's change that succeeded is counted in the tree's generation, still under its lock, and
// shown to the device's runner, so that it can end an effect call that runs on for its grace
// after its unit's effect was replaced there (another effect chosen, the scope switched off).

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "manager/device_manager.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager::engine::detail {

inline std::string device_not_found() { return "Device not found"; }

// The body's result type, which is always a std::expected<X, std::string>.
template <class F, class... Args>
using FrameResult = std::invoke_result_t<F, Args...>;

// Runs body(device, tree) under the table lock and the device's settings lock.
template <class F>
auto with_device_tree(DeviceManager& manager, std::string_view port, F&& body)
    -> FrameResult<F, LogicalDevice&, DeviceEffectConfig&> {
    std::lock_guard lock(manager.table.mutex);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(device_not_found());
    LogicalDevice& device = it->second;
    std::lock_guard settings_lock(device.effect_config->mutex);
    return body(device, device.effect_config->config);
}

// Runs body(device, tree, normalised scope) for the scope of the request's ids.
template <class F>
auto with_scope(DeviceManager& manager, std::string_view port, const std::optional<std::string>& output_id,
                const std::optional<std::string>& segment_id, F&& body)
    -> FrameResult<F, LogicalDevice&, DeviceEffectConfig&, const Scope&> {
    auto requested = scope_from_request(output_id, segment_id);
    if (!requested) return std::unexpected(std::move(requested.error()));
    return with_device_tree(manager, port, [&](LogicalDevice& device, DeviceEffectConfig& tree) {
        const Scope scope = normalize_scope(*requested, tree);
        return body(device, tree, scope);
    });
}

// As with_scope, for a setter: after a successful body the settings lock is released and the
// device's runner is brought up to date, still under the table lock (a runner stopped there is
// joined once it is let go); its result is the result.
template <class F>
std::expected<void, std::string> with_scope_then_runner(DeviceManager& manager, std::string_view port,
                                                        const std::optional<std::string>& output_id,
                                                        const std::optional<std::string>& segment_id,
                                                        const SharedSink& sink, F&& body) {
    auto requested = scope_from_request(output_id, segment_id);
    if (!requested) return std::unexpected(std::move(requested.error()));
    auto lighting = manager.lighting();
    TableLock lock(manager.table);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(device_not_found());
    LogicalDevice& device = it->second;
    {
        std::lock_guard settings_lock(device.effect_config->mutex);
        auto& tree = device.effect_config->config;
        const Scope scope = normalize_scope(*requested, tree);
        if (auto changed = body(device, tree, scope); !changed) return changed;
        device.effect_config->changed();
    }
    return lighting->ensure_device_runner(manager, device, port, sink);
}

// Whole seconds from `since` to `now`; 0 without an instant or for one in the future.
inline std::uint64_t whole_seconds_since(const std::optional<Instant>& since, Instant now) {
    if (!since || *since > now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
}

// The level of a scope as usage reports name it.
inline std::string_view scope_level(const Scope& scope) {
    switch (scope.kind) {
        case Scope::Kind::Device: return "device";
        case Scope::Kind::Output: return "output";
        case Scope::Kind::Segment: return "segment";
    }
    return "device";
}

// The scope that a ScopeDto names.
inline Scope scope_of(const api::ScopeDto& dto) {
    if (dto.output_id && dto.segment_id) return Scope::segment(*dto.output_id, *dto.segment_id);
    if (dto.output_id) return Scope::output(*dto.output_id);
    return Scope::device();
}

}  // namespace velkora::manager::engine::detail
