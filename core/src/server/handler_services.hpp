#pragma once
// Services that several UI API methods share: the start-up status as the methods read it and the
// plugin-initialisation gate; the enabled states of lists of plugins (saved, suspended before
// plugin files change, restored afterwards) and the extensions such a list starts or stops; the
// plugin refresh; what is announced after plugin folders changed; the kind and the display name
// of an installed plugin; the text of a bad colour list; and opening a folder in the desktop's
// file manager.
//
// The methods that change plugin folders or enabled states (refresh, install, delete, reset and
// the three enable methods) run one at a time: each holds `lock_plugin_changes()` for its whole
// run, so copies and removals of two interfaces never interleave and no write of registry.json or
// plugins.json loses another's update. The lock is taken before `lock_registry_index()`. The
// extensions that such a method stops are told to stop at once, but their threads are waited for
// only once the lock has been let go (`stop_extension_after_change`): no other change, and no
// other interface, waits for a stopping extension.
//
// Log target: core_lib::server::handler.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/localized_text.hpp"
#include "api/shared_startup_status.hpp"
#include "api/startup_status.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::manager {
struct DeviceManager;
}
namespace velkora::plugin::core {
class PluginEnabledStates;
}
namespace velkora::plugin::extension {
class ExtensionRuntime;
}

