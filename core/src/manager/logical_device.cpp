/*
 * Groups controllers into logical devices: controllers with the same physical key become
 * candidates of one device, and one of them is active. attach_controller reads a new controller's
 * identity before locking the table, then joins it to a known device, refuses it or creates a
 * device, and hands the result to the caller's settle step under the same lock. The other
 * functions choose, look up and describe candidates, or fit the effect settings to the active one.
 * They take a device or map by reference and do not lock the table, so the caller must hold its
 * lock if the device is shared.
 */
#include "manager/logical_device.hpp"

#include <algorithm>
#include <tuple>

#include "logging/log.hpp"
#include "manager/device_keys.hpp"
#include "util/text.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kLogicalDeviceDevicesTarget = "core_lib::manager::devices";

// The outputs travel beside the candidate because they serve only to build the first settings of a
// new device.
struct CandidateReading {
    ControllerCandidate candidate;
    std::vector<OutputDescriptor> outputs;
};

// Calls into the controller's code, so it is run through the handle, which turns a failure into an
// error.
CandidateReading read_candidate(Controller& c) {
    CandidateReading r;
    auto& cand = r.candidate;
    cand.port = c.port();
    cand.canonical_port_key = canonical_port_key(cand.port);
    const auto path = std::string(util::trim_unicode_whitespace(c.device_path()));
    // A blank path falls back to the port, so a new device, which takes its port from this path,
    // is not keyed by an empty path when the controller has a port.
    cand.device_path = path.empty() ? cand.port : path;
    // When no physical key can be derived, the trimmed path serves as one, and controllers then
    // group only if their paths agree.
    cand.physical_device_key =
        physical_device_key(cand.device_path).value_or(std::string(util::trim_unicode_whitespace(cand.device_path)));
    cand.controller_id = c.controller_id();
    cand.identity = c.identity();
    cand.owner_plugin_id = c.owner_plugin_id();
    cand.owner_run = c.owner_run();
    r.outputs = c.outputs();
    return r;
}

// What `active_controller` answers for a device whose active port names none of its candidates.
// Every change of a device's candidates keeps that from happening; should it happen all the same,
// the device shows no controller and drops its frames, and a change asked of it is refused.
class DetachedController final : public Controller {
public:
    std::string port() const override { return {}; }
    std::string device_path() const override { return {}; }
    std::string manufacturer() const override { return {}; }
    std::string model() const override { return {}; }
    std::string description() const override { return {}; }
    std::string serial_id() const override { return {}; }
    std::string controller_id() const override { return {}; }
    std::string controller_name() const override { return {}; }
    api::DeviceType device_type() const override { return api::DeviceType::Unknown; }
    std::optional<std::string> image_url() const override { return std::nullopt; }
    std::vector<OutputDescriptor> outputs() const override { return {}; }
    ControllerResult update(const Frame&) override { return {}; }
    ControllerResult set_output_led_count(const std::string&, std::uint64_t) override {
        return std::unexpected(std::string(kNoActiveController));
    }
    ControllerResult update_output(const std::string&, std::uint64_t, std::optional<api::MatrixMap>) override {
        return std::unexpected(std::string(kNoActiveController));
    }
    std::optional<std::string> owner_plugin_id() const override { return std::nullopt; }
};

const ControllerCandidate& detached_candidate() {
    // Built once on first use and kept for the whole run, so the reference handed out stays valid
    // and is shared by all devices without an active candidate.
    static const ControllerCandidate detached = [] {
        ControllerCandidate candidate;
        candidate.controller = make_controller_handle(std::make_unique<DetachedController>());
        return candidate;
    }();
    return detached;
}

bool holds_port(const DeviceMap& devices, const std::string& port) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& entry) { return entry.second.candidates.contains(port); });
}

}  // namespace

