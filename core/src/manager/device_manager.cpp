/*
 * Builds the device manager, holds the services it calls, and turns changes in runner demand into
 * refreshed runners and events. A change of LED locks or edit previews calls a listener with the
 * affected ports; on a runner thread the listener posts itself as a job, otherwise it refreshes
 * each port under the table lock through the installed lighting services. Lighting and plugins can
 * be replaced later, so their accessors hand out shared copies taken under a mutex. Telemetry goes
 * through one process-wide slot, which forwarding objects look up at each event.
 */
#include "manager/device_manager.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "api/device_dto.hpp"
#include "api/event_sink.hpp"
#include "logging/log.hpp"
#include "manager/device_keys.hpp"
#include "manager/engine/device_views.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kDeviceManagerTarget = "core_lib::manager";

// One flag per thread, set by mark_device_runner_thread and not cleared again, so a marked thread
// counts as a runner until it ends.
thread_local bool t_device_runner_thread = false;

// std::unique drops only adjacent duplicates, so the sort has to come first.
void sort_unique(std::vector<std::string>& ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

// Device views without runners: until the lighting engine is installed no device is driven.
class BasicLightingServices final : public LightingServices {
public:
    std::expected<void, std::string> ensure_device_runner(DeviceManager&, LogicalDevice&, std::string_view,
                                                          const SharedSink&) override {
        return {};  // no runner can be started without the engine
    }

    std::expected<nlohmann::json, std::string> get_device(DeviceManager& manager, std::string_view port) override {
        return engine::get_device_value(manager, port);
    }

    std::vector<nlohmann::json> get_devices(DeviceManager& manager) override {
        return engine::get_device_values(manager);
    }

    void sync_linked_new_device(DeviceManager&, const std::vector<std::string>&, const SharedSink&) override {}
};

// The telemetry events installed for the whole process. Never destroyed: discovery and runner
// threads may report until the process ends.
struct InstalledTelemetry {
    std::mutex mutex;
    std::shared_ptr<DiscoveryTelemetry> telemetry;
};

InstalledTelemetry& installed_telemetry() {
    static InstalledTelemetry* const installed = new InstalledTelemetry;
    return *installed;
}

// Returns a share instead of calling under the lock: a slow report does not block an install, and
// the object stays alive during the call even if it is replaced meanwhile.
std::shared_ptr<DiscoveryTelemetry> current_process_telemetry() {
    auto& installed = installed_telemetry();
    std::lock_guard lock(installed.mutex);
    return installed.telemetry;
}

// Holds no telemetry itself, so a manager created before install_process_telemetry still reports
// to what is installed later.
class ProcessTelemetry final : public DiscoveryTelemetry {
public:
    void report_unknown_device(const DeviceCandidate& candidate, std::string_view reason) override {
        if (auto telemetry = current_process_telemetry()) telemetry->report_unknown_device(candidate, reason);
    }

    void device_connected(const nlohmann::json& view) override {
        if (auto telemetry = current_process_telemetry()) telemetry->device_connected(view);
    }

    void device_disconnected(std::string_view port, std::string_view device_id) override {
        if (auto telemetry = current_process_telemetry()) telemetry->device_disconnected(port, device_id);
    }

    void effect_usage_ended(std::string_view device_id, std::string_view effect_id, std::uint64_t duration_secs,
                            std::string_view scope_level, std::string_view end_reason) override {
        if (auto telemetry = current_process_telemetry())
            telemetry->effect_usage_ended(device_id, effect_id, duration_secs, scope_level, end_reason);
    }
};

}  // namespace

std::shared_ptr<LightingServices> make_basic_lighting_services() { return std::make_shared<BasicLightingServices>(); }

void install_process_telemetry(std::shared_ptr<DiscoveryTelemetry> telemetry) {
    auto& installed = installed_telemetry();
    std::lock_guard lock(installed.mutex);
    installed.telemetry = std::move(telemetry);
}

std::shared_ptr<DiscoveryTelemetry> make_process_telemetry() { return std::make_shared<ProcessTelemetry>(); }

// Plugins, task poster, clock and controller names stay empty here; each has a fallback or, for
// plugins, a later install.
DeviceManagerServices default_device_manager_services() {
    DeviceManagerServices services;
    services.hid = platform::make_hidapi_enumerator();
    services.serial = platform::make_libserialport_enumerator();
    services.drivers = native_controller_drivers();
    services.lighting = make_basic_lighting_services();
    services.telemetry = make_process_telemetry();
    services.device_change_source = system_device_change_source();
    services.watcher_timer = make_steady_watcher_timer();
    services.mdns_daemon = platform::create_avahi_daemon;
    services.mdns_types = registered_mdns_controller_types();
    return services;
}

