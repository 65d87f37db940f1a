#pragma once
// The core's shortcut bindings as the runtime and the UI API server share them: five bindings,
// one per action in action order, each with an optional accelerator (trimmed, never empty).
// Until global hot keys exist, nothing is registered: the bindings are only kept.

#include <memory>
#include <mutex>

#include "api/core_config.hpp"

namespace velkora::runtime {

class ShortcutState {
public:
    ShortcutState();

    // Normalises (the last binding of an action wins; blank accelerators count as none) and
    // replaces the stored bindings.
    void store(const api::ShortcutConfigDto& config);
    api::ShortcutConfigDto current() const;

private:
    mutable std::mutex mutex_;
    api::ShortcutConfigDto bindings_;
};

std::shared_ptr<ShortcutState> new_shortcut_state();
void store_shortcut_config(ShortcutState& state, const api::ShortcutConfigDto& config);
api::ShortcutConfigDto current_shortcut_config(const ShortcutState& state);

}  // namespace velkora::runtime