// Returns none if the controller cannot be read or its port is already held; in both cases the
// controller is destroyed. Otherwise the answer is made after settle has run, still under the
// lock, so it shows the device as settle left it.
std::optional<AttachedDevice> attach_controller(DeviceTable& table, std::unique_ptr<Controller> controller,
                                                ControllerOrigin origin, Instant now, const SettleAttached& settle) {
    // A refused controller uses up a number as well. That does no harm, as sequences are only
    // compared with each other to tell the earlier from the later.
    const std::uint64_t sequence = table.attach_counter.fetch_add(1);
    auto handle = make_controller_handle(std::move(controller));
    // Done before the table is locked, so a slow controller does not hold up other users of the
    // table.
    auto reading = handle->with([](Controller& c) { return read_candidate(c); });
    if (!reading) {
        VLOG_WARN(kLogicalDeviceDevicesTarget, "refused controller whose identity could not be read", {{"err", reading.error()}});
        return std::nullopt;
    }
    auto candidate = std::move(reading->candidate);
    candidate.controller = std::move(handle);
    candidate.sequence = sequence;
    candidate.origin = origin;

    // A device replaced below goes once the lock is let go (and its runner joined): its
    // controllers' teardown may run a plugin's on_shutdown.
    std::optional<LogicalDevice> replaced;
    TableLock lock(table);
    auto& devices = table.devices;
    const auto settled = [&](LogicalDevice& device) {
        if (settle) settle(device);
        return AttachedDevice{device.port, device.device_id};
    };
    // Candidate ports are unique across all devices, which is what lets logical_port_of_candidate
    // stop at its first match.
    if (holds_port(devices, candidate.port)) {
        lock.unlock();
        return std::nullopt;  // the candidate (and with it the controller) ends here
    }
    for (auto& [port, device] : devices) {
        if (device.physical_device_key == candidate.physical_device_key) {
            // Copied before the emplace, which moves the candidate that holds the port. The
            // device's active candidate is not changed here; that choice is left to settle.
            const std::string key = candidate.port;
            device.candidates.emplace(key, std::move(candidate));
            return settled(device);
        }
    }

    LogicalDevice device;
    // The device is named after the path and the candidate after its port, so the two may differ:
    // port "a" with path "b" gives device "b" holding candidate "a".
    device.port = candidate.device_path;
    device.device_path = candidate.device_path;
    device.physical_device_key = candidate.physical_device_key;
    device.device_id =
        format_device_id(candidate.identity.manufacturer, candidate.identity.model, candidate.identity.serial_id);
    device.active_candidate_port = candidate.port;
    // No tree lock is needed, since the device is still local and no other thread can reach it.
    device.effect_config->config = new_effect_config(reading->outputs, now);
    const std::string candidate_port = candidate.port;
    device.candidates.emplace(candidate_port, std::move(candidate));

    if (auto existing = devices.find(device.port); existing != devices.end()) {
        // Another physical device already sits under this port: end it cleanly before it goes.
        auto& old = existing->second;
        VLOG_WARN(kLogicalDeviceDevicesTarget, "replacing logical device stored under the same port",
                  {{"port", old.port},
                   {"old_physical_key", old.physical_device_key},
                   {"new_physical_key", device.physical_device_key}});
        retire_device_runner(table, old);
        for (const auto& [p, c] : old.candidates) release_candidate(c);
        // The old device moves into a variable declared before the lock, so it is destroyed after
        // the lock is let go.
        replaced = std::move(old);
        existing->second = std::move(device);
        return settled(existing->second);
    }
    auto [it, inserted] = devices.emplace(device.port, std::move(device));
    (void)inserted;
    return settled(it->second);
}

// Tells the runner to stop but does not wait for it: the runner moves to the table's retired list,
// to be joined when the lock is let go. The caller holds the table's lock. Calling it for a device
// without a runner does nothing.
void retire_device_runner(DeviceTable& table, LogicalDevice& device) {
    if (!device.runner) return;
    if (device.runner->running) device.runner->running->store(false);
    table.retired_runners.push_back(std::move(*device.runner));
    device.runner.reset();
}

// The reference points into the device's own map and is valid only while that candidate stays
// there, so callers copy what they need beyond that.
const ControllerCandidate& active_controller(const LogicalDevice& device) {
    auto it = device.candidates.find(device.active_candidate_port);
    if (it != device.candidates.end()) return it->second;
    VLOG_ERROR(kLogicalDeviceDevicesTarget, "active controller candidate missing",
               {{"port", device.port}, {"active_candidate_port", device.active_candidate_port}});
    return detached_candidate();
}

// Unlike active_controller this logs nothing when the active candidate is missing and gives an
// empty id.
std::string active_controller_id(const LogicalDevice& device) {
    auto it = device.candidates.find(device.active_candidate_port);
    return it == device.candidates.end() ? std::string() : it->second.controller_id;
}

