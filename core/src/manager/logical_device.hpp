#pragma once
// Logical devices: one per physical device, keyed by its port, holding every controller that
// reaches it as a candidate; exactly one candidate is active and drives the lights.
// Invariants: a logical device has at least one candidate, its active port names one of them,
// and no port is in two devices' candidate maps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/device_dto.hpp"
#include "api/localized_text.hpp"
#include "manager/controller.hpp"
#include "manager/effect_tree.hpp"
#include "manager/runner_handle.hpp"

namespace velkora::manager {

enum class ControllerOrigin : std::uint8_t { native = 0, network = 1, extension = 2 };

struct ControllerCandidate {
    std::string port;
    std::string canonical_port_key;
    std::string device_path;          // trimmed; the port when the controller gave none
    std::string physical_device_key;  // of device_path, or that path trimmed
    std::string controller_id;
    DeviceIdentity identity;
    std::optional<std::string> owner_plugin_id;
    std::uint64_t owner_run = 0;  // the controller's `owner_run`
    SharedController controller;
    std::uint64_t sequence = 0;
    ControllerOrigin origin = ControllerOrigin::native;
};

using CandidateMap = std::map<std::string, ControllerCandidate>;

struct LogicalDevice {
    std::string port;  // never changes
    std::string device_path;
    std::string physical_device_key;
    std::string device_id;
    std::string active_candidate_port;
    std::optional<std::string> preferred_controller_id;
    CandidateMap candidates;
    std::shared_ptr<SharedEffectConfig> effect_config = std::make_shared<SharedEffectConfig>();
    RunnerEventQueue runner_events = RunnerEventQueue::make();
    std::optional<RunnerHandle> runner;
};

using DeviceMap = std::map<std::string, LogicalDevice>;

// The manager's device map behind its lock, with the attach counter.
//
// No runner is waited for under the lock: a runner taken out under it is told to stop at once
// and kept in `retired_runners` (`retire_device_runner`), and whoever lets the lock go through a
// `TableLock` takes the retired runners with it and waits for them after that.
struct DeviceTable {
    std::mutex mutex;
    DeviceMap devices;
    std::atomic<std::uint64_t> attach_counter{0};
    std::vector<RunnerHandle> retired_runners;
};

// With the table's lock held: takes the device's runner (if any) out, clears its running flag and
// keeps it with the table until it is joined.
void retire_device_runner(DeviceTable& table, LogicalDevice& device);

// The table's lock for a change that may retire runners: letting it go (at the end of its scope
// or by `unlock`) joins them, outside the lock.
class TableLock {
public:
    explicit TableLock(DeviceTable& table) : table_(table), lock_(table.mutex) {}
    ~TableLock() { unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    void unlock() {
        if (!lock_.owns_lock()) return;
        // Taken while the lock is still held, so that the runners this holder retired are the
        // ones it joins: no other holder takes them in between.
        std::vector<RunnerHandle> retired = std::move(table_.retired_runners);
        table_.retired_runners.clear();
        lock_.unlock();
        stop_device_runners(std::move(retired));
    }

private:
    DeviceTable& table_;
    std::unique_lock<std::mutex> lock_;
};

struct AttachedDevice {
    std::string port;
    std::string device_id;
};

// Attaches the controller to the logical device of its physical device key, or to a new one.
// None when a candidate with the same port is attached already (the controller is dropped).
// Takes the table's lock itself; the caller must not hold it. `settle` runs on the device the
// controller joined before that lock is let go, so that no reader sees the device half set up.
using SettleAttached = std::function<void(LogicalDevice&)>;
std::optional<AttachedDevice> attach_controller(DeviceTable& table, std::unique_ptr<Controller> controller,
                                                ControllerOrigin origin, Instant now = util::SteadyClock::now(),
                                                const SettleAttached& settle = {});

inline constexpr std::string_view kNoActiveController = "Device has no active controller";

// The active candidate. Should the active port name none of the candidates (a broken invariant,
// logged), a stand-in without a controller: it drops frames and refuses output changes with
// "Device has no active controller".
const ControllerCandidate& active_controller(const LogicalDevice& device);
// The active candidate's controller id; empty when it is missing.
std::string active_controller_id(const LogicalDevice& device);

// The candidate to make active: among those with the preferred id when any has it, else among
// all; non-extension before extension, then the lowest sequence. Empty for an empty map.
std::string port_for_controller_id(const CandidateMap& candidates, const std::optional<std::string>& controller_id);

// The distinct identities of all candidates, ascending.
std::vector<DeviceIdentity> candidate_identities(const LogicalDevice& device);

// Reads the active controller's outputs, then reshapes the effect-settings tree to them.
// "Controller lock poisoned" when the active controller cannot be asked, "Device has no active
// controller" when the active port names no candidate; the tree stays as it was then.
std::expected<void, std::string> rebuild_effect_config(LogicalDevice& device, Instant now = util::SteadyClock::now());

// The ports of all logical devices, in map order; the caller holds the table's lock.
std::vector<std::string> collect_device_ports(const DeviceMap& devices);

std::optional<std::string> logical_port_of_candidate(const DeviceMap& devices, std::string_view candidate_port);

// Ports (ascending, distinct) of the native candidates whose canonical port key is in the set.
std::vector<std::string> native_candidate_ports(const DeviceMap& devices, const std::set<std::string>& canonical_keys);

// The controller's release under its lock, result discarded; a poisoned handle is skipped.
void release_candidate(const ControllerCandidate& candidate);

// What the device view shows of the controller choice. The resolver gives a controller's
// localised name from its id and its plain name (the plugin catalogue's lookup); without one the
// plain name is used.
using ControllerNameResolver =
    std::function<api::LocalizedText(std::string_view controller_id, std::string_view controller_name)>;
api::ControllerSelectionMode controller_selection_mode(const LogicalDevice& device);
std::vector<api::AvailableControllerDto> available_controllers(const LogicalDevice& device,
                                                               const ControllerNameResolver& resolve = {});

}  // namespace velkora::manager
