#pragma once
// What decides whether a device has a runner: the manager's runner demand sources, asked in
// order with the device's port and effect-settings tree (its lock held by the caller). A device
// has a runner while at least one of them answers true. The three sources: the effect settings
// (an effect the catalogue knows is selected somewhere in the tree), the LED lock table (an
// output of the device holds a lock) and the edit-preview store (the device has an LED edit
// preview running).
//
// The lock table and the preview store are shared records with their own read-write lock and a
// separately locked listener slot: after a change a record releases its own lock and then calls
// its listener with the affected ports (no call when there are none).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/device_dto.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager {

class RunnerDemandSource {
public:
    virtual ~RunnerDemandSource() = default;
    virtual bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const = 0;
};

class EffectSettingsDemand final : public RunnerDemandSource {
public:
    bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const override;
};

using PortsListener = std::function<void(const std::vector<std::string>& ports)>;

// A listener slot with its own lock; the listener is called without any lock of its owner held.
class ListenerSlot {
public:
    void install(PortsListener listener);
    void notify(const std::vector<std::string>& ports) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PortsListener> listener_;
};

class LedLockTable final : public RunnerDemandSource {
public:
    void install_listener(PortsListener listener) { listener_.install(std::move(listener)); }
    // Replaces the locks of one output (an empty list removes them), then tells the listener.
    void set_output_locks(const std::string& port, const std::string& output_id, std::vector<api::LedLockDto> leds);
    // Drops every lock the owner holds, then tells the listener of the ports, in byte order.
    void release_owner_led_locks(std::string_view owner);
    // The locks of these ports, by port and output id.
    std::vector<api::OutputLocksDto> locks_for_ports(const std::vector<std::string>& ports) const;

    bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const override;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<api::LedLockDto>> locks_;
    ListenerSlot listener_;
};

class EditPreviewStore final : public RunnerDemandSource {
public:
    struct Session {
        std::string session_id;
        std::uint64_t restore_led_count = 0;  // what the output goes back to when the preview ends
    };

    void install_listener(PortsListener listener) { listener_.install(std::move(listener)); }
    void open_session(const std::string& port, const std::string& output_id, Session session);
    void close_session(const std::string& port, const std::string& output_id);
    std::optional<Session> session(const std::string& port, const std::string& output_id) const;
    // Under the write lock: the count a running preview of that output restores; nothing
    // without a preview there.
    void set_edit_preview_restore_count(const std::string& port, const std::string& output_id, std::uint64_t count);

    bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const override;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::pair<std::string, std::string>, Session> sessions_;
    ListenerSlot listener_;
};

}  // namespace velkora::manager
