/*
 * Keeps the manager's switches and listener pointers behind one mutex, and reads the core settings
 * from disk. The setters and getters each take that mutex for a single field, so two calls in a
 * row are not atomic together. Loading the settings uses only the folder passed to it and touches
 * no manager state. Discovery, the device queries and the global action work on an empty device
 * list, so they agree with each other.
 */
#include "manager/services.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "logging/log.hpp"
#include "server/event_broadcaster.hpp"

namespace velkora::manager {
inline namespace stand_in {

namespace {
constexpr std::string_view kDiscoveryTarget = "core_lib::manager::discovery";

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // errno is read at once, before another library call can change it.
    if (file == nullptr) return std::unexpected(std::system_category().message(errno));
    std::string text;
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart.
    // errno is saved before fclose, which may overwrite it.
    const int read_error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (read_error != 0) return std::unexpected(std::system_category().message(read_error));
    return text;
}
}  // namespace

DeviceManager::DeviceManager(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}

// Only stores the path: the folder is neither read nor created here.
std::shared_ptr<DeviceManager> preload_device_configs(std::filesystem::path config_dir) {
    return std::make_shared<DeviceManager>(std::move(config_dir));
}

void set_pause_mode_enabled(DeviceManager& manager, bool enabled) {
    std::lock_guard lock(manager.mutex_);
    manager.pause_mode_enabled_ = enabled;
}

bool pause_mode_enabled(const DeviceManager& manager) {
    std::lock_guard lock(manager.mutex_);
    return manager.pause_mode_enabled_;
}

void set_linked_control_enabled(DeviceManager& manager, bool enabled) {
    std::lock_guard lock(manager.mutex_);
    manager.linked_control_ = enabled;
}

bool is_linked_control_enabled(const DeviceManager& manager) {
    std::lock_guard lock(manager.mutex_);
    return manager.linked_control_;
}

void set_led_locks_listener(DeviceManager& manager, std::shared_ptr<server::EventSink> sink) {
    std::lock_guard lock(manager.mutex_);
    // The previous sink is released under the mutex, so its destructor must not call a function
    // that locks the manager.
    manager.led_locks_listener_ = std::move(sink);
}

void set_edit_preview_listener(DeviceManager& manager, std::shared_ptr<server::EventSink> sink) {
    std::lock_guard lock(manager.mutex_);
    manager.edit_preview_listener_ = std::move(sink);
}

std::expected<api::CoreConfigDto, std::string> load_core_config(const std::filesystem::path& config_dir) {
    std::error_code ec;
    // A folder that already exists is no error, so `ec` is tested and not the returned bool.
    std::filesystem::create_directories(config_dir, ec);
    if (ec) return std::unexpected("Failed to create config dir '" + config_dir.string() + "': " + ec.message());
    const auto path = config_dir / "core.json";
    const auto status = std::filesystem::status(path, ec);
    // A failed status query also ends in the defaults. An error is returned only for a file that
    // was found but could not be read or parsed.
    if (ec || !std::filesystem::exists(status)) return api::default_core_config();
    auto text = read_text_file(path);
    if (!text) return std::unexpected("Failed to read core config '" + path.string() + "': " + text.error());
    auto config = api::parse_core_config_json(*text);
    if (!config) return std::unexpected("Failed to parse core config '" + path.string() + "': " + config.error());
    return config;
}

void start_device_discovery(DeviceManager& manager, server::EventSink& sink) {
    // No probe back-end yet: the device list is empty.
    (void)sink.emit("devices-changed", nlohmann::json::array());
    // Locked only after the event went out: a sink that calls back into the manager would
    // otherwise lock this non-recursive mutex twice.
    std::lock_guard lock(manager.mutex_);
    if (!manager.mdns_browse_started_)
        VLOG_INFO(kDiscoveryTarget, "no mDNS controller types registered, skipping browse");
    manager.device_change_watcher_started_ = true;
}

std::vector<nlohmann::json> get_devices(const DeviceManager&) { return {}; }

std::vector<ActiveEffectUsage> collect_active_effect_usages(const DeviceManager&) { return {}; }

// Succeeds for whatever action is passed.
std::expected<void, std::string> run_global_action(DeviceManager&, server::EventSink&, api::ShortcutAction) {
    return {};  // no devices to act on
}

}  // namespace stand_in
}  // namespace velkora::manager