// edit_previews copies the clock out of services_in before services moves from it. Members are
// initialised in declaration order, so edit_previews must stay declared before services in the
// class.
DeviceManager::DeviceManager(std::filesystem::path config_dir, DeviceManagerServices services_in)
    : config_dir_path(std::move(config_dir)),
      edit_previews(std::make_shared<engine::EditPreviewStore>(services_in.clock)),
      services(std::move(services_in)) {
    // Filled in the body because demand_sources is declared before led_locks and edit_previews,
    // which do not exist yet when it is initialised.
    demand_sources = {std::make_shared<EffectSettingsDemand>(), led_locks, edit_previews};
    if (!services.lighting) services.lighting = make_basic_lighting_services();
    if (!services.telemetry) services.telemetry = make_process_telemetry();
    if (!services.watcher_timer) services.watcher_timer = make_steady_watcher_timer();
}

// Gathers the retired runners and those still held by devices, then stops them in one call. This
// happens in the destructor body, while the lock table, previews and services that runners may use
// still exist.
DeviceManager::~DeviceManager() {
    std::vector<RunnerHandle> stopping = std::move(table.retired_runners);
    for (auto& [port, device] : table.devices)
        if (device.runner) stopping.push_back(std::move(*std::exchange(device.runner, std::nullopt)));
    stop_device_runners(std::move(stopping));
}

void DeviceManager::install_controller_plugins(std::shared_ptr<ControllerPluginFactory> factory) {
    std::lock_guard lock(services_mutex_);
    services.plugins = std::move(factory);
}

std::shared_ptr<ControllerPluginFactory> DeviceManager::controller_plugins() const {
    std::lock_guard lock(services_mutex_);
    return services.plugins;
}

void DeviceManager::install_lighting(std::shared_ptr<LightingServices> lighting) {
    std::lock_guard lock(services_mutex_);
    // A null argument brings back the basic services, so lighting() does not return null after
    // construction.
    services.lighting = lighting ? std::move(lighting) : make_basic_lighting_services();
}

std::shared_ptr<LightingServices> DeviceManager::lighting() const {
    std::lock_guard lock(services_mutex_);
    return services.lighting;
}

// The poster is copied and the mutex released before the call, so a poster may use the manager's
// accessors without deadlock. The job can outlive the caller, and on a detached thread even the
// manager, so it must own what it captures or hold it weakly. If the thread cannot start, the job
// is dropped with a warning.
void DeviceManager::post(std::function<void()> job) const {
    TaskPoster poster;
    {
        std::lock_guard lock(services_mutex_);
        poster = services.post_task;
    }
    if (poster) {
        poster(std::move(job));
        return;
    }
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        VLOG_WARN(kDeviceManagerTarget, "failed to start a task for deferred device work", {{"err", e.what()}});
    }
}

std::shared_ptr<DeviceManager> preload_device_configs(std::filesystem::path config_dir, DeviceManagerServices services) {
    auto manager = std::make_shared<DeviceManager>(std::move(config_dir), std::move(services));
    auto loaded = load_all_device_configs(manager->config_dir());
    if (!loaded) {
        VLOG_WARN(kDeviceManagerTarget, "failed to preload device configs; starting with an empty in-memory index",
                  {{"config_dir", manager->config_dir()}, {"err", loaded.error()}});
        return manager;
    }
    std::lock_guard lock(manager->config_index.mutex);
    for (auto& entry : *loaded) {
        // The key is copied first because the entry is moved from in the next statement. If two
        // entries share a key, the later one wins.
        std::string key = entry.key;
        manager->config_index.entries.insert_or_assign(std::move(key), std::move(entry));
    }
    return manager;
}

void set_pause_mode_enabled(DeviceManager& manager, bool enabled) { manager.pause_mode.store(enabled); }
bool pause_mode_enabled(const DeviceManager& manager) { return manager.pause_mode.load(); }
void set_linked_control_enabled(DeviceManager& manager, bool enabled) { manager.linked_control.store(enabled); }
bool is_linked_control_enabled(const DeviceManager& manager) { return manager.linked_control.load(); }

