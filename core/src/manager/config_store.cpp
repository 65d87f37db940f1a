/*
 * Loads and saves the JSON files of one configuration directory: core.json, plugins.json and a
 * file per device under devices/. Paths are built by helpers that also create the folders, and
 * saves end in write_protocol, which replaces the target through an atomic write and turns a
 * failure into text. Device configs are also held in a DeviceConfigIndex, which
 * store_device_config updates after the file is written and persist_rebind searches to merge the
 * entries of one device. Saves of core.json and plugins.json each take their own mutex. The device
 * functions take none, so callers must keep other users off the index during a call.
 */
#include "manager/config_store.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "manager/device_config_rules.hpp"
#include "platform/atomic_file.hpp"
#include "platform/text_file.hpp"
#include "util/text.hpp"

namespace velkora::manager {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kConfigStoreDevicesTarget = "core_lib::manager::devices";
constexpr std::string_view kManagerTarget = "core_lib::manager";

std::string shown(const fs::path& p) {
    return p.string();
}

// A folder that already exists is a success: create_directories then returns false but sets no
// error, which is why the error code is tested and not the result. `what` is the name of the
// folder in the message.
std::expected<void, std::string> make_dirs(const fs::path& dir, std::string_view what) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create {} '{}': {}", what, shown(dir), ec.message()));
    return {};
}

// Whether the metadata of the path can be read (it exists and is reachable).
bool has_metadata(const fs::path& path) {
    // A path whose status cannot be read counts as absent, just like a missing one, so the loaders
    // answer it with their default and not with an error.
    std::error_code ec;
    return fs::exists(fs::status(path, ec)) && !ec;
}

// Turns the step at which the atomic write failed into a message. Failures before the rename name
// the temporary file, and a failed rename names both files.
std::expected<void, std::string> write_protocol(const fs::path& target, std::string_view bytes, std::string_view what) {
    auto written = platform::write_file_atomic(target, bytes);
    if (written) return {};
    const auto& e = written.error();
    // Built for the messages alone. Appending keeps the full name, so "core.json" gives
    // "core.json.tmp".
    fs::path tmp = target;
    tmp += ".tmp";
    using Step = platform::AtomicWriteError::Step;
    switch (e.step) {
        case Step::Create:
            return std::unexpected(fmt::format("Failed to create {} '{}': {}", what, shown(tmp), e.message));
        case Step::Write:
        case Step::Sync:
            return std::unexpected(fmt::format("Failed to write {} '{}': {}", what, shown(tmp), e.message));
        // Leaves the switch for the return below it, so that the function also has a result for a
        // step outside the listed ones.
        case Step::Rename:
            break;
    }
    return std::unexpected(
        fmt::format("Failed to move {} '{}' -> '{}': {}", what, shown(tmp), shown(target), e.message));
}

std::uint64_t unix_seconds(SystemTime now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge
    // number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The file clock may count from another epoch than the system clock, so a file time has to be
// converted before it can be compared with other SystemTime values.
SystemTime to_system(fs::file_time_type t) {
    return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(t));
}

// The first free name "<base><suffix>", "<base>-1<suffix>", "<base>-2<suffix>", ... in `folder`.
fs::path first_free_name(const fs::path& folder, const std::string& base, std::string_view suffix) {
    fs::path candidate = folder / (base + std::string(suffix));
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name. With "5-kb.json" and "5-kb-1.json" present, the result is "5-kb-2.json".
    for (std::uint64_t n = 1; fs::symlink_status(candidate).type() != fs::file_type::not_found; ++n)
        candidate = folder / fmt::format("{}-{}{}", base, n, suffix);
    return candidate;
}

