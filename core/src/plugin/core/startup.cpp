/*
 * Brings the plugin system up in a fixed order: prepare the folders and import staged plugins,
 * work out the scan roots, rebuild the registries, then load the three enabled maps. Bundled-only
 * mode skips the whole folder and import stage. Failed imports and unreadable enabled maps are
 * logged and passed over, whereas a failed rebuild returns at once, before any enabled state is
 * touched.
 */
#include "plugin/core/startup.hpp"

#include "logging/log.hpp"
#include "manager/config_store.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/import.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/core/registry_index.hpp"

namespace velkora::plugin::core {
namespace {

constexpr std::string_view kStartupTarget = "VelkoraCore";

// g++ 12 at -O1 reports the string member of a log field holding a number as possibly
// uninitialised when the record is built inline here; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] void log_scan_sources(std::uint64_t count) {
    VLOG_DEBUG(kStartupTarget, "resolved plugin scan sources", {{"source_count", count}});
}
#pragma GCC diagnostic pop

}  // namespace

// Forwards to the overload below with the folder that builtin_plugins_dir reports.
std::expected<void, std::string> bootstrap_plugins(const std::filesystem::path& config_dir, PluginSourceMode mode,
                                                   api::SharedStartupStatus& status, api::EventSink& sink) {
    return bootstrap_plugins(config_dir, mode, status, sink, builtin_plugins_dir());
}

std::expected<void, std::string> bootstrap_plugins(const std::filesystem::path& config_dir, PluginSourceMode mode,
                                                   api::SharedStartupStatus& status, api::EventSink& sink,
                                                   const std::optional<std::filesystem::path>& builtin_dir) {
    const logging::Span span("plugins.initialize",
                             {{"config_dir", config_dir}, {"plugin_load_mode", plugin_source_mode_name(mode)}});
    const PluginDirs dirs = plugin_base_dirs(config_dir);
    if (mode == PluginSourceMode::BundledOnly) {
        VLOG_INFO(kStartupTarget, "bundled-only plugin mode enabled");
    } else {
        // The lock object lives to the end of this block, so folder clean-up, relocation, index
        // loading and imports all happen under it. It is gone before the registries are rebuilt.
        const auto index_lock = lock_registry_index();
        ensure_plugin_dirs(dirs);
        remove_stale_plugin_staging(dirs);
        relocate_non_hashed_plugins(dirs);
        // Read after relocation and under the lock, then passed on to the import, which works with
        // this copy in memory.
        api::RegistryIndex index = load_registry_index(dirs.plugins);
        for (const PluginImportResult& result : import_staged_plugins(dirs, index, status, sink)) {
            if (result.success)
                VLOG_INFO(kStartupTarget, "imported plugin on startup", {{"id", result.id}});
            else
                VLOG_WARN(kStartupTarget, "failed to import plugin on startup", {{"id", result.id}, {"err", result.error}});
        }
    }

    const std::vector<PluginRoot> roots = plugin_roots(config_dir, mode, builtin_dir);
    log_scan_sources(roots.size());
    // Having no roots is not an error: the rebuild is skipped, the registries stay as they are and
    // start-up continues.
    if (!roots.empty()) {
        if (auto built = rebuild_plugin_registries(roots); !built)
            return std::unexpected("Plugin init failed: " + built.error());
    }

    // The three maps load independently. When one fails, its replace call is skipped, so the
    // states already in memory stay in force and the next map is still tried.
    if (auto map = manager::load_controller_enabled_map(config_dir))
        replace_controller_enabled_states(std::move(*map));
    else
        VLOG_WARN(kStartupTarget, "failed to load controller plugin enabled map", {{"err", map.error()}});
    if (auto map = manager::load_extension_enabled_map(config_dir))
        replace_extension_enabled_states(std::move(*map));
    else
        VLOG_WARN(kStartupTarget, "failed to load extension plugin enabled map", {{"err", map.error()}});
    if (auto map = manager::load_effect_enabled_map(config_dir))
        replace_effect_enabled_states(std::move(*map));
    else
        VLOG_WARN(kStartupTarget, "failed to load effect plugin enabled map", {{"err", map.error()}});
    return {};
}

}  // namespace velkora::plugin::core