// The manager owns the lock table, which keeps this listener; a strong pointer in the lambda would
// form a cycle and the manager would never be destroyed.
void set_led_locks_listener(const std::shared_ptr<DeviceManager>& manager, SharedSink sink) {
    std::weak_ptr<DeviceManager> weak = manager;
    manager->led_locks->install_led_lock_listener([weak, sink = std::move(sink)](const std::vector<std::string>& ports) {
        led_locks_change_listener(weak, sink, ports);
    });
}

void set_edit_preview_listener(const std::shared_ptr<DeviceManager>& manager, SharedSink sink) {
    std::weak_ptr<DeviceManager> weak = manager;
    manager->edit_previews->install_edit_preview_listener([weak, sink = std::move(sink)](const std::vector<std::string>& ports) {
        edit_preview_change_listener(weak, sink, ports);
    });
}

void led_locks_change_listener(const std::weak_ptr<DeviceManager>& weak, const SharedSink& sink,
                               const std::vector<std::string>& ports) {
    auto manager = weak.lock();
    if (!manager) return;
    // The job captures copies, since the references passed in may be gone when it runs. It then
    // enters this function again on a thread that is not marked and takes the path below.
    if (on_device_runner_thread()) {
        // A runner must not take the table lock nor stop itself.
        manager->post([weak, sink, ports] { led_locks_change_listener(weak, sink, ports); });
        return;
    }
    std::vector<std::string> sorted = ports;
    sort_unique(sorted);
    // A failed refresh, for instance for a port whose device has left the table, is only logged,
    // so the remaining ports are still handled.
    for (const auto& port : sorted) {
        if (auto refreshed = refresh_runner_state(*manager, port, sink); !refreshed)
            VLOG_DEBUG(kDeviceManagerTarget, "failed to refresh runner state from demand update",
                       {{"port", port}, {"err", refreshed.error()}});
    }
    // Starting from array() makes an empty result "[]" instead of null.
    nlohmann::json locks = nlohmann::json::array();
    for (const auto& output : manager->led_locks->list_led_locks_for_ports(sorted)) locks.push_back(api::output_locks_to_value(output));
    nlohmann::json data = {{"affectedPorts", sorted}, {"locks", std::move(locks)}};
    if (sink) (void)sink->emit("led-locks-changed", data);
}

// Follows the same path as the LED lock listener but emits no event; the sink is only passed on to
// the runner refresh.
void edit_preview_change_listener(const std::weak_ptr<DeviceManager>& weak, const SharedSink& sink,
                                  const std::vector<std::string>& ports) {
    auto manager = weak.lock();
    if (!manager) return;
    if (on_device_runner_thread()) {
        manager->post([weak, sink, ports] { edit_preview_change_listener(weak, sink, ports); });
        return;
    }
    std::vector<std::string> sorted = ports;
    sort_unique(sorted);
    for (const auto& port : sorted) {
        if (auto refreshed = refresh_runner_state(*manager, port, sink); !refreshed)
            VLOG_DEBUG(kDeviceManagerTarget, "failed to refresh runner state from preview update",
                       {{"port", port}, {"err", refreshed.error()}});
    }
}

// The lighting services are fetched before the table is locked, so services_mutex_ is not taken
// under the table lock here. Being declared first, the share is also released last, after the
// TableLock has let go and joined any runner retired by this call.
std::expected<void, std::string> refresh_runner_state(DeviceManager& manager, std::string_view port,
                                                      const SharedSink& sink) {
    auto lighting = manager.lighting();
    TableLock lock(manager.table);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(std::string("Device not found"));
    return lighting->ensure_device_runner(manager, it->second, port, sink);
}

std::vector<nlohmann::json> get_devices(DeviceManager& manager) { return manager.lighting()->get_devices(manager); }

std::vector<std::string> device_ports(DeviceManager& manager) {
    // A plain lock is enough, as no runner can be retired while the ports are collected.
    std::lock_guard lock(manager.table.mutex);
    return collect_device_ports(manager.table.devices);
}

// The event is still sent when a JSON exception interrupts building the views, with null as its
// data. Having no devices is different: that gives an empty array.
void emit_devices_changed(DeviceManager& manager, api::EventSink& sink) {
    nlohmann::json value;
    try {
        value = nlohmann::json(get_devices(manager));
    } catch (const nlohmann::json::exception&) {
        value = nullptr;
    }
    (void)sink.emit("devices-changed", value);
}

void mark_device_runner_thread() { t_device_runner_thread = true; }
bool on_device_runner_thread() { return t_device_runner_thread; }

}  // namespace velkora::manager