namespace velkora::server {

struct ServerContext;

// A copy of the three phases, taken under the status lock.
api::StartupStatus startup_status_snapshot(const api::SharedStartupStatus& status);

inline constexpr std::string_view kPluginInitInProgress =
    "Plugin initialization is still in progress. Please wait a moment and try again.";

// Refuses with `kPluginInitInProgress` while the plugins phase is pending or running.
std::expected<void, std::string> plugin_init_gate(const ServerContext& context);

// The one lock of the methods that change the plugin set (see above). Letting it go (`unlock`, or
// its end) waits for the extension stops asked for under it, after the lock is free.
class PluginChangeLock {
public:
    PluginChangeLock();
    ~PluginChangeLock();
    PluginChangeLock(const PluginChangeLock&) = delete;
    PluginChangeLock& operator=(const PluginChangeLock&) = delete;
    void unlock();

private:
    std::unique_lock<std::mutex> lock_;
};
[[nodiscard]] PluginChangeLock lock_plugin_changes();

// Tells the extension (every running one) to stop; under the plugin-change lock its thread is
// waited for when the lock is let go, without the lock at once.
void stop_extension_after_change(plugin::extension::ExtensionRuntime& extensions, std::string_view id);
void stop_all_extensions_after_change(plugin::extension::ExtensionRuntime& extensions);

// ---- plugin kinds and enabled states -----------------------------------------------------------

enum class PluginKind { effect, controller, extension };

// "effect", "controller" or "extension" exactly; any other type text is no kind.
std::optional<PluginKind> parse_plugin_kind(std::string_view type);

struct PluginStateEntry {
    std::string id;
    bool enabled = true;
    PluginKind kind = PluginKind::effect;
    bool operator==(const PluginStateEntry&) const = default;
};

using PluginChangeList = std::vector<std::pair<std::string, PluginKind>>;

// The process-wide enabled-state store of a kind.
plugin::core::PluginEnabledStates& plugin_enabled_states(PluginKind kind);

// Writes the kind's store as it is now into plugins.json of the configuration directory.
std::expected<void, std::string> save_enabled_store(const std::filesystem::path& config_dir, PluginKind kind);

// Sets each entry in its kind's store (a later entry of an id wins) and writes every kind that got
// an entry to plugins.json, in the order controller, effect, extension. A failed write stops
// there: "Failed to save <kind> plugin enabled state: <cause>"; the kinds after it stay as they
// were in memory and on disk.
std::expected<void, std::string> save_plugin_enabled_states(manager::DeviceManager& manager,
                                                            const std::vector<PluginStateEntry>& entries);

// Before plugin files are replaced or removed: records each plugin's state (once per id), stores
// it as disabled, removes the devices of the controller plugins ("devices-changed" when any
// device lost a controller), stops the extensions and, when an effect plugin is among them,
// restarts the device runners. Answers the recorded states; a failed save is the error, and then
// nothing else has been done.
std::expected<std::vector<PluginStateEntry>, std::string> suspend_plugins_for_change(ServerContext& context,
                                                                                   const PluginChangeList& plugins);

// After the files changed: stores the states (a failed save is logged with `action`) and starts
// or stops the extensions among them as their state says. The error lists the extensions whose
// thread did not start (see `start_installed_extensions`).
std::expected<void, std::string> restore_plugin_enabled_states(ServerContext& context,
                                                               const std::vector<PluginStateEntry>& entries,
                                                               std::string_view action);

// Starts each enabled extension of the list and stops each disabled one; the other kinds are
// passed over. Nothing without a runtime. Every entry is handled; the error has a line
// "<id>: <error>" for each extension whose thread did not start.
std::expected<void, std::string> start_installed_extensions(plugin::extension::ExtensionRuntime* extensions,
                                                            const std::vector<PluginStateEntry>& entries);

// The error text of a method that failed with `error` and then could not start some extensions
// again: `error`, a line feed and `starts`' lines; `error` alone when every start succeeded.
std::string with_start_failures(std::string error, const std::expected<void, std::string>& starts);

// Removes every controller candidate that one of the controller plugins created, reports each
// device that lost one as disconnected, and publishes "devices-changed" once when any did.
// Answers the ports of those devices, ascending.
std::vector<std::string> remove_plugin_controllers(ServerContext& context, const std::vector<std::string>& plugin_ids);

// ---- the plugin set ----------------------------------------------------------------------------

// The first loaded plugin of the id, looked up in the effect, controller and extension registries
// in this order.
struct RegisteredPlugin {
    PluginKind kind;
    plugin::core::PluginMeta meta;
};
std::optional<RegisteredPlugin> find_registered_plugin(std::string_view plugin_id);

// The kind of an installed plugin: `find_registered_plugin`, else the type of its registry.json
// entry in the configuration directory.
std::optional<PluginKind> find_plugin_entry(std::string_view plugin_id, const std::filesystem::path& config_dir);

// How the plugin methods rebuild the three registries after plugin folders changed.
using PluginRegistryReload = std::function<std::expected<void, std::string>(const std::filesystem::path& config_dir)>;

// From the user plugin folder of the configuration directory and the built-in folder beside the
// program, whatever source mode the core started with.
PluginRegistryReload default_plugin_registry_reload();

// The context's reload (the default one when it has none).
std::expected<void, std::string> reload_plugin_registries(const ServerContext& context);

// After plugin folders changed: probes the devices again against the current controller plugins,
// restarts every device runner and publishes "plugins-changed".
void notify_plugins_changed(ServerContext& context);

// Imports the plugins staged in the import folders and reloads the plugin set (the method
// `refresh_plugins`). Answers null, or "Plugin refresh completed with errors:" with one line per
// plugin that failed to import and one "<id>: <error>" per extension whose thread did not start
// again, or the gate's or a failed step's error. A refresh whose registry rebuild fails gives the
// replaced plugins their previous states back and starts the enabled extensions again before it
// answers "Plugin refresh failed: <cause>" (followed by the extensions that did not start).
std::expected<nlohmann::json, std::string> refresh_plugins(ServerContext& context);

// ---- small shared texts ------------------------------------------------------------------------

// "Invalid colors: " and the reader's message.
std::string parse_colors_param(std::string_view reader_error);

// The display name of the plugin a scope key names: "controller.<id>" or "<id>" of a controller
// plugin, or "extension.<id>" (alone or followed by "." and more) of an extension, localised with
// that plugin's locales; else `fallback` without translations.
api::LocalizedText resolve_plugin_scope(std::string_view key, std::string_view fallback);

// Starts the file manager (`xdg-open`, found in PATH) on the folder with the absolute path as its
// one argument, through an argument vector and without waiting for it or reading its exit
// status. Only a program that cannot be started is an error: "Failed to open directory: " and the
// system's text. A folder that does not exist is handed on all the same.
std::expected<void, std::string> open_in_explorer(const std::filesystem::path& path);

}  // namespace velkora::server
