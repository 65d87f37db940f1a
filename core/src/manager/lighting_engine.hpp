#pragma once
// What the core runtime and the extension runtime need of the lighting engine, in its least
// form until the engine is built: the engine's handle, the global lighting actions and the
// snapshot of the effects in use at shutdown.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api/core_config.hpp"
#include "manager/device_manager.hpp"

namespace velkora::manager {

// The lighting engine's handle, as the extension runtime receives it.
class LightingEngine {};

struct ActiveEffectUsage {
    std::string device_id;
    std::string effect_id;
    std::string scope_key;  // "device", "output:<id>" or "segment:<output>:<segment>"
    std::uint64_t active_secs = 0;
};

// Every effect in use, for the shutdown telemetry. Without the engine no effect runs: empty.
std::vector<ActiveEffectUsage> collect_active_effect_usages(DeviceManager& manager);

// Applies a global lighting action to every device. With no device there is nothing to do;
// with devices and no engine to drive them the action fails with "Lighting engine is not
// available".
std::expected<void, std::string> run_global_action(DeviceManager& manager, server::EventSink& sink,
                                                   api::ShortcutAction action);

}  // namespace velkora::manager
