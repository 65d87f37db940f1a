#pragma once
// LED locks: extensions take single LEDs of an output away from the effects. A locked LED shows
// the colour its owner set for it, whatever effect runs on the output; only the owner recolours
// or releases it. One table for the whole core, shared by the manager and every device runner;
// never persisted.
//
// The lock map and the listener slot have locks of their own; lookups take the map's read lock,
// changes its write lock. Every change that takes or drops a lock is reported to the listener
// with the affected ports, after the map's lock has been released, on the calling thread.
// `needs_runner` is the table's entry in the manager's runner demand list.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/device_dto.hpp"
#include "manager/engine/port_output_map.hpp"
#include "manager/runner_demand.hpp"

namespace velkora::manager::engine {

struct LedLock {
    std::string owner;  // the extension that took the lock
    api::Color color;
    std::uint64_t run = 0;  // the owner's run that took it last
};

struct LockLedsResult {
    std::vector<std::uint64_t> held;
    std::vector<std::uint64_t> refused;
};

class LedLockTable final : public RunnerDemandSource {
public:
    // Each index in order: held when free (stored with the colour) or already the owner's (its
    // colour kept, and from now on the lock of the owner's `run` when that run is a later one
    // than the run that holds it), refused when another owner holds it. The listener hears of the
    // port when anything was held.
    LockLedsResult lock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                             const std::vector<std::uint64_t>& indexes, api::Color color, std::uint64_t run = 0);
    // Releases the owner's locks among the indexes; others' locks and free indexes are skipped.
    void unlock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                     const std::vector<std::uint64_t>& indexes);
    // Recolours the owner's locks among the items; no notification (the next frame shows them).
    void set_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                  const std::vector<std::pair<std::uint64_t, api::Color>>& items);
    // Drops every lock of the owner (with a `run`, only those of that run and those no run in
    // particular took, run 0); the listener hears of the ports in byte order.
    void release_owner_led_locks(std::string_view owner, std::optional<std::uint64_t> run = std::nullopt);

    // Overwrites the locked LEDs inside `rgb` (three bytes per LED) with their lock colours.
    void apply_led_locks(std::string_view port, std::string_view output_id, std::span<std::uint8_t> rgb) const;
    bool output_has_led_locks(std::string_view port, std::string_view output_id) const;
    // By port and output id: a port given selects its outputs (only `output_id` when given too),
    // an output id alone selects that output on every port, neither selects everything.
    std::vector<api::OutputLocksDto> get_led_locks(const std::optional<std::string>& port,
                                                   const std::optional<std::string>& output_id) const;
    std::vector<api::OutputLocksDto> list_led_locks_for_ports(const std::vector<std::string>& ports) const;

    void install_led_lock_listener(PortsListener listener) { listener_.install(std::move(listener)); }

    // Some output of the device's tree holds a lock.
    bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const override;

private:
    using OutputLocks = std::map<std::uint64_t, LedLock>;

    template <class Select>
    std::vector<api::OutputLocksDto> collect(Select&& select) const;

    mutable std::shared_mutex mutex_;
    PortOutputMap<OutputLocks> locks_;
    ListenerSlot listener_;
};

}  // namespace velkora::manager::engine
