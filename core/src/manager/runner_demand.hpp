#pragma once
// What decides whether a device has a runner: the manager's runner demand sources, asked in
// order with the device's port and effect-settings tree (its lock held by the caller). A device
// has a runner while at least one of them answers true. The three sources: the effect settings
// (some scope is switched off, or selects an effect the catalogue knows), the LED lock table (an
// output of the device holds a lock) and the edit-preview store (an LED edit preview of the
// device holds a frame); the last two live with the lighting engine (manager/engine).
//
// The lock table and the preview store are shared records with their own read-write lock and a
// separately locked listener slot: after a change a record releases its own lock and then calls
// its listener with the affected ports (no call when there are none).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "manager/effect_tree.hpp"

namespace velkora::manager {

class RunnerDemandSource {
public:
    virtual ~RunnerDemandSource() = default;
    virtual bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const = 0;
};

// True when the device node, an output or a segment is switched off or selects a known effect
// (the nodes asked from the device down, in order). The port is not used.
bool effect_settings_need_runner(std::string_view port, const DeviceEffectConfig& config);

class EffectSettingsDemand final : public RunnerDemandSource {
public:
    bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const override {
        return effect_settings_need_runner(port, config);
    }
};

using PortsListener = std::function<void(const std::vector<std::string>& ports)>;

// A listener slot with its own lock; the listener is called without any lock of its owner held.
// Installing a listener replaces (and destroys) the previous one.
class ListenerSlot {
public:
    void install(PortsListener listener);
    void notify(const std::vector<std::string>& ports) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PortsListener> listener_;
};

}  // namespace velkora::manager
