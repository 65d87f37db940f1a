/*
 * Carries out the server's changes to the plugin set, with the look-ups that its requests need.
 * `refresh_plugins` shows the full order: gate, lock, suspend, import, rebuild, restore states,
 * start extensions, notify. A change runs under one process-wide lock, and extension stops asked
 * for by the thread that holds it are gathered beside the mutex and waited for only after its
 * release. Enabled states live in three in-memory stores, one for each plugin kind; they are
 * replaced first and then written to the config folder.
 */
#include "server/handler_services.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "manager/config_store.hpp"
#include "manager/device_manager.hpp"
#include "manager/discovery.hpp"
#include "manager/engine/runner.hpp"
#include "manager/inventory.hpp"
#include "platform/spawn.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/import.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/core/registry_index.hpp"
#include "plugin/core/scan.hpp"
#include "plugin/effect/catalogue.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "server/server_context.hpp"

namespace velkora::server {
namespace {

constexpr std::string_view kHandlerServicesTarget = "core_lib::server::handler";

namespace core = plugin::core;
namespace extension = plugin::extension;

// The order in which `save_plugin_enabled_states` writes the kinds. It decides what is already
// stored when a save fails: if the effect save fails, controllers are done and extensions are
// untouched.
constexpr PluginKind kSaveOrder[] = {PluginKind::controller, PluginKind::effect, PluginKind::extension};

std::string_view kind_name(PluginKind kind) {
    switch (kind) {
        case PluginKind::controller: return "controller";
        case PluginKind::effect: return "effect";
        case PluginKind::extension: return "extension";
    }
    // Reached only by a value outside the three enumerators, which a C++ enum can hold;
    // `plugin_enabled_states` falls back to effects in the same way.
    return "effect";
}

// What the three stores hold now: plugins.json rebuilds its other maps from it when the file
// turns out to be corrupt during a save.
api::PluginsStateDto stores_snapshot() {
    // The members are filled by position: controller, extension, effect, which is not the order of
    // `kSaveOrder`. The three maps share one type, so a swapped pair would still compile.
    return api::PluginsStateDto{core::controller_enabled_states().enabled_states_snapshot(),
                                core::extension_enabled_states().enabled_states_snapshot(),
                                core::effect_enabled_states().enabled_states_snapshot()};
}

// Stores the states after plugin files changed; a failed save is only logged.
void persist_restored_states(manager::DeviceManager& manager, const std::vector<PluginStateEntry>& entries,
                             std::string_view action) {
    if (entries.empty()) return;
    if (auto saved = save_plugin_enabled_states(manager, entries); !saved)
        VLOG_WARN(kHandlerServicesTarget, "failed to restore plugin enabled state after filesystem change",
                  {{"action", action}, {"err", saved.error()}});
}

// The device id of every device that holds a candidate of one of the plugins, by port.
std::map<std::string, std::string> device_ids_of_plugins(manager::DeviceManager& manager,
                                                         const std::set<std::string, std::less<>>& plugin_ids) {
    // Filled with copies under the table mutex, so the caller can use the result after the lock is
    // gone. The key is the port of the device, not that of the matching candidate, and a candidate
    // without an owner is passed over.
    std::map<std::string, std::string> ids;
    std::lock_guard lock(manager.table.mutex);
    for (const auto& [port, device] : manager.table.devices)
        for (const auto& [candidate_port, candidate] : device.candidates)
            if (candidate.owner_plugin_id && plugin_ids.contains(*candidate.owner_plugin_id)) ids[port] = device.device_id;
    return ids;
}

}  // namespace

api::StartupStatus startup_status_snapshot(const api::SharedStartupStatus& status) { return status.snapshot(); }

// Turns a request away only while the plugin phase is pending or running; any other state lets it
// through, whatever the outcome of the phase was.
std::expected<void, std::string> plugin_init_gate(const ServerContext& context) {
    const auto state = startup_status_snapshot(*context.startup_status).plugins.state;
    if (state == api::StartupPhaseState::Pending || state == api::StartupPhaseState::Running)
        return std::unexpected(std::string(kPluginInitInProgress));
    return {};
}

namespace {

// The lock, and the stops asked for under it (guarded by it).
struct PluginChanges {
    std::mutex mutex;
    extension::ExtensionStops stops;
};

PluginChanges& plugin_changes() {
    static PluginChanges changes;
    return changes;
}

// Whether this thread holds the plugin-change lock.
thread_local bool t_changing_plugins = false;

// Chooses where the wait for the stopping extensions takes place. A thread inside a plugin change
// hands the stops to the lock, which waits after its release; any other thread waits here. The
// shared list is touched only when the flag is set, which means that this thread holds the mutex
// guarding it.
void stop_after_change(extension::ExtensionStops stops) {
    if (t_changing_plugins)
        plugin_changes().stops.add(std::move(stops));
    else
        stops.wait();
}

}  // namespace

// The flag is set only once the mutex is held, as the member is initialised before the body runs.
// The flag belongs to the thread, so the lock must be released on the thread that took it, and
// that thread must not take a second one meanwhile.
PluginChangeLock::PluginChangeLock() : lock_(plugin_changes().mutex) { t_changing_plugins = true; }

PluginChangeLock::~PluginChangeLock() { unlock(); }

// May be called early; the destructor then finds the mutex no longer owned and does nothing.
void PluginChangeLock::unlock() {
    if (!lock_.owns_lock()) return;
    // The list is moved out while the mutex still guards it, so the next holder cannot mix its own
    // stops into these.
    extension::ExtensionStops stops = std::move(plugin_changes().stops);
    t_changing_plugins = false;
    lock_.unlock();
    // The wait comes after the unlock, so a slow extension does not hold up other plugin changes.
    stops.wait();
}

PluginChangeLock lock_plugin_changes() { return PluginChangeLock(); }

// The stop itself begins at once; only the wait for it may be put off until the lock is released.
void stop_extension_after_change(extension::ExtensionRuntime& extensions, std::string_view id) {
    stop_after_change(extension::begin_stop_extension(extensions, id));
}

void stop_all_extensions_after_change(extension::ExtensionRuntime& extensions) {
    stop_after_change(extension::begin_stop_all_extensions(extensions));
}

core::PluginEnabledStates& plugin_enabled_states(PluginKind kind) {
    switch (kind) {
        case PluginKind::controller: return core::controller_enabled_states();
        case PluginKind::effect: return core::effect_enabled_states();
        case PluginKind::extension: return core::extension_enabled_states();
    }
    return core::effect_enabled_states();
}

// Writes what the store of this kind holds now, so a new state must be in the store before the
// call. `stores_snapshot` is passed as a function, not called here.
std::expected<void, std::string> save_enabled_store(const std::filesystem::path& config_dir, PluginKind kind) {
    const core::EnabledMap map = plugin_enabled_states(kind).enabled_states_snapshot();
    switch (kind) {
        case PluginKind::controller: return manager::save_controller_enabled_map(config_dir, map, stores_snapshot);
        case PluginKind::effect: return manager::save_effect_enabled_map(config_dir, map, stores_snapshot);
        case PluginKind::extension: return manager::save_extension_enabled_map(config_dir, map, stores_snapshot);
    }
    return {};
}

// The match is exact and case-sensitive: "Effect" gives nothing, and `refresh_plugins` then leaves
// such a plugin out of its state handling.
std::optional<PluginKind> parse_plugin_kind(std::string_view type) {
    if (type == "effect") return PluginKind::effect;
    if (type == "controller") return PluginKind::controller;
    if (type == "extension") return PluginKind::extension;
    return std::nullopt;
}

// Merges the entries into a copy of each store concerned, then replaces and saves kind by kind.
// Plugins without an entry keep their state, and for a repeated id the last entry wins. The first
// failed save ends the loop; by then the store of that kind has already been replaced in memory.
std::expected<void, std::string> save_plugin_enabled_states(manager::DeviceManager& manager,
                                                            const std::vector<PluginStateEntry>& entries) {
    if (entries.empty()) return {};
    std::map<PluginKind, core::EnabledMap> copies;
    for (const PluginStateEntry& entry : entries) {
        auto [it, fresh] = copies.try_emplace(entry.kind);
        // The snapshot is taken once for each kind. Two effect entries, A off and B on, edit the
        // same copy and lead to one file write.
        if (fresh) it->second = plugin_enabled_states(entry.kind).enabled_states_snapshot();
        it->second[entry.id] = entry.enabled;
    }
    for (PluginKind kind : kSaveOrder) {
        const auto it = copies.find(kind);
        if (it == copies.end()) continue;
        plugin_enabled_states(kind).replace_enabled_states(std::move(it->second));
        if (auto saved = save_enabled_store(manager.config_dir(), kind); !saved)
            return std::unexpected(fmt::format("Failed to save {} plugin enabled state: {}", kind_name(kind), saved.error()));
    }
    return {};
}

// Takes the candidates of the plugins out of the device table, reports each returned port to
// telemetry as disconnected and returns those ports. Needs a manager in the context.
std::vector<std::string> remove_plugin_controllers(ServerContext& context, const std::vector<std::string>& plugin_ids) {
    if (plugin_ids.empty()) return {};
    manager::DeviceManager& manager = *context.manager;
    // The device ids are read before the removal, which may drop the devices.
    const auto device_ids = device_ids_of_plugins(manager, {plugin_ids.begin(), plugin_ids.end()});
    const std::vector<std::string> ports = manager::remove_candidates_batched(manager, plugin_ids, context.broadcaster);
    if (manager.services.telemetry)
        for (const std::string& port : ports) {
            // A port that was not found beforehand is reported with the port itself as its device
            // id.
            const auto it = device_ids.find(port);
            manager.services.telemetry->device_disconnected(port, it == device_ids.end() ? port : it->second);
        }
    // One event covers the whole batch, and none is sent when no port was affected.
    if (!ports.empty()) manager::emit_devices_changed(manager, *context.broadcaster);
    return ports;
}

// Switches the plugins off before their files change and returns the states they had, for
// `restore_plugin_enabled_states`. The disabled states are stored first, so a failed save returns
// before any controller is removed or extension stopped.
std::expected<std::vector<PluginStateEntry>, std::string> suspend_plugins_for_change(ServerContext& context,
                                                                                   const PluginChangeList& plugins) {
    if (plugins.empty()) return std::vector<PluginStateEntry>{};
    std::vector<PluginStateEntry> disabled;
    std::vector<PluginStateEntry> previous;
    std::vector<std::string> controllers;
    std::vector<std::string> extensions;
    bool any_effect = false;
    std::set<std::string, std::less<>> seen;
    for (const auto& [id, kind] : plugins) {
        // For a repeated id the first entry counts. A second pass would add nothing but duplicates
        // to the lists below.
        if (!seen.insert(id).second) continue;
        disabled.push_back({id, false, kind});
        previous.push_back({id, plugin_enabled_states(kind).is_plugin_enabled(id), kind});
        if (kind == PluginKind::controller) controllers.push_back(id);
        if (kind == PluginKind::extension) extensions.push_back(id);
        if (kind == PluginKind::effect) any_effect = true;
    }
    if (auto saved = save_plugin_enabled_states(*context.manager, disabled); !saved) return std::unexpected(saved.error());

    (void)remove_plugin_controllers(context, controllers);
    if (context.extensions)
        for (const std::string& id : extensions) stop_extension_after_change(*context.extensions, id);
    // Effect runners are restarted once for the whole batch, however many effects it holds.
    if (any_effect) manager::engine::restart_runners_after_reload(*context.manager, context.broadcaster);
    return previous;
}

// States are stored before extensions start. A failed save is not part of the result, which
// carries only the errors of the starts.
std::expected<void, std::string> restore_plugin_enabled_states(ServerContext& context,
                                                               const std::vector<PluginStateEntry>& entries,
                                                               std::string_view action) {
    persist_restored_states(*context.manager, entries, action);
    return start_installed_extensions(context.extensions.get(), entries);
}

// Brings the extensions in line with the entries: enabled ones are started, disabled ones stopped,
// other kinds ignored. Failures are gathered, so one extension that does not start does not keep
// the rest from starting. Without a runtime there is nothing to do, and that counts as success.
std::expected<void, std::string> start_installed_extensions(extension::ExtensionRuntime* extensions,
                                                            const std::vector<PluginStateEntry>& entries) {
    if (extensions == nullptr) return {};
    extension::ExtensionStartFailures failures;
    for (const PluginStateEntry& entry : entries) {
        if (entry.kind != PluginKind::extension) continue;
        if (entry.enabled)
            failures.add(entry.id, extension::start_extension(*extensions, entry.id));
        else
            stop_extension_after_change(*extensions, entry.id);
    }
    return failures.result();
}

// Joins both errors with a line break: "A" with a start error "B" gives "A\nB", and successful
// starts leave "A" as it is.
std::string with_start_failures(std::string error, const std::expected<void, std::string>& starts) {
    if (!starts) error += "\n" + starts.error();
    return error;
}

// Effects are searched first, then controllers, then extensions. The first match is kept, so an id
// present in two registries resolves to the earlier kind.
std::optional<RegisteredPlugin> find_registered_plugin(std::string_view plugin_id) {
    std::optional<RegisteredPlugin> found;
    const auto look = [&](const auto& registry, PluginKind kind) {
        for (const auto& entry : registry->entries)
            if (!found && entry.meta.id == plugin_id) found = RegisteredPlugin{kind, entry.meta};
    };
    look(core::effect_registry(), PluginKind::effect);
    look(core::controller_registry(), PluginKind::controller);
    look(core::extension_registry(), PluginKind::extension);
    return found;
}

// The loaded registries take precedence; the index on disk also answers for plugins that are
// recorded there but not loaded. An entry of unknown type gives nothing, just like an absent one.
std::optional<PluginKind> find_plugin_entry(std::string_view plugin_id, const std::filesystem::path& config_dir) {
    if (const auto registered = find_registered_plugin(plugin_id)) return registered->kind;
    const api::RegistryIndex index = core::load_registry_index_from_base(config_dir);
    const auto it = index.plugins.find(std::string(plugin_id));
    if (it == index.plugins.end()) return std::nullopt;
    return parse_plugin_kind(it->second.type);
}

// The roots are worked out inside the function, on each call, so folders added since the last
// reload are taken into account.
PluginRegistryReload default_plugin_registry_reload() {
    return [](const std::filesystem::path& config_dir) {
        return core::rebuild_plugin_registries_forced(core::plugin_roots(config_dir, core::PluginSourceMode::All));
    };
}

std::expected<void, std::string> reload_plugin_registries(const ServerContext& context) {
    if (context.plugin_registry_reload) return context.plugin_registry_reload(context.manager->config_dir());
    return default_plugin_registry_reload()(context.manager->config_dir());
}

// The event goes out last, after the inventory and the runners have been dealt with. Its data is a
// JSON null: clients learn that something changed and have to ask for the new list themselves.
void notify_plugins_changed(ServerContext& context) {
    manager::reconcile_inventory(*context.manager, manager::ReconcileReason::hotplug, context.broadcaster);
    manager::engine::restart_runners_after_reload(*context.manager, context.broadcaster);
    (void)context.broadcaster->emit("plugins-changed", nullptr);
}

// Gives a JSON null when everything went through. An error does not mean that nothing happened:
// failed imports or starts are collected and returned as one text after the other plugins have
// been refreshed.
std::expected<nlohmann::json, std::string> refresh_plugins(ServerContext& context) {
    if (auto gate = plugin_init_gate(context); !gate) return std::unexpected(gate.error());
    // Held until the function returns. Extension stops begun below are waited for when this object
    // is destroyed, after the result has been built.
    const auto changes = lock_plugin_changes();
    const std::filesystem::path& config_dir = context.manager->config_dir();
    const core::PluginDirs dirs = core::plugin_base_dirs(config_dir);

    std::vector<core::ScannedPlugin> staged;
    std::vector<PluginStateEntry> previous;
    std::vector<std::string> failed;
    {
        // registry.json is loaded and saved by the import below; the folders it names are moved
        // and scanned under the same lock.
        const auto index_lock = core::lock_registry_index();
        core::ensure_plugin_dirs(dirs);
        core::relocate_non_hashed_plugins(dirs);
        // Read before the import and kept, because the states are worked out from this list after
        // the registries are rebuilt.
        staged = core::scan_plugin_roots({dirs.import_plugin, dirs.import_plugin_dev}, 3);

        PluginChangeList replaced;
        for (const core::ScannedPlugin& plugin : staged) {
            const auto kind = parse_plugin_kind(plugin.manifest.type);
            // Only plugins already known need suspending; a new one has no earlier version in use.
            if (kind && find_plugin_entry(plugin.manifest.id, config_dir)) replaced.emplace_back(plugin.manifest.id, *kind);
        }
        auto suspended = suspend_plugins_for_change(context, replaced);
        if (!suspended) return std::unexpected(suspended.error());
        previous = std::move(*suspended);

        api::RegistryIndex index = core::load_registry_index(dirs.plugins);
        // A failed import is noted and the loop goes on, so one bad package does not end the
        // refresh.
        for (const core::PluginImportResult& result : core::refresh_plugin_imports(dirs, index, *context.broadcaster)) {
            if (result.success || !result.error) continue;
            VLOG_WARN(kHandlerServicesTarget, "plugin import during refresh failed", {{"id", result.id}, {"err", *result.error}});
            failed.push_back(result.id + ": " + *result.error);
        }
    }

    // Every extension is stopped, not just the replaced ones, before the registries are rebuilt;
    // both outcomes below start the enabled ones again.
    if (context.extensions) stop_all_extensions_after_change(*context.extensions);
    if (auto rebuilt = reload_plugin_registries(context); !rebuilt) {
        VLOG_WARN(kHandlerServicesTarget, "plugin refresh failed", {{"err", rebuilt.error()}});
        // The plugin set is left as it was before the refresh: the replaced plugins get their
        // states back and the extensions run again.
        persist_restored_states(*context.manager, previous, "refresh");
        // A default-constructed value means success, so a context without extensions adds nothing
        // to the error text.
        std::expected<void, std::string> restarted;
        if (context.extensions) restarted = extension::start_enabled_extensions(*context.extensions);
        // Needed on the failure path too, since suspending may already have removed controllers
        // and their devices.
        notify_plugins_changed(context);
        return std::unexpected(with_start_failures("Plugin refresh failed: " + rebuilt.error(), restarted));
    }

    std::vector<PluginStateEntry> states;
    std::set<std::string, std::less<>> seen;
    for (const core::ScannedPlugin& plugin : staged) {
        const auto kind = parse_plugin_kind(plugin.manifest.type);
        if (!kind || !seen.insert(plugin.manifest.id).second) continue;
        const auto before = std::find_if(previous.begin(), previous.end(),
                                         [&](const PluginStateEntry& e) { return e.id == plugin.manifest.id; });
        // A replaced plugin gets back the state it had, and one not known before starts enabled.
        // If "a" was off and "b" is new, the result is "a" off and "b" on.
        states.push_back({plugin.manifest.id, before == previous.end() || before->enabled, *kind});
    }
    if (auto saved = save_plugin_enabled_states(*context.manager, states); !saved)
        VLOG_WARN(kHandlerServicesTarget, "failed to persist plugin enabled state during refresh", {{"err", saved.error()}});

    // An extension whose thread did not start is listed like a plugin that failed to import.
    if (context.extensions)
        if (auto started = extension::start_enabled_extensions(*context.extensions); !started)
            failed.push_back(started.error());
    notify_plugins_changed(context);

    if (failed.empty()) return nullptr;
    std::string text = "Plugin refresh completed with errors:";
    for (const std::string& line : failed) text += "\n" + line;
    return std::unexpected(std::move(text));
}

std::string parse_colors_param(std::string_view reader_error) { return "Invalid colors: " + std::string(reader_error); }

// Finds the plugin that a key belongs to and returns its localised name, or the fallback without
// translations. Controllers are tried before extensions.
api::LocalizedText resolve_plugin_scope(std::string_view key, std::string_view fallback) {
    const auto named = [](const core::PluginMeta& meta) {
        return plugin::effect::lookup_plugin_text(meta.name, meta.locales.get());
    };
    for (const auto& entry : core::controller_registry()->entries) {
        const std::string& id = entry.meta.id;
        // A controller matches by its bare id or by "controller." and the id; 11 is the length of
        // that prefix.
        if (key == id || (key.starts_with("controller.") && key.substr(11) == id)) return named(entry.meta);
    }
    constexpr std::string_view kExtension = "extension.";
    if (key.starts_with(kExtension)) {
        const std::string_view rest = key.substr(kExtension.size());
        for (const auto& entry : core::extension_registry()->entries) {
            const std::string& id = entry.meta.id;
            // The id must end at the end of the key or at a dot. With the id "abc",
            // "extension.abc" and "extension.abc.page" match, but "extension.abcd" does not.
            if (rest.starts_with(id) && (rest.size() == id.size() || rest[id.size()] == '.')) return named(entry.meta);
        }
    }
    return api::LocalizedText{std::string(fallback), {}};
}

std::expected<void, std::string> open_in_explorer(const std::filesystem::path& path) {
    // An absolute path begins with "/", so no folder name can read as an option of the program.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // When the absolute form cannot be had, "./" in front of a relative path serves the same
    // purpose: "-x" becomes "./-x".
    if (ec) absolute = std::filesystem::path(".") / path;
    platform::SpawnRequest request;
    request.program = "xdg-open";
    request.args = {absolute.string()};
    request.search_path = true;
    // Success means only that the program was started; what it does with the folder afterwards is
    // not reported.
    if (auto started = platform::spawn_detached(request); !started)
        return std::unexpected("Failed to open directory: " + started.error());
    return {};
}

}  // namespace velkora::server