// Moves a device file into devices/archive as "<secs>-<key>.json" (with a counter when taken).
std::expected<fs::path, std::string> archive_device_file(const fs::path& dir, const fs::path& file,
                                                         std::string_view key, SystemTime now) {
    auto devices = devices_dir(dir);
    if (!devices) return std::unexpected(devices.error());
    const auto archive = *devices / "archive";
    if (auto made = make_dirs(archive, "devices archive dir"); !made) return std::unexpected(made.error());
    // For the key "a:b" at second 1700000000 the name is "1700000000-a_b.json". device_file_stem
    // leaves its own output unchanged, so a caller may pass a stem as well as a key.
    const auto name = first_free_name(archive, fmt::format("{}-{}", unix_seconds(now), device_file_stem(key)), ".json");
    std::error_code ec;
    // The archive lies below the devices folder, and load_all_device_configs does not descend into
    // subfolders, so an archived file is not loaded again.
    fs::rename(file, name, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Failed to archive device config '{}' -> '{}': {}", shown(file), shown(name), ec.message()));
    return name;
}

bool names_same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Asks the file system first, which also recognises two spellings of one file, such as names
    // that differ in case where case is ignored. It fails when a file is missing; the resolved
    // paths are then compared instead.
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

// Makes a file name from a device key: ASCII letters, digits and "-" stay, and any other character
// becomes "_". Different keys can give the same stem, as "a:b" and "a/b" both give "a_b", and then
// share one file. persist_rebind allows for this before it archives a file.
std::string device_file_stem(std::string_view key) {
    std::string stem;
    stem.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        // Explicit ranges keep the result independent of the locale, so a key gives the same file
        // name on each run.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            stem.push_back(c);
        } else {
            stem.push_back('_');
            // one "_" per character: skip the continuation bytes of a multi-byte character
            while (i + 1 < key.size() && (static_cast<unsigned char>(key[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    return stem;
}

// ---- core.json -------------------------------------------------------------------------------

std::expected<fs::path, std::string> core_config_path(const fs::path& dir) {
    // The folder is created even when the caller wants to read, so loading from a new directory
    // leaves an empty folder behind.
    if (auto made = make_dirs(dir, "config dir"); !made) return std::unexpected(made.error());
    return dir / "core.json";
}

std::expected<api::CoreConfigDto, std::string> load_core_config(const fs::path& dir) {
    auto path = core_config_path(dir);
    if (!path) return std::unexpected(path.error());
    // A missing file means the defaults, while a file that is present but cannot be read or parsed
    // is an error. The caller can thus tell a first start from a damaged file.
    if (!has_metadata(*path)) return api::default_core_config();
    auto text = platform::read_utf8_file(*path);
    if (!text) return std::unexpected(fmt::format("Failed to read core config '{}': {}", shown(*path), text.error()));
    auto config = api::parse_core_config_json(*text);
    if (!config)
        return std::unexpected(fmt::format("Failed to parse core config '{}': {}", shown(*path), config.error()));
    return config;
}

namespace {
std::mutex& core_config_mutex() {
    // A local static is created on first use, and C++ makes that safe when several threads arrive
    // together.
    static std::mutex m;
    return m;
}
}  // namespace

std::expected<void, std::string> write_core_config_file(const fs::path& dir, const api::CoreConfigDto& config) {
    // The config was fixed by the caller before the lock is taken, so among concurrent calls the
    // last one to get the lock decides the content of the file.
    return write_core_config_snapshot(dir, [&] { return config; });
}

std::expected<void, std::string> write_core_config_snapshot(const fs::path& dir,
                                                            const std::function<api::CoreConfigDto()>& snapshot) {
    // The snapshot is taken under the lock, so that a writer that had to wait saves the state of
    // its turn and not an older one over a newer. The callback must not save core.json itself,
    // because this mutex cannot be locked twice by one thread.
    std::lock_guard lock(core_config_mutex());
    auto path = core_config_path(dir);
    if (!path) return std::unexpected(path.error());
    return write_protocol(*path, api::write_core_config_json(snapshot()), "core config");
}

// ---- device files ----------------------------------------------------------------------------

std::expected<fs::path, std::string> devices_dir(const fs::path& dir) {
    const auto devices = dir / "devices";
    if (auto made = make_dirs(devices, "devices dir"); !made) return std::unexpected(made.error());
    return devices;
}

std::expected<fs::path, std::string> device_config_path(const fs::path& dir, std::string_view key) {
    auto devices = devices_dir(dir);
    if (!devices) return std::unexpected(devices.error());
    return *devices / (device_file_stem(key) + ".json");
}

std::expected<std::optional<api::PersistedDeviceConfig>, std::string> load_device_config(const fs::path& dir,
                                                                                         std::string_view key) {
    auto path = device_config_path(dir, key);
    if (!path) return std::unexpected(path.error());
    // An empty optional means that there is no file for this key; a file that cannot be read or
    // parsed is an error.
    if (!has_metadata(*path)) return std::optional<api::PersistedDeviceConfig>{};
    auto text = platform::read_utf8_file(*path);
    if (!text) return std::unexpected(fmt::format("Failed to read device config '{}': {}", shown(*path), text.error()));
    auto config = api::parse_persisted_device_config(*text);
    if (!config)
        return std::unexpected(fmt::format("Failed to parse device config '{}': {}", shown(*path), config.error()));
    // Uses the caller's key and not the file name, in which some characters may have become "_".
    sanitize_device_config(*config, key);
    return std::optional<api::PersistedDeviceConfig>(std::move(*config));
}

std::expected<void, std::string> write_device_config_file(const fs::path& dir, std::string_view key,
                                                          const api::PersistedDeviceConfig& config, SystemTime now) {
    auto path = device_config_path(dir, key);
    if (!path) return std::unexpected(path.error());
    // A file that the loader could not take would be lost by the rename: keep it in the archive.
    std::error_code ec;
    // False for a missing file, in which case there is nothing to keep and the write goes ahead.
    if (fs::is_regular_file(*path, ec)) {
        auto text = platform::read_utf8_file(*path);
        std::string problem;
        if (!text)
            problem = text.error();
        else if (auto parsed = api::parse_persisted_device_config(*text); !parsed)
            problem = parsed.error();
        if (!problem.empty()) {
            // The new config is written only after the old file has been moved. If the move fails,
            // the function returns here and the old file stays in place.
            auto archived = archive_device_file(dir, *path, device_file_stem(key), now);
            if (!archived) return std::unexpected(archived.error());
            VLOG_WARN(kConfigStoreDevicesTarget, "archived unreadable device config before overwriting it",
                      {{"path", *path}, {"archive", *archived}, {"err", problem}});
        }
    }
    return write_protocol(*path, api::write_persisted_device_config_json(config), "device config");
}

std::expected<void, std::string> store_device_config(const fs::path& dir, DeviceConfigIndex& index,
                                                     std::string_view key, const api::PersistedDeviceConfig& config,
                                                     SystemTime now) {
    // File first, index second: when the write fails, the index still describes what was there
    // before.
    if (auto written = write_device_config_file(dir, key, config, now); !written) return written;
    auto path = device_config_path(dir, key);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    const auto stamp = fs::last_write_time(*path, ec);
    // When the time of the new file cannot be read, the current time is used, so the entry still
    // ranks as recently changed when persist_rebind looks for the newest one.
    const SystemTime modified = ec ? std::chrono::system_clock::now() : to_system(stamp);
    // Replaces an entry that already has this key. The config is kept as the caller passed it,
    // without sanitizing it here.
    index.entries.insert_or_assign(std::string(key), StoredDeviceConfig{config, std::string(key), *path, modified});
    return {};
}

// A file that cannot be read or parsed is skipped with a warning, so one damaged file does not
// hide the other devices. Failing to create or open the folder fails the whole call. The result
// has the order of the directory listing, which is not fixed.
std::expected<std::vector<StoredDeviceConfig>, std::string> load_all_device_configs(const fs::path& dir) {
    auto devices = devices_dir(dir);
    if (!devices) return std::unexpected(devices.error());
    std::error_code ec;
    fs::directory_iterator it(*devices, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read devices dir '{}': {}", shown(*devices), ec.message()));

    std::vector<StoredDeviceConfig> loaded;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            VLOG_WARN(kConfigStoreDevicesTarget, "skipping unreadable device config entry",
                      {{"err", fmt::format("Failed to read devices entry: {}", ec.message())}});
            break;  // the iterator cannot go on after an error
        }
        const auto& entry = *it;
        std::error_code type_ec;
        // Passes over folders, the archive among them, and entries whose type cannot be read.
        if (!entry.is_regular_file(type_ec) || type_ec) continue;
        const auto& path = entry.path();
        // A leftover "kb.json.tmp" has the extension ".tmp" and is passed over here.
        if (path.extension() != ".json") continue;
        const auto stem = path.stem().string();
        if (!util::is_valid_utf8(stem)) continue;

        auto text = platform::read_utf8_file(path);
        if (!text) {
            VLOG_WARN(kConfigStoreDevicesTarget, "skipping unreadable device config",
                      {{"path", path},
                       {"err", fmt::format("Failed to read device config '{}': {}", shown(path), text.error())}});
            continue;
        }
        auto config = api::parse_persisted_device_config(*text);
        if (!config) {
            VLOG_WARN(kConfigStoreDevicesTarget, "skipping unreadable device config",
                      {{"path", path},
                       {"err", fmt::format("Failed to parse device config '{}': {}", shown(path), config.error())}});
            continue;
        }
        // The file stem serves as the key. A config saved under "a:b" therefore comes back with
        // the key "a_b", since the name does not hold the replaced character.
        sanitize_device_config(*config, stem);
        std::error_code time_ec;
        const auto stamp = entry.last_write_time(time_ec);
        // An unreadable time becomes the epoch, so such a config ranks as old when entries are
        // compared by time.
        const SystemTime modified = time_ec ? SystemTime{} : to_system(stamp);
        loaded.push_back({std::move(*config), stem, path, modified});
    }
    return loaded;
}

// ---- rebind ----------------------------------------------------------------------------------

std::expected<PersistedRebind, std::string> persist_rebind(const fs::path& dir, DeviceConfigIndex& index,
                                                           const RebindSnapshot& snapshot, std::string_view new_key,
                                                           const api::PersistedDeviceConfig& current, SystemTime now) {
    // Finds the stored entries of the device that was just bound, takes the newest as the base,
    // merges the others into it, stores the result and then archives the files of the others.
    // Nothing on disk or in the index changes before store_device_config is called.
    std::vector<std::string> ids;
    for (const auto& identity : snapshot.identities)
        ids.push_back(format_device_id(identity.manufacturer, identity.model, identity.serial_id));

    // The pointers lead into the index and hold as long as no entry is erased, which is why the
    // entries needed later are copied.
    std::vector<const StoredDeviceConfig*> by_identity;
    std::vector<const StoredDeviceConfig*> by_path;
    for (const auto& [key, entry] : index.entries) {
        const auto& device = entry.config.device;
        const bool identity_match =
            !ids.empty() && std::any_of(device.identity_aliases.begin(), device.identity_aliases.end(), [&](const auto& a) {
                return std::find(ids.begin(), ids.end(), a.device_id) != ids.end();
            });
        // An entry goes into one list at most; a match by identity spares the path test.
        if (identity_match) {
            by_identity.push_back(&entry);
            continue;
        }
        bool path_match = std::any_of(device.device_path_history.begin(), device.device_path_history.end(),
                                      [&](const std::string& p) { return same_device_identity(snapshot.device_path, p); });
        // The last seen path is tried as well, because it need not be part of the history.
        if (!path_match && device.last_seen_device_path)
            path_match = same_device_identity(snapshot.device_path, *device.last_seen_device_path);
        if (path_match) by_path.push_back(&entry);
    }
    // Path matches count only when no entry matches by identity. If one does, entries that match
    // by path alone are neither merged nor archived.
    auto& chosen = by_identity.empty() ? by_path : by_identity;
    // A fixed order, so that equal times always pick the same base.
    std::sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) { return a->key < b->key; });

    api::PersistedDeviceConfig base;
    std::string base_key;
    std::vector<StoredDeviceConfig> superseded;
    // A device without a stored entry starts from `current` under `new_key`. In the other case
    // both are ignored: the base keeps its own settings and its own key, which may differ from
    // `new_key`.
    if (chosen.empty()) {
        base = current;
        base_key = std::string(new_key);
    } else {
        // max_element returns the first of several equal maxima, so after the sort the smallest
        // key wins a tie: with "a" and "b" changed at the same time, "a" becomes the base.
        const auto newest = std::max_element(chosen.begin(), chosen.end(),
                                             [](const auto* a, const auto* b) { return a->modified < b->modified; });
        base = (*newest)->config;
        base_key = (*newest)->key;
        // Copies, not pointers, because the index is changed below while this list is still being
        // read.
        for (const auto* entry : chosen)
            if (entry != *newest) superseded.push_back(*entry);
    }

    merge_identity_aliases(base, snapshot.identities);
    record_device_path(base, snapshot.device_path);
    // `keep` leaves the choice stored in the base, `set` replaces it and `clear` removes it.
    switch (snapshot.preferred.kind) {
        case PreferredControllerChange::Kind::keep: break;
        case PreferredControllerChange::Kind::set:
            base.device.preferred_controller_id = snapshot.preferred.controller_id;
            break;
        case PreferredControllerChange::Kind::clear: base.device.preferred_controller_id.reset(); break;
    }
    base.device.last_seen_controller_id = snapshot.controller_id;

    auto& aliases = base.device.identity_aliases;
    auto& history = base.device.device_path_history;
    // The lists of the older entries are added behind those of the base, without repeats. Aliases
    // are compared as a whole, paths by same_device_identity, so another spelling of a known path
    // is not added again. Other settings of the older entries are dropped here and live on in
    // their archived files.
    for (const auto& old : superseded) {
        for (const auto& alias : old.config.device.identity_aliases)
            if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.push_back(alias);
        for (const auto& path : old.config.device.device_path_history) {
            const bool known = std::any_of(history.begin(), history.end(),
                                           [&](const std::string& h) { return same_device_identity(h, path); });
            if (!known) history.push_back(path);
        }
    }
    // Comes after the merging, so that the added aliases and paths are covered too.
    sanitize_device_config(base, base_key);

    // The merged config is on disk before an old file is moved, so a failure here leaves the old
    // files and their entries as they were.
    if (auto stored = store_device_config(dir, index, base_key, base, now); !stored)
        return std::unexpected(stored.error());
    // store_device_config has just put this key in the index, so at() finds it.
    const auto base_path = index.entries.at(base_key).path;

    for (const auto& old : superseded) {
        std::error_code ec;
        // An old file that is already gone needs no archiving, but its entry is still removed from
        // the index below.
        const bool present = fs::symlink_status(old.path, ec).type() != fs::file_type::not_found;
        // Keys that share a file stem share the file that was just written: keep it.
        if (present && !names_same_file(old.path, base_path)) {
            auto archived = archive_device_file(dir, old.path, old.key, now);
            // The merged config is already stored at this point. This entry and those after it
            // stay in the index, while the ones handled before it are gone.
            if (!archived) return std::unexpected(archived.error());
        }
        index.entries.erase(old.key);
    }
    return PersistedRebind{std::move(base), std::move(base_key)};
}

// ---- plugins.json ----------------------------------------------------------------------------

namespace {

using MapMember = PluginEnabledMap api::PluginsStateDto::*;
// The maps that are restored from memory when plugins.json cannot be parsed. A map that is added
// to the state has to be listed here too, or such a rebuild leaves it at its default.
constexpr MapMember kAllMaps[] = {&api::PluginsStateDto::controller_plugins, &api::PluginsStateDto::extension_plugins,
                                  &api::PluginsStateDto::effect_plugins};

// One read-modify-write of plugins.json at a time, so that no saver loses another's change.
std::mutex& plugins_state_mutex() {
    static std::mutex m;
    return m;
}

// Parses the whole file and hands out the one map that `member` selects. A missing file gives an
// empty map. No lock is taken, as a save replaces the file by a rename.
std::expected<PluginEnabledMap, std::string> load_enabled_map(const fs::path& dir, MapMember member) {
    auto path = plugins_state_path(dir);
    if (!path) return std::unexpected(path.error());
    if (!has_metadata(*path)) return PluginEnabledMap{};
    auto text = platform::read_utf8_file(*path);
    if (!text) return std::unexpected(fmt::format("Failed to read plugins state '{}': {}", shown(*path), text.error()));
    auto state = api::parse_plugins_state(*text);
    if (!state)
        return std::unexpected(fmt::format("Failed to parse plugins state '{}': {}", shown(*path), state.error()));
    return std::move((*state).*member);
}

std::expected<void, std::string> save_enabled_map(const fs::path& dir, MapMember member, const PluginEnabledMap& map,
                                                  const PluginStateSnapshot& in_memory, SystemTime now) {
    // Held from the read to the write. Without it, two savers of different maps could both read
    // the old file, and the later write would undo the earlier one.
    std::lock_guard lock(plugins_state_mutex());
    auto path = plugins_state_path(dir);
    if (!path) return std::unexpected(path.error());

    api::PluginsStateDto state;
    if (has_metadata(*path)) {
        auto text = platform::read_utf8_file(*path);
        // A file that cannot be read is left alone and the save fails; being moved aside is for a
        // file that was read but could not be parsed.
        if (!text)
            return std::unexpected(fmt::format("Failed to read plugins state '{}': {}", shown(*path), text.error()));
        if (auto parsed = api::parse_plugins_state(*text)) {
            state = std::move(*parsed);
        } else {
            // Keep the unreadable file for the user and rebuild the other maps from memory.
            const auto kept = first_free_name(path->parent_path(),
                                              fmt::format("plugins.json.corrupt-{}", unix_seconds(now)), "");
            std::error_code ec;
            // The file has to be out of the way before the write below replaces it. If the move
            // fails, the save ends with an error and the file keeps its place.
            fs::rename(*path, kept, ec);
            if (ec)
                return std::unexpected(fmt::format("Failed to move plugins state '{}' -> '{}': {}", shown(*path),
                                                   shown(kept), ec.message()));
            VLOG_WARN(kManagerTarget, "plugins state file is corrupt; kept it aside and rebuilt it from memory",
                      {{"path", *path}, {"kept_as", kept}, {"err", parsed.error()}});
            // Without a callback, the other two maps are written with their default content. The
            // callback runs with the lock held, so it must not save a plugin map itself.
            if (in_memory) {
                auto current = in_memory();
                for (auto m : kAllMaps)
                    if (m != member) state.*m = std::move(current.*m);
            }
        }
    }
    // Has to follow the parsing and the rebuild, since the parsed state would overwrite it. When
    // the effect map is saved, for example, the controller and extension maps come from the file
    // or from memory and the effect map from the caller.
    state.*member = map;
    return write_protocol(*path, api::write_plugins_state_json(state), "plugins state");
}

}  // namespace

std::expected<fs::path, std::string> plugins_state_path(const fs::path& dir) {
    if (auto made = make_dirs(dir, "app config dir"); !made) return std::unexpected(made.error());
    return dir / "plugins.json";
}

// The three loaders differ only in the map they select; each call reads plugins.json afresh.
std::expected<PluginEnabledMap, std::string> load_controller_enabled_map(const fs::path& dir) {
    return load_enabled_map(dir, &api::PluginsStateDto::controller_plugins);
}
std::expected<PluginEnabledMap, std::string> load_extension_enabled_map(const fs::path& dir) {
    return load_enabled_map(dir, &api::PluginsStateDto::extension_plugins);
}
std::expected<PluginEnabledMap, std::string> load_effect_enabled_map(const fs::path& dir) {
    return load_enabled_map(dir, &api::PluginsStateDto::effect_plugins);
}

// Saves one map and carries the other two over. `in_memory` is called only if the existing file
// cannot be parsed, and `now` goes into the name under which that file is kept.
std::expected<void, std::string> save_controller_enabled_map(const fs::path& dir, const PluginEnabledMap& map,
                                                             const PluginStateSnapshot& in_memory, SystemTime now) {
    return save_enabled_map(dir, &api::PluginsStateDto::controller_plugins, map, in_memory, now);
}
std::expected<void, std::string> save_extension_enabled_map(const fs::path& dir, const PluginEnabledMap& map,
                                                            const PluginStateSnapshot& in_memory, SystemTime now) {
    return save_enabled_map(dir, &api::PluginsStateDto::extension_plugins, map, in_memory, now);
}
std::expected<void, std::string> save_effect_enabled_map(const fs::path& dir, const PluginEnabledMap& map,
                                                         const PluginStateSnapshot& in_memory, SystemTime now) {
    return save_enabled_map(dir, &api::PluginsStateDto::effect_plugins, map, in_memory, now);
}

}  // namespace velkora::manager
