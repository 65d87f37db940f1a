/*
 * Decides from a device's settings tree whether it needs a runner, and keeps one replaceable
 * listener that is called from a snapshot, outside the slot's lock.
 */
#include "manager/runner_demand.hpp"

#include <algorithm>

#include "manager/node_effects.hpp"

namespace velkora::manager {
namespace {

bool node_demands(const EffectNode& node) { return node.power.off || has_known_selection(node.selection); }

}  // namespace

bool effect_settings_need_runner(std::string_view, const DeviceEffectConfig& config) {
    if (node_demands(config.node)) return true;
    return std::any_of(config.outputs.begin(), config.outputs.end(), [](const OutputNode& output) {
        return node_demands(output.node) ||
               std::any_of(output.segments.begin(), output.segments.end(),
                           [](const SegmentNode& segment) { return node_demands(segment.node); });
    });
}

void ListenerSlot::install(PortsListener listener) {
    // An empty function becomes a null pointer, which notify then skips.
    auto installed = listener ? std::make_shared<const PortsListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(mutex_);
    // The old listener leaves through `installed`, which outlives the lock, so its destructor runs
    // unlocked.
    listener_.swap(installed);
}

void ListenerSlot::notify(const std::vector<std::string>& ports) const {
    if (ports.empty()) return;
    std::shared_ptr<const PortsListener> listener;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the listener alive if another thread replaces it during the call.
        listener = listener_;
    }
    if (listener) (*listener)(ports);
}

}  // namespace velkora::manager
