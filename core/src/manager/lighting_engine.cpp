/*
 * Answers while there is no engine: no effect is in use, and a global action succeeds only when
 * there are no devices to act on.
 */
#include "manager/lighting_engine.hpp"

#include <mutex>

namespace velkora::manager {

std::vector<ActiveEffectUsage> collect_active_effect_usages(DeviceManager&) { return {}; }

std::expected<void, std::string> run_global_action(DeviceManager& manager, server::EventSink&, api::ShortcutAction) {
    {
        std::lock_guard lock(manager.table.mutex);
        if (manager.table.devices.empty()) return {};
    }
    return std::unexpected(std::string("Lighting engine is not available"));
}

}  // namespace velkora::manager
