// The plugin listing methods of the UI API: the loaded plugins with their state and origin, and
// the plugin and data folders. They answer at any time, also while the plugins are still being
// loaded (each list then shows what its registry holds so far).

#include <set>
#include <system_error>

#include "api/params.hpp"
#include "api/plugin_dto.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/core/registry_index.hpp"
#include "plugin/core/scan.hpp"
#include "plugin/effect/catalogue.hpp"
#include "server/handler_services.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"

namespace velkora::server {

using api::optional_string_param;
using api::require_string_param;
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace core = plugin::core;

// What one `get_plugins` call reads once for all its items.
struct ListingContext {
    fs::path config_dir;
    // Consulted only for plugins that are not built in, to fill `registry_source`.
    api::RegistryIndex index;
    std::set<std::string> in_dev_drop_folder;
};

// The plugin's data folder when something exists at its path; it is never created here.
std::optional<std::string> existing_plugin_data_dir(const fs::path& config_dir, std::string_view plugin_id) {
    const fs::path dir = core::plugin_data_dir(config_dir, plugin_id);
    std::error_code ec;
    // A link is not followed, so one whose target is gone still counts as existing. The overload
    // with an error code keeps a failed lookup from throwing, which would otherwise cost the whole
    // listing for one plugin.
    if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
    return dir.string();
}

// The fields every kind shares. The reply writer shows path bytes that are not UTF-8 as U+FFFD.
template <class Dto>
Dto plugin_item(const core::PluginMeta& meta, PluginKind kind, const ListingContext& listing) {
    // Works for each of the three DTO types because they share these member names; the callers add
    // what is particular to their kind.
    Dto dto;
    dto.id = meta.id;
    // Name and description go through the plugin's own locale list, as the effect's category and
    // parameters do later, so one item takes its texts from one source.
    dto.name = plugin::effect::lookup_plugin_text(meta.name, meta.locales.get());
    if (meta.description) dto.description = plugin::effect::lookup_plugin_text(*meta.description, meta.locales.get());
    // Read from the store of this kind at the time of the call, not from the registry entry, so a
    // switch made since the plugins were loaded shows at once.
    dto.enabled = plugin_enabled_states(kind).is_plugin_enabled(meta.id);
    dto.permissions = meta.permissions;
    dto.meta = api::PluginMetaDto{meta.version, meta.publisher, meta.repository, meta.license};
    dto.plugin_dir = meta.dir.string();
    dto.data_dir = existing_plugin_data_dir(listing.config_dir, meta.id);
    dto.built_in = meta.built_in;
    // For a built-in plugin the source keeps its default even if the index has an entry with the
    // same id.
    if (!meta.built_in) {
        // A plugin folder that the index does not list counts as placed by hand.
        if (const auto it = listing.index.plugins.find(meta.id); it != listing.index.plugins.end())
            dto.registry_source = it->second.source;
    }
    // Set for built-in plugins too, since it depends on the id alone.
    dto.in_dev_drop_folder = listing.in_dev_drop_folder.contains(meta.id);
    return dto;
}

// Adds the group, icon and parameters to the shared fields. An effect without a category leaves
// the group at its default, and the parameters keep the order of the entry. `entry.params` is
// dereferenced unchecked, so a registered effect must have a parameter list, even an empty one.
api::EffectPluginDto to_effect_plugin_dto(const core::EffectPluginEntry& entry, const ListingContext& listing) {
    auto dto = plugin_item<api::EffectPluginDto>(entry.meta, PluginKind::effect, listing);
    const core::LocaleList* locales = entry.meta.locales.get();
    if (entry.category) dto.group = plugin::effect::lookup_plugin_text(*entry.category, locales);
    dto.icon = entry.icon;
    for (const auto& param : *entry.params) dto.params.push_back(plugin::effect::effect_param_dto(param, locales));
    return dto;
}

// A controller has nothing beyond the shared fields.
api::ControllerPluginDto to_controller_plugin_dto(const core::ControllerPluginEntry& entry,
                                                  const ListingContext& listing) {
    return plugin_item<api::ControllerPluginDto>(entry.meta, PluginKind::controller, listing);
}

api::ExtensionPluginDto to_extension_plugin_dto(const core::ExtensionPluginEntry& entry, const ListingContext& listing) {
    auto dto = plugin_item<api::ExtensionPluginDto>(entry.meta, PluginKind::extension, listing);
    dto.page = entry.page;
    return dto;
}

MethodResult get_plugins(ServerContext& context, const json&) {
    const fs::path& config_dir = context.manager->config_dir();
    // The index and the folder ids are read before the loops, so the items of all three lists are
    // judged against the same state and no file is read again for them per plugin.
    const ListingContext listing{config_dir, core::load_registry_index_from_base(config_dir),
                                 core::plugin_ids_in_folder(core::plugin_base_dirs(config_dir))};
    api::PluginListDto list;
    for (const auto& entry : core::effect_registry()->entries) list.effects.push_back(to_effect_plugin_dto(entry, listing));
    for (const auto& entry : core::controller_registry()->entries)
        list.controllers.push_back(to_controller_plugin_dto(entry, listing));
    for (const auto& entry : core::extension_registry()->entries)
        list.extensions.push_back(to_extension_plugin_dto(entry, listing));
    return api::plugin_list_to_value(list);
}

// Only builds the path: the folder may not exist until something such as open_plugin_dir creates
// it.
MethodResult get_plugin_dir(ServerContext& context, const json&) {
    return (context.manager->config_dir() / "plugins").string();
}

// Shared end of both open methods. A folder that already exists is no error, so repeated calls
// just open it again. `create_failure` is put directly before the system's message and must
// therefore bring its own separator, as "Failed to create data dir: " does; an error from opening
// is passed on unchanged. Success answers JSON null.
MethodResult create_and_open(const fs::path& dir, std::string_view create_failure) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(std::string(create_failure) + ec.message());
    if (auto opened = open_in_explorer(dir); !opened) return std::unexpected(opened.error());
    return nullptr;
}

