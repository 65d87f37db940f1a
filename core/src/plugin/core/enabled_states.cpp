/*
 * Keeps one mutex-guarded map of enabled flags for each plugin kind, reached through accessor
 * functions, with free functions that replace a whole map.
 */
#include "plugin/core/enabled_states.hpp"

namespace velkora::plugin::core {

bool PluginEnabledStates::is_plugin_enabled(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::string(id));
    return it == states_.end() || it->second;
}

// Ids missing from the new map lose their old flag and so count as enabled again.
void PluginEnabledStates::replace_enabled_states(EnabledMap states) {
    std::lock_guard lock(mutex_);
    states_ = std::move(states);
}

// One lock covers the whole list, so a reader sees all of these changes or none.
void PluginEnabledStates::set_plugins_enabled(const std::vector<std::string>& ids, bool enabled) {
    std::lock_guard lock(mutex_);
    for (const std::string& id : ids) states_[id] = enabled;
}

EnabledMap PluginEnabledStates::enabled_states_snapshot() const {
    std::lock_guard lock(mutex_);
    return states_;
}

// The static is built on the first call, which C++ makes thread-safe, so there is no start-up
// order to keep.
PluginEnabledStates& controller_enabled_states() {
    static PluginEnabledStates states;
    return states;
}

PluginEnabledStates& effect_enabled_states() {
    static PluginEnabledStates states;
    return states;
}

PluginEnabledStates& extension_enabled_states() {
    static PluginEnabledStates states;
    return states;
}

void replace_controller_enabled_states(EnabledMap states) {
    controller_enabled_states().replace_enabled_states(std::move(states));
}

void replace_effect_enabled_states(EnabledMap states) {
    effect_enabled_states().replace_enabled_states(std::move(states));
}

void replace_extension_enabled_states(EnabledMap states) {
    extension_enabled_states().replace_enabled_states(std::move(states));
}

}  // namespace velkora::plugin::core
