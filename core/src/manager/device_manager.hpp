#pragma once
// The device manager's state, created once at start (`preload_device_configs`) and shared by
// reference counting: the device table, the index of stored device configurations, the runner
// demand sources with the LED lock table and the edit-preview store, the two global switches,
// and the services it calls (enumeration back-ends, drivers and controller plugins, the lighting
// engine, telemetry, the device-change and mDNS back-ends).
//
// Lock order: the probe lock (one whole native probe at a time), then the device table's lock,
// then a device's effect-settings lock, then a controller's lock or the preview store's lock.
// The index lock is taken under the table lock only, never with an effect-settings or
// controller lock. A device runner never takes the table lock: calls that would (a listener
// run by a runner expiring a preview) are posted to a task of their own. No runner is joined
// under the table lock (see `TableLock`).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/config_store.hpp"
#include "manager/device_candidate.hpp"
#include "manager/device_watcher.hpp"
#include "manager/engine/edit_preview.hpp"
#include "manager/engine/led_locks.hpp"
#include "manager/logical_device.hpp"
#include "manager/mdns_discovery.hpp"
#include "manager/runner_demand.hpp"
#include "platform/hid_enumeration.hpp"
#include "platform/mdns_client.hpp"
#include "platform/serial_enumeration.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::manager {

struct DeviceManager;
using SharedSink = std::shared_ptr<api::EventSink>;

// What the device manager calls of the lighting engine.
class LightingServices {
public:
    virtual ~LightingServices() = default;
    // Starts or stops the device's runner as the demand sources answer. The caller holds the
    // device table's lock through a `TableLock`: a runner stopped here is retired, and joined
    // once that lock is let go.
    virtual std::expected<void, std::string> ensure_device_runner(DeviceManager& manager, LogicalDevice& device,
                                                                  std::string_view port, const SharedSink& sink) = 0;
    // The view (DeviceDto as JSON) of one device; "Device not found".
    virtual std::expected<nlohmann::json, std::string> get_device(DeviceManager& manager, std::string_view port) = 0;
    // The views of every device, in table order.
    virtual std::vector<nlohmann::json> get_devices(DeviceManager& manager) = 0;
    // Brings the new devices in line with the linked ones.
    virtual void sync_linked_new_device(DeviceManager& manager, const std::vector<std::string>& ports,
                                        const SharedSink& sink) = 0;
};

// Until the lighting engine is installed: the engine's device views, but no runners and no
// linked sync.
std::shared_ptr<LightingServices> make_basic_lighting_services();

// The telemetry events of discovery.
class DiscoveryTelemetry {
public:
    virtual ~DiscoveryTelemetry() = default;
    // "unknown_device_report", at most once per candidate key; reason "no_matching_controller"
    // or "controller_create_failed".
    virtual void report_unknown_device(const DeviceCandidate& candidate, std::string_view reason) = 0;
    // "device_connected" for a device view.
    virtual void device_connected(const nlohmann::json& view) = 0;
    // "device_disconnected" for the logical device that lost a controller; the hash is of the device
    // id (the port only names the device).
    virtual void device_disconnected(std::string_view port, std::string_view device_id) = 0;
    // "effect_usage_duration" for an effect that stopped being in effect at a scope (level
    // "device", "output" or "segment") of the device; the hash is of the device id.
    virtual void effect_usage_ended(std::string_view /*device_id*/, std::string_view /*effect_id*/,
                                    std::uint64_t /*duration_secs*/, std::string_view /*scope_level*/,
                                    std::string_view /*end_reason*/) {}
};

// The process-wide telemetry events, which the telemetry module installs at start-up. Until
// then, and after an empty pointer, nothing is sent (as while telemetry is off).
void install_process_telemetry(std::shared_ptr<DiscoveryTelemetry> telemetry);

// Through the process-wide telemetry client (nothing while telemetry is off): each event goes to
// what is installed at the moment it happens.
std::shared_ptr<DiscoveryTelemetry> make_process_telemetry();

// Runs a job on a task of its own (the runtime's pool); never on the calling thread.
using TaskPoster = std::function<void(std::function<void()>)>;