// If some candidate has the requested id, only those with it compete; an id that none has is
// ignored. Among the rest, non-extension candidates come first, then the lowest sequence: an
// extension with sequence 2 loses to a native one with sequence 5, because false sorts before
// true. Empty only when there are no candidates.
std::string port_for_controller_id(const CandidateMap& candidates, const std::optional<std::string>& controller_id) {
    bool any_with_id = false;
    if (controller_id)
        any_with_id = std::any_of(candidates.begin(), candidates.end(),
                                  [&](const auto& e) { return e.second.controller_id == *controller_id; });
    const ControllerCandidate* best = nullptr;
    for (const auto& [port, c] : candidates) {
        if (any_with_id && c.controller_id != *controller_id) continue;
        const auto rank = std::tuple(c.origin == ControllerOrigin::extension, c.sequence);
        if (!best || rank < std::tuple(best->origin == ControllerOrigin::extension, best->sequence)) best = &c;
    }
    return best ? best->port : std::string();
}

std::vector<DeviceIdentity> candidate_identities(const LogicalDevice& device) {
    // The set drops equal identities and gives the rest in a fixed order, independent of the
    // candidates' ports.
    std::set<DeviceIdentity> identities;
    for (const auto& [port, c] : device.candidates) identities.insert(c.identity);
    return {identities.begin(), identities.end()};
}

std::expected<void, std::string> rebuild_effect_config(LogicalDevice& device, Instant now) {
    // Without its active controller the tree keeps its outputs, and with them the user's settings.
    if (!device.candidates.contains(device.active_candidate_port))
        return std::unexpected(std::string(kNoActiveController));
    const SharedController handle = active_controller(device).controller;
    // The outputs are read before the tree is locked, and a failure returns here with the tree
    // untouched.
    auto outputs = handle->with([](Controller& c) { return c.outputs(); });
    if (!outputs) return std::unexpected(outputs.error());
    std::lock_guard lock(device.effect_config->mutex);
    default_effect_config(device.effect_config->config, *outputs, now);
    return {};
}

std::vector<std::string> collect_device_ports(const DeviceMap& devices) {
    std::vector<std::string> ports;
    ports.reserve(devices.size());
    for (const auto& [port, device] : devices) ports.push_back(port);
    return ports;
}

// Compares the candidates' ports and not the device's own, and returns a copy of the key, which
// outlives a later erase of the device.
std::optional<std::string> logical_port_of_candidate(const DeviceMap& devices, std::string_view candidate_port) {
    for (const auto& [port, device] : devices)
        if (device.candidates.contains(std::string(candidate_port))) return port;
    return std::nullopt;
}

std::vector<std::string> native_candidate_ports(const DeviceMap& devices, const std::set<std::string>& canonical_keys) {
    std::set<std::string> ports;
    // No keys select nothing; they do not mean every native candidate.
    if (canonical_keys.empty()) return {};
    for (const auto& [port, device] : devices)
        for (const auto& [candidate_port, c] : device.candidates)
            if (c.origin == ControllerOrigin::native && canonical_keys.contains(c.canonical_port_key))
                ports.insert(candidate_port);
    return {ports.begin(), ports.end()};
}

void release_candidate(const ControllerCandidate& candidate) {
    // A candidate without a handle is skipped, and the outcome of the release is ignored, so one
    // failing controller does not stop a caller that releases several.
    if (!candidate.controller) return;
    (void)candidate.controller->with([](Controller& c) { (void)c.release(); });
}

api::ControllerSelectionMode controller_selection_mode(const LogicalDevice& device) {
    return device.preferred_controller_id ? api::ControllerSelectionMode::Manual : api::ControllerSelectionMode::Auto;
}

std::vector<api::AvailableControllerDto> available_controllers(const LogicalDevice& device,
                                                               const ControllerNameResolver& resolve) {
    // A missing handle is turned into an error as well, so it takes the same fallback to the id as
    // a controller that fails.
    std::vector<api::AvailableControllerDto> list;
    for (const auto& [port, c] : device.candidates) {
        // A poisoned controller cannot name itself: its id stands in for the name.
        auto name = c.controller ? c.controller->with([](Controller& ctl) { return ctl.controller_name(); })
                                 : std::expected<std::string, std::string>(std::unexpect, "");
        const std::string plain = name ? *name : c.controller_id;
        api::AvailableControllerDto dto;
        dto.id = c.controller_id;
        dto.name = resolve ? resolve(c.controller_id, plain) : api::LocalizedText{plain, {}};
        dto.is_native = c.origin != ControllerOrigin::extension;
        dto.is_active = port == device.active_candidate_port;
        list.push_back(std::move(dto));
    }
    // Sorted by the raw name; candidates with equal names keep the order they have in the
    // candidate map, so the list does not jump between calls.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name.raw < b.name.raw; });
    return list;
}

}  // namespace velkora::manager
