#pragma once
// Which plugins the user switched off: one map per plugin kind from plugin id to flag, living for
// the whole process. An id that is not in a map counts as enabled; only an explicit false turns a
// plugin off. Each map has its own mutex, held for one operation only.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::plugin::core {

using EnabledMap = std::map<std::string, bool>;

class PluginEnabledStates {
public:
    bool is_plugin_enabled(std::string_view id) const;
    void replace_enabled_states(EnabledMap states);
    void set_plugins_enabled(const std::vector<std::string>& ids, bool enabled);
    EnabledMap enabled_states_snapshot() const;

private:
    mutable std::mutex mutex_;
    EnabledMap states_;
};

PluginEnabledStates& controller_enabled_states();
PluginEnabledStates& effect_enabled_states();
PluginEnabledStates& extension_enabled_states();

void replace_controller_enabled_states(EnabledMap states);
void replace_effect_enabled_states(EnabledMap states);
void replace_extension_enabled_states(EnabledMap states);

}  // namespace velkora::plugin::core