MethodResult open_plugin_dir(ServerContext& context, const json& params) {
    const fs::path& config_dir = context.manager->config_dir();
    // Stays the target when no id is given, so the call then opens the folder that holds the
    // plugins.
    fs::path dir = config_dir / "plugins";
    if (const auto id = optional_string_param(params, "pluginId")) {
        const auto registered = find_registered_plugin(*id);
        // A registered plugin opens where it was loaded from, which need not be the install path.
        // For an id that is not registered the install path is used, and create_and_open makes
        // that folder if it is absent.
        dir = registered ? registered->meta.dir : core::plugin_install_dir(config_dir, *id);
    }
    return create_and_open(dir, "Failed to create plugin dir: ");
}

// Here the id is required, as there is no common folder to fall back to. Opening creates the data
// folder, so a later get_plugins reports a `data_dir` for that plugin where it reported none
// before.
MethodResult open_plugin_data_dir(ServerContext& context, const json& params) {
    auto id = require_string_param(params, "pluginId");
    if (!id) return std::unexpected(id.error());
    return create_and_open(core::plugin_data_dir(context.manager->config_dir(), *id), "Failed to create data dir: ");
}

// The handlers are registered bare, without the initialisation gate and the change lock that
// methods altering plugins are wrapped in; this is what lets them answer while plugins load. A
// method added here that changes plugin folders or states would need that wrapping.
const MethodRegistration plugin_list_methods(MethodSet::plugin, {
    {"get_plugins", get_plugins},
    {"get_plugin_dir", get_plugin_dir},
    {"open_plugin_dir", open_plugin_dir},
    {"open_plugin_data_dir", open_plugin_data_dir},
});

}  // namespace
}  // namespace velkora::server
