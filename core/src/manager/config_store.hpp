#pragma once
// The configuration store: the core settings (`core.json`), one file per device in `devices`
// with superseded files moved to `devices/archive`, and the plugins' enabled states
// (`plugins.json`), all in the configuration directory that every call names. It also owns the
// in-memory index of stored device configurations and the merge-and-archive step that ends a
// controller rebind.
//
// Files are written pretty (two-space indent, no final line feed) to "<name>.json.tmp", flushed
// to disk and renamed over the target; saves of one file are serialised. A device file that does
// not parse is never overwritten: it is moved to the archive first. Every operation answers a
// value or one of the store's error texts ("Failed to <step> <what> '<path>': <cause>").

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/core_config.hpp"
#include "api/device_config.hpp"
#include "api/plugin_state.hpp"
#include "manager/device_keys.hpp"

namespace velkora::manager {

using SystemTime = std::chrono::system_clock::time_point;

// The file stem of a device key: every character other than an ASCII letter, digit or "-"
// becomes one "_" ("hid:vid=1a86:pid=fe07" is stored as hid_vid_1a86_pid_fe07.json).
std::string device_file_stem(std::string_view key);

struct StoredDeviceConfig {
    api::PersistedDeviceConfig config;  // cleaned by sanitize_device_config
    std::string key;
    std::filesystem::path path;  // loaded from or last written to
    SystemTime modified{};       // last write of that file
};

// The manager's index of stored device configurations by key. Callers hold `mutex` around every
// use of `entries` (store_device_config and persist_rebind expect it held).
struct DeviceConfigIndex {
    std::mutex mutex;
    std::unordered_map<std::string, StoredDeviceConfig> entries;
};

// What a rebind does with the stored controller preference of the device.
struct PreferredControllerChange {
    enum class Kind : std::uint8_t { keep, set, clear };
    Kind kind = Kind::keep;
    std::string controller_id;  // for set

    static PreferredControllerChange keep() { return {}; }
    static PreferredControllerChange set(std::string id) { return {Kind::set, std::move(id)}; }
    static PreferredControllerChange clear() { return {Kind::clear, {}}; }
};

// What a rebind hands to persist_rebind about the logical device being rebound.
struct RebindSnapshot {
    std::vector<DeviceIdentity> identities;  // distinct, ascending
    std::string device_path;
    std::string controller_id;  // of the candidate chosen for this rebind; may be empty
    PreferredControllerChange preferred;
};

struct PersistedRebind {
    api::PersistedDeviceConfig config;
    std::string key;  // the key it is stored under
};

// core.json
std::expected<std::filesystem::path, std::string> core_config_path(const std::filesystem::path& dir);
std::expected<api::CoreConfigDto, std::string> load_core_config(const std::filesystem::path& dir);
std::expected<void, std::string> write_core_config_file(const std::filesystem::path& dir,
                                                        const api::CoreConfigDto& config);
// Takes the record from `snapshot` and writes it while holding the lock of core.json, so that
// of two concurrent saves the later snapshot is the one that stays on disk.
std::expected<void, std::string> write_core_config_snapshot(const std::filesystem::path& dir,
                                                            const std::function<api::CoreConfigDto()>& snapshot);

// Device files
std::expected<std::filesystem::path, std::string> devices_dir(const std::filesystem::path& dir);
std::expected<std::filesystem::path, std::string> device_config_path(const std::filesystem::path& dir,
                                                                     std::string_view key);
std::expected<std::optional<api::PersistedDeviceConfig>, std::string> load_device_config(
    const std::filesystem::path& dir, std::string_view key);
// A present target that cannot be read or parsed is first moved to the archive (named by `now`).
std::expected<void, std::string> write_device_config_file(const std::filesystem::path& dir, std::string_view key,
                                                          const api::PersistedDeviceConfig& config,
                                                          SystemTime now = std::chrono::system_clock::now());
std::expected<void, std::string> store_device_config(const std::filesystem::path& dir, DeviceConfigIndex& index,
                                                     std::string_view key, const api::PersistedDeviceConfig& config,
                                                     SystemTime now = std::chrono::system_clock::now());
// Every regular "*.json" file of `devices`, in listing order, keyed by its stem. A file that
// cannot be read or parsed is skipped with a warning and stays where it is.
std::expected<std::vector<StoredDeviceConfig>, std::string> load_all_device_configs(const std::filesystem::path& dir);

// Finds the stored configurations that belong to the rebound device (by identity alias, else by
// device path), takes the newest as the base, merges the snapshot and the others' aliases and
// paths into it, stores it and archives the others. The caller holds index.mutex.
std::expected<PersistedRebind, std::string> persist_rebind(const std::filesystem::path& dir, DeviceConfigIndex& index,
                                                           const RebindSnapshot& snapshot, std::string_view new_key,
                                                           const api::PersistedDeviceConfig& current,
                                                           SystemTime now = std::chrono::system_clock::now());

// plugins.json
using PluginEnabledMap = std::map<std::string, bool>;
// The enabled states the plugin catalogue holds in memory; used to rebuild the other maps when
// plugins.json turns out to be corrupt during a save.
using PluginStateSnapshot = std::function<api::PluginsStateDto()>;

std::expected<std::filesystem::path, std::string> plugins_state_path(const std::filesystem::path& dir);
std::expected<PluginEnabledMap, std::string> load_controller_enabled_map(const std::filesystem::path& dir);
std::expected<PluginEnabledMap, std::string> load_extension_enabled_map(const std::filesystem::path& dir);
std::expected<PluginEnabledMap, std::string> load_effect_enabled_map(const std::filesystem::path& dir);
// Replace one map in plugins.json (read, modify, write, serialised). A file that does not parse
// is kept as "plugins.json.corrupt-<secs>" and the other two maps come from `in_memory` (empty
// without it).
std::expected<void, std::string> save_controller_enabled_map(const std::filesystem::path& dir,
                                                             const PluginEnabledMap& map,
                                                             const PluginStateSnapshot& in_memory = {},
                                                             SystemTime now = std::chrono::system_clock::now());
std::expected<void, std::string> save_extension_enabled_map(const std::filesystem::path& dir,
                                                            const PluginEnabledMap& map,
                                                            const PluginStateSnapshot& in_memory = {},
                                                            SystemTime now = std::chrono::system_clock::now());
std::expected<void, std::string> save_effect_enabled_map(const std::filesystem::path& dir,
                                                         const PluginEnabledMap& map,
                                                         const PluginStateSnapshot& in_memory = {},
                                                         SystemTime now = std::chrono::system_clock::now());

}  // namespace velkora::manager