struct DeviceManagerServices {
    std::shared_ptr<platform::HidEnumerator> hid;
    std::shared_ptr<platform::SerialEnumerator> serial;
    std::vector<ControllerDriver> drivers;
    std::shared_ptr<ControllerPluginFactory> plugins;  // none: no controller plugin runs
    std::shared_ptr<LightingServices> lighting;
    std::shared_ptr<DiscoveryTelemetry> telemetry;
    DeviceChangeSourceFactory device_change_source;
    std::shared_ptr<WatcherTimer> watcher_timer;
    platform::MdnsDaemonFactory mdns_daemon;
    std::vector<MdnsControllerType> mdns_types;
    TaskPoster post_task;  // none: a thread of its own per job
    util::Clock clock;     // none: the steady clock; stamps selections and the LED edit previews
    // The localised names of controllers in the device views; none: their plain names.
    ControllerNameResolver controller_names;
};

// The machine's back-ends and the process-wide registries.
DeviceManagerServices default_device_manager_services();

struct DeviceManager {
    DeviceManager(std::filesystem::path config_dir, DeviceManagerServices services);
    // Stops the runners that are still running.
    ~DeviceManager();

    const std::filesystem::path& config_dir() const { return config_dir_path; }
    // The manager's clock (its services' clock, else the steady clock).
    Instant now() const { return services.clock ? services.clock() : util::SteadyClock::now(); }

    // Fixed at creation, in this order: effect settings, LED locks, edit previews.
    std::vector<std::shared_ptr<const RunnerDemandSource>> demand_sources;
    std::filesystem::path config_dir_path;
    std::shared_ptr<engine::LedLockTable> led_locks = std::make_shared<engine::LedLockTable>();
    std::shared_ptr<engine::EditPreviewStore> edit_previews;
    DeviceTable table;
    DeviceConfigIndex config_index;
    std::atomic<bool> linked_control{false};
    std::atomic<bool> pause_mode{true};

    // One native probe at a time, from enumeration to the last attach.
    std::mutex probe_mutex;
    // Background discovery started by this manager (each at most once).
    std::atomic<bool> watcher_started{false};
    std::atomic<bool> mdns_started{false};

    DeviceManagerServices services;

    // The controller plugins are installed once the plugin runtimes run.
    void install_controller_plugins(std::shared_ptr<ControllerPluginFactory> factory);
    std::shared_ptr<ControllerPluginFactory> controller_plugins() const;
    void install_lighting(std::shared_ptr<LightingServices> lighting);
    std::shared_ptr<LightingServices> lighting() const;
    void post(std::function<void()> job) const;

private:
    mutable std::mutex services_mutex_;
};

// Builds the manager with every stored device configuration of the directory; an unreadable
// devices folder gives an empty index (logged).
std::shared_ptr<DeviceManager> preload_device_configs(std::filesystem::path config_dir,
                                                      DeviceManagerServices services = default_device_manager_services());

void set_pause_mode_enabled(DeviceManager& manager, bool enabled);
bool pause_mode_enabled(const DeviceManager& manager);
void set_linked_control_enabled(DeviceManager& manager, bool enabled);
bool is_linked_control_enabled(const DeviceManager& manager);

// The listeners hold the manager weakly and a share of the sink; an earlier one is replaced.
void set_led_locks_listener(const std::shared_ptr<DeviceManager>& manager, SharedSink sink);
void set_edit_preview_listener(const std::shared_ptr<DeviceManager>& manager, SharedSink sink);
// What the listeners run for the ports of one change.
void led_locks_change_listener(const std::weak_ptr<DeviceManager>& manager, const SharedSink& sink,
                               const std::vector<std::string>& ports);
void edit_preview_change_listener(const std::weak_ptr<DeviceManager>& manager, const SharedSink& sink,
                                  const std::vector<std::string>& ports);

// Locks the table and ensures the device's runner; "Device not found".
std::expected<void, std::string> refresh_runner_state(DeviceManager& manager, std::string_view port,
                                                      const SharedSink& sink);

// The views of every device.
std::vector<nlohmann::json> get_devices(DeviceManager& manager);
// The port of every device, in table order (under the table's lock), without building views.
std::vector<std::string> device_ports(DeviceManager& manager);
// "devices-changed" with the views of every device (null when they cannot be written).
void emit_devices_changed(DeviceManager& manager, api::EventSink& sink);

// Device runner threads mark themselves, so that work that must not run on them is posted.
void mark_device_runner_thread();
bool on_device_runner_thread();

}  // namespace velkora::manager
