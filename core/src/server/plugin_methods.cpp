// The plugin management methods of the UI API: refreshing the staged plugins, importing and
// installing plugin packages, deleting and resetting installed plugins, switching plugins on and
// off, and messages to the pages of running extensions.
//
// Every method that changes plugin folders or enabled states waits for the plugin initialisation
// first and then runs alone (`lock_plugin_changes`). Plugins whose files change are suspended
// before (stored as disabled, their devices removed, their extensions stopped) and, where the
// method keeps them, given their previous state back afterwards.

#include <algorithm>

#include "api/params.hpp"
#include "json/record.hpp"
#include "logging/log.hpp"
#include "manager/discovery.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/file_tree.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/core/registry_index.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "plugin/import_package.hpp"
#include "server/handler_services.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"
#include "util/base64.hpp"

namespace velkora::server {

using api::find_param;
using api::flag_param;
using api::require_string_param;
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace core = plugin::core;
namespace extension = plugin::extension;

constexpr std::string_view kPluginMethodsTarget = "core_lib::server::handler";

// A method that changes the plugin set: refused during the plugin initialisation, before any
// parameter is read, and run alone.
MethodHandler changing_plugins(MethodResult (*method)(ServerContext&, const json&)) {
    return [method](ServerContext& context, const json& params) -> MethodResult {
        if (auto gate = plugin_init_gate(context); !gate) return std::unexpected(gate.error());
        const auto changes = lock_plugin_changes();
        return method(context, params);
    };
}

// `pluginIds`: absent is an empty list; anything but an array of texts is refused.
std::expected<std::vector<std::string>, std::string> plugin_ids_param(const json& params) {
    const json* value = find_param(params, "pluginIds");
    if (value == nullptr) return std::vector<std::string>{};
    auto ids = ::velkora::json::read_value<std::vector<std::string>>(*value);
    if (!ids) return std::unexpected("Invalid pluginIds: " + ids.error());
    return ids;
}

void warn_on_error(const std::expected<void, std::string>& result, std::string_view message) {
    if (!result) VLOG_WARN(kPluginMethodsTarget, message, {{"err", result.error()}});
}

// The previous state of the id in a recorded list; none when the list does not hold it.
std::optional<bool> previous_state(const std::vector<PluginStateEntry>& previous, std::string_view id) {
    const auto it = std::find_if(previous.begin(), previous.end(), [&](const auto& e) { return e.id == id; });
    if (it == previous.end()) return std::nullopt;
    return it->enabled;
}

// ---- refresh and package imports ----------------------------------------------------------------

MethodResult refresh(ServerContext& context, const json&) { return refresh_plugins(context); }

MethodResult import_plugin_package(ServerContext&, const json& params) {
    auto file_name = require_string_param(params, "fileName");
    if (!file_name) return std::unexpected(file_name.error());
    // Read in place: the package can be tens of megabytes.
    const json* data = find_param(params, "data");
    if (data == nullptr || !data->is_string()) return std::unexpected(std::string("Missing param: data"));
    auto bytes = util::base64_decode_strict(data->get_ref<const std::string&>());
    if (!bytes) return std::unexpected("Invalid base64 data: " + bytes.error());

    auto session = plugin::create_import_session(*file_name, *bytes);
    if (!session) return std::unexpected(session.error());
    json candidates = json::array();
    for (const auto& candidate : session->candidates) candidates.push_back(plugin::package_candidate_json(candidate));
    return json{{"plugins", std::move(candidates)}, {"sessionId", session->session_id}, {"sourceName", session->source_name}};
}

MethodResult cancel_plugin_import(ServerContext&, const json& params) {
    auto session_id = require_string_param(params, "sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    plugin::cancel_import_session(*session_id);
    return nullptr;
}

MethodResult install_plugins(ServerContext& context, const json& params) {
    auto session_id = require_string_param(params, "sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    auto ids = plugin_ids_param(params);
    if (!ids) return std::unexpected(ids.error());
    auto selected = plugin::select_import_session_plugins(*session_id, *ids);
    if (!selected) return std::unexpected(selected.error());

    const fs::path& config_dir = context.manager->config_dir();
    std::vector<std::pair<std::string, PluginKind>> kinds;
    PluginChangeList replaced;
    for (const auto& candidate : *selected) {
        const auto kind = parse_plugin_kind(candidate.plugin_type);
        if (!kind)
            return std::unexpected("Unsupported plugin type '" + candidate.plugin_type + "' for '" + candidate.id + "'");
        kinds.emplace_back(candidate.id, *kind);
        if (find_plugin_entry(candidate.id, config_dir)) replaced.emplace_back(candidate.id, *kind);
    }
    auto previous = suspend_plugins_for_change(context, replaced);
    if (!previous) return std::unexpected(previous.error());

    auto installed = plugin::install_import_session(*session_id, *ids, config_dir);
    if (!installed) {
        std::expected<void, std::string> restored;
        if (!previous->empty()) {
            restored = restore_plugin_enabled_states(context, *previous, "install");
            notify_plugins_changed(context);
        }
        return std::unexpected(with_start_failures(installed.error(), restored));
    }

    warn_on_error(reload_plugin_registries(context), "plugin reload after install failed");
    std::vector<PluginStateEntry> states;
    for (const auto& [id, kind] : kinds) states.push_back({id, previous_state(*previous, id).value_or(true), kind});
    warn_on_error(save_plugin_enabled_states(*context.manager, states),
                  "failed to persist plugin enabled state after install");
    // The plugins are installed either way; an extension whose thread did not start is the answer.
    const auto started = start_installed_extensions(context.extensions.get(), states);
    notify_plugins_changed(context);
    if (!started) return std::unexpected(started.error());
    return *installed;
}

// ---- delete and reset ---------------------------------------------------------------------------

// What tells a delete from a reset once the plugin's folders go.
struct FolderRemoval {
    std::string_view param;            // the data flag
    std::string_view dir_action;       // removal of the install folder
    std::string_view data_action;      // removal of the data folder
    std::string_view restore_action;   // for the log of a failed restore
    std::string_view registry_warning;
    std::string_view reload_warning;
    bool restore_after = false;        // the plugin that now has the id takes the recorded state
};

constexpr FolderRemoval kDelete{"deleteData",
                                "delete plugin directory",
                                "delete plugin data directory",
                                "delete",
                                "failed to save registry after delete",
                                "plugin reload after delete failed",
                                false};
constexpr FolderRemoval kReset{"resetData",
                               "remove plugin override",
                               "remove plugin data directory",
                               "reset",
                               "failed to save registry after reset",
                               "plugin reload after reset failed",
                               true};

MethodResult remove_plugin_folders(ServerContext& context, const std::string& id, bool remove_data,
                                   const FolderRemoval& how) {
    const fs::path& config_dir = context.manager->config_dir();
    PluginChangeList change;
    if (const auto kind = find_plugin_entry(id, config_dir)) change.emplace_back(id, *kind);
    auto previous = suspend_plugins_for_change(context, change);
    if (!previous) return std::unexpected(previous.error());

    auto removed = core::remove_dir_with_diagnostics(core::plugin_install_dir(config_dir, id), how.dir_action);
    if (removed && remove_data)
        removed = core::remove_dir_with_diagnostics(core::plugin_data_dir(config_dir, id), how.data_action);
    if (!removed) {
        std::expected<void, std::string> restored;
        if (!previous->empty()) {
            restored = restore_plugin_enabled_states(context, *previous, how.restore_action);
            notify_plugins_changed(context);
        }
        return std::unexpected(with_start_failures(removed.error(), restored));
    }

    {
        const auto index_lock = core::lock_registry_index();
        api::RegistryIndex index = core::load_registry_index_from_base(config_dir);
        core::remove_registry_entry(index, id);
        warn_on_error(core::save_registry_index_to_base(config_dir, index), how.registry_warning);
    }
    warn_on_error(reload_plugin_registries(context), how.reload_warning);
    std::expected<void, std::string> restored;
    if (how.restore_after && !previous->empty())
        restored = restore_plugin_enabled_states(context, *previous, how.restore_action);
    notify_plugins_changed(context);
    if (!restored) return std::unexpected(restored.error());
    return nullptr;
}

MethodResult delete_plugin(ServerContext& context, const json& params) {
    auto id = require_string_param(params, "pluginId");
    if (!id) return std::unexpected(id.error());
    const bool remove_data = flag_param(params, kDelete.param);
    if (const auto registered = find_registered_plugin(*id); registered && registered->meta.built_in)
        return std::unexpected("Cannot delete built-in plugin '" + *id + "'. Use reset_plugin instead.");
    return remove_plugin_folders(context, *id, remove_data, kDelete);
}

MethodResult reset_plugin(ServerContext& context, const json& params) {
    auto id = require_string_param(params, "pluginId");
    if (!id) return std::unexpected(id.error());
    return remove_plugin_folders(context, *id, flag_param(params, kReset.param), kReset);
}

// ---- enabled states -----------------------------------------------------------------------------

struct EnabledChange {
    std::vector<std::string> ids;
    bool enabled = true;
    std::vector<std::string> turned_off;  // listed ids that were enabled before (none stored: enabled)
    std::vector<std::string> turned_on;   // listed ids stored as disabled before
};

// Reads `pluginIds` and `enabled`, and what the change does to the kind's store as it is now.
std::expected<EnabledChange, std::string> read_enabled_change(const json& params, PluginKind kind) {
    auto ids = plugin_ids_param(params);
    if (!ids) return std::unexpected(ids.error());
    EnabledChange change{std::move(*ids), flag_param(params, "enabled", true), {}, {}};
    const core::EnabledMap before = plugin_enabled_states(kind).enabled_states_snapshot();
    for (const std::string& id : change.ids) {
        const auto it = before.find(id);
        if (!change.enabled && (it == before.end() || it->second)) change.turned_off.push_back(id);
        if (change.enabled && it != before.end() && !it->second) change.turned_on.push_back(id);
    }
    return change;
}

// Sets the listed ids in the kind's store and writes it to plugins.json (a failed write is
// logged; the new states are in force all the same).
std::expected<EnabledChange, std::string> apply_enabled_change(ServerContext& context, const json& params,
                                                               PluginKind kind, std::string_view save_warning) {
    auto change = read_enabled_change(params, kind);
    if (!change) return change;
    plugin_enabled_states(kind).set_plugins_enabled(change->ids, change->enabled);
    warn_on_error(save_enabled_store(context.manager->config_dir(), kind), save_warning);
    return change;
}

MethodResult set_effect_plugins_enabled(ServerContext& context, const json& params) {
    // Running effects stay as they are; new effect instances see the new states.
    auto change = apply_enabled_change(context, params, PluginKind::effect, "failed to save effect plugin enabled state");
    if (!change) return std::unexpected(change.error());
    (void)context.broadcaster->emit("plugins-changed", nullptr);
    return nullptr;
}

MethodResult set_extension_plugins_enabled(ServerContext& context, const json& params) {
    auto change =
        apply_enabled_change(context, params, PluginKind::extension, "failed to save extension plugin enabled state");
    if (!change) return std::unexpected(change.error());
    // Every listed extension is started; one whose thread did not start stays enabled and off
    // until its next start, and the answer names it once the change has been announced.
    extension::ExtensionStartFailures failures;
    if (context.extensions) {
        for (const std::string& id : change->turned_off) stop_extension_after_change(*context.extensions, id);
        for (const std::string& id : change->turned_on)
            failures.add(id, extension::start_extension(*context.extensions, id));
    }
    (void)context.broadcaster->emit("plugins-changed", nullptr);
    if (!change->turned_off.empty()) manager::emit_devices_changed(*context.manager, *context.broadcaster);
    if (auto started = failures.result(); !started) return std::unexpected(started.error());
    return nullptr;
}

MethodResult set_controller_plugins_enabled(ServerContext& context, const json& params) {
    auto change =
        apply_enabled_change(context, params, PluginKind::controller, "failed to save controller plugin enabled state");
    if (!change) return std::unexpected(change.error());
    if (!change->turned_off.empty())
        (void)remove_plugin_controllers(context, change->turned_off);
    else if (!change->turned_on.empty())
        manager::reconcile_inventory(*context.manager, manager::ReconcileReason::hotplug, context.broadcaster);
    return nullptr;
}

// ---- extension pages ----------------------------------------------------------------------------

MethodResult ext_page_send(ServerContext& context, const json& params) {
    auto id = require_string_param(params, "extId");
    if (!id) return std::unexpected(id.error());
    const json* data = find_param(params, "data");
    // Delivered without waiting, or dropped when no such extension runs or its queue is full.
    if (context.extensions) extension::send_page_message(*context.extensions, *id, data != nullptr ? *data : json());
    return nullptr;
}

const MethodRegistration plugin_methods(MethodSet::plugin, {
    {"refresh_plugins", refresh},  // the service waits for the initialisation and takes the lock
    {"import_plugin_package", import_plugin_package},
    {"cancel_plugin_import", cancel_plugin_import},
    {"install_plugins", changing_plugins(install_plugins)},
    {"delete_plugin", changing_plugins(delete_plugin)},
    {"reset_plugin", changing_plugins(reset_plugin)},
    {"set_controller_plugins_enabled", changing_plugins(set_controller_plugins_enabled)},
    {"set_effect_plugins_enabled", changing_plugins(set_effect_plugins_enabled)},
    {"set_extension_plugins_enabled", changing_plugins(set_extension_plugins_enabled)},
    {"ext_page_send", ext_page_send},
});

}  // namespace
}  // namespace velkora::server
