#pragma once
// What the core runtime needs of the device manager and the lighting engine, in their least
// form: a manager that keeps its configuration folder and switches, the core settings file,
// discovery without back-ends, and global actions over no devices. The device manager replaces
// these; the inline namespace keeps their symbols apart from the real ones meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/core_config.hpp"

namespace velkora::server {
class EventSink;
}

namespace velkora::manager {
inline namespace stand_in {

// The lighting engine's handle, as the extension runtime receives it.
class LightingEngine {};

class DeviceManager {
public:
    explicit DeviceManager(std::filesystem::path config_dir);

    const std::filesystem::path& config_dir() const { return config_dir_; }
    std::shared_ptr<LightingEngine> engine() const { return engine_; }

private:
    friend void set_pause_mode_enabled(DeviceManager&, bool);
    friend bool pause_mode_enabled(const DeviceManager&);
    friend void set_linked_control_enabled(DeviceManager&, bool);
    friend bool is_linked_control_enabled(const DeviceManager&);
    friend void set_led_locks_listener(DeviceManager&, std::shared_ptr<server::EventSink>);
    friend void set_edit_preview_listener(DeviceManager&, std::shared_ptr<server::EventSink>);
    friend void start_device_discovery(DeviceManager&, server::EventSink&);

    std::filesystem::path config_dir_;
    std::shared_ptr<LightingEngine> engine_ = std::make_shared<LightingEngine>();
    mutable std::mutex mutex_;
    bool pause_mode_enabled_ = true;
    bool linked_control_ = false;
    std::shared_ptr<server::EventSink> led_locks_listener_;
    std::shared_ptr<server::EventSink> edit_preview_listener_;
    // Background discovery is started once, however often discovery runs.
    bool device_change_watcher_started_ = false;
    bool mdns_browse_started_ = false;
};

// Builds the manager with the stored device configurations of `config_dir` (none yet).
std::shared_ptr<DeviceManager> preload_device_configs(std::filesystem::path config_dir);

void set_pause_mode_enabled(DeviceManager& manager, bool enabled);
bool pause_mode_enabled(const DeviceManager& manager);
void set_linked_control_enabled(DeviceManager& manager, bool enabled);
bool is_linked_control_enabled(const DeviceManager& manager);
void set_led_locks_listener(DeviceManager& manager, std::shared_ptr<server::EventSink> sink);
void set_edit_preview_listener(DeviceManager& manager, std::shared_ptr<server::EventSink> sink);

// Creates `config_dir` if missing and reads core.json in it; a missing file gives the default
// record. Errors: "Failed to create config dir '<p>': …", "Failed to read core config '<p>': …",
// "Failed to parse core config '<p>': <reader text>". Does not log.
std::expected<api::CoreConfigDto, std::string> load_core_config(const std::filesystem::path& config_dir);

// Probes once and emits "devices-changed" with every device, then starts what background
// discovery is not running yet. Blocking.
void start_device_discovery(DeviceManager& manager, server::EventSink& sink);

// The device records of every logical device.
std::vector<nlohmann::json> get_devices(const DeviceManager& manager);

struct ActiveEffectUsage {
    std::string device_id;
    std::string effect_id;
    std::string scope_key;  // "device", "output:<id>" or "segment:<output>:<segment>"
    std::uint64_t active_secs = 0;
};
std::vector<ActiveEffectUsage> collect_active_effect_usages(const DeviceManager& manager);

// Applies a global lighting action to every device.
std::expected<void, std::string> run_global_action(DeviceManager& manager, server::EventSink& sink,
                                                   api::ShortcutAction action);

}  // namespace stand_in
}  // namespace velkora::manager
