/*
 * Turns plugin folders dropped by a user or developer into installed plugins, each under a folder
 * named by the hash of its id. A run first counts what lies in both drop folders, then takes each
 * plugin through a staged copy, a swap into `plugins`, a merge of its data and an index entry. One
 * progress record and one registry index are shared across both drop folders, and the index is
 * saved once at the end. A plugin that fails to install becomes a result of its own and does not
 * stop the others. Moving folders out of `plugins` has to come before an import if that import is
 * to pick them up.
 */
#include "plugin/core/import.hpp"

#include <system_error>

#include <fmt/format.h>

#include "api/event_sink.hpp"
#include "api/shared_startup_status.hpp"
#include "logging/log.hpp"
#include "platform/private_dir.hpp"
#include "plugin/core/file_tree.hpp"
#include "plugin/core/registry_index.hpp"
#include "plugin/core/scan.hpp"

namespace velkora::plugin::core {
namespace {

constexpr std::string_view kImportTarget = "core_lib::plugin::core::import";

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Looks at the entry itself without following a link, so a dangling link still counts as existing.
// `is_dir`, by contrast, follows links.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Used on failure paths, where the error already in hand is the one to return, so an error of the
// cleanup is dropped.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

// The folders are created independently: one that fails is logged and the rest are still tried.
// Folders that already exist are no error.
void ensure_plugin_dirs(const PluginDirs& dirs) {
    for (const fs::path* dir : {&dirs.import_plugin, &dirs.import_plugin_dev, &dirs.plugins, &dirs.data}) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) VLOG_WARN(kImportTarget, "failed to create plugin import directory", {{"dir", *dir}, {"err", ec.message()}});
    }
}

// Looks in `dir` itself and, called with level 0, up to three levels below it: for `a/b/c/d`, a
// manifest in `d` (level 3) is found, but one in a folder inside `d` is not. A folder that cannot
// be listed counts as having no manifest.
bool contains_plugin_manifest(const fs::path& dir, std::uint32_t level) {
    if (level > 3) return false;
    std::error_code ec;
    if (fs::exists(dir / "manifest.json", ec)) return true;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_dir(it->path()) && contains_plugin_manifest(it->path(), level + 1)) return true;
    return false;
}

void relocate_non_hashed_plugins(const PluginDirs& dirs) {
    std::error_code ec;
    fs::directory_iterator it(dirs.plugins, ec);
    std::vector<fs::path> entries;
    // The entries are collected before any is moved, because renaming folders out of a directory
    // while iterating over it leaves unspecified what the iterator still visits.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& src : entries) {
        const std::string name = src.filename().string();
        if (name == "registry.json" || name == "registry.json.tmp" || name == "registry.json.bak") continue;
        // A hashed name marks an install folder, which has to stay where it is.
        if (is_hashed_dir_name(name) || !is_dir(src)) continue;
        if (!contains_plugin_manifest(src, 0)) {
            VLOG_INFO(kImportTarget, "skipping non-plugin directory in plugins/", {{"dir", src}});
            continue;
        }
        const fs::path dest = dirs.import_plugin / src.filename();
        // An existing drop is never overwritten; the folder stays in `plugins` and is considered
        // again on the next call.
        if (path_exists(dest)) {
            VLOG_WARN(kImportTarget, "cannot relocate plugin; destination already exists in import/plugin/",
                      {{"src", src}, {"dest", dest}});
            continue;
        }
        std::error_code rename_ec;
        fs::rename(src, dest, rename_ec);
        if (rename_ec)
            VLOG_WARN(kImportTarget, "failed to relocate non-hashed plugin", {{"src", src}, {"err", rename_ec.message()}});
        else
            VLOG_INFO(kImportTarget, "relocated non-hashed plugin to import/plugin/", {{"src", src}, {"dest", dest}});
    }
}

// Uses the same scan and depth as `import_plugin_dir`, so that the progress total agrees with the
// number of plugins then imported. A missing folder counts as zero.
std::size_t count_staged_plugins(const fs::path& dir) {
    if (!is_dir(dir)) return 0;
    return scan_plugin_roots({dir}, 3).size();
}

// A sibling of `plugins`, so that a finished copy can normally be put in place by a rename, which
// does not work across file systems.
fs::path plugin_staging_dir(const PluginDirs& dirs) { return dirs.plugins.parent_path() / ".plugin-staging"; }

void remove_stale_plugin_staging(const PluginDirs& dirs) {
    const fs::path root = plugin_staging_dir(dirs);
    if (!path_exists(root)) return;
    // Counted before the removal and used only for the log message.
    std::uint64_t left = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++left;
    // Removes a link in place of the folder, not what it points to.
    fs::remove_all(root, ec);
    if (ec) {
        VLOG_WARN(kImportTarget, "failed to remove the staging folder of interrupted plugin installs",
                  {{"dir", root}, {"err", ec.message()}});
        return;
    }
    // An install that finishes leaves the staging root behind empty, so an empty one is removed
    // without a message.
    if (left > 0)
        VLOG_INFO(kImportTarget, "removed the staged copies of interrupted plugin installs", {{"dir", root}, {"count", left}});
}

std::expected<void, std::string> install_plugin_files(const PluginDirs& dirs, const fs::path& source_dir,
                                                      std::string_view plugin_id, std::string_view remove_action) {
    const fs::path install_dir = dirs.plugins / sha256_hex(plugin_id);
    const fs::path staging_root = plugin_staging_dir(dirs);
    std::error_code ec;
    for (const fs::path& dir : {dirs.plugins, staging_root}) {
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(fmt::format("Failed to copy plugin files: {} (path: {})", ec.message(), dir.string()));
    }
    // Each install gets a staging folder of its own, with the hashed id as the start of its name.
    auto staging = platform::make_private_dir(staging_root, sha256_hex(plugin_id) + "-");
    if (!staging) return std::unexpected("Failed to copy plugin files: " + staging.error());

    const IgnoreRules rules = load_ignore_rules(source_dir);
    // Until this copy has succeeded the install folder is not touched, so a failure here only
    // costs the staged copy.
    if (auto copied = copy_plugin_tree(source_dir, source_dir, *staging, rules, {"data"}); !copied) {
        remove_quietly(*staging);
        return std::unexpected("Failed to copy plugin files: " + copied.error());
    }
    // The staged copy gets the usual folder mode rather than the private one it was made with.
    fs::permissions(*staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
    // The old folder has to go first, since a directory cannot be renamed onto one that is not
    // empty. The check does not follow links, so a dangling link in that place is removed too.
    if (path_exists(install_dir)) {
        if (auto removed = remove_dir_with_diagnostics(install_dir, remove_action); !removed) {
            remove_quietly(*staging);
            return std::unexpected(removed.error());
        }
    }
    fs::rename(*staging, install_dir, ec);
    if (ec) {
        remove_quietly(*staging);
        return std::unexpected(
            fmt::format("Failed to copy plugin files: {} (path: {})", ec.message(), install_dir.string()));
    }
    return {};
}

// `progress` is carried on from the caller rather than reset, and `completed` grows by one per
// plugin, together with either `succeeded` or `failed`. Each plugin is reported twice: when it
// starts and when its outcome is known.
std::vector<PluginImportResult> import_plugin_dir(const PluginDirs& dirs, const fs::path& drop_dir,
                                                  api::PluginSource source, bool delete_source,
                                                  api::RegistryIndex& index, api::StartupProgress& progress,
                                                  const ImportProgressReporter& report) {
    std::vector<PluginImportResult> results;
    for (const ScannedPlugin& plugin : scan_plugin_roots({drop_dir}, 3)) {
        const std::string& id = plugin.manifest.id;
        progress.current_plugin_id = id;
        report(progress);
        const std::string hashed = sha256_hex(id);

        // On failure the loop moves on before the index or the source folder is touched, so the
        // drop remains for another attempt.
        auto installed = install_plugin_files(dirs, plugin.dir, id, "remove existing plugin directory before import");
        if (!installed) {
            ++progress.completed;
            ++progress.failed;
            progress.last_error = installed.error();
            report(progress);
            results.push_back(PluginImportResult{id, installed.error(), false});
            continue;
        }
        // Data goes to a folder outside the install folder, under the same hash, so replacing the
        // plugin's files on a later import leaves it alone.
        if (is_dir(plugin.dir / "data")) {
            if (auto merged = copy_dir_recursive(plugin.dir / "data", dirs.data / hashed); !merged)
                VLOG_WARN(kImportTarget, "failed to copy plugin data during import", {{"id", id}, {"err", merged.error()}});
        }
        insert_registry_entry(index, id,
                              api::RegistryEntry{hashed, plugin.manifest.type, plugin.manifest.version,
                                                 plugin.manifest.publisher, source, imported_at_now()});
        VLOG_INFO(kImportTarget, "imported plugin", {{"id", id}, {"hashed_dir", hashed}, {"source_dir", plugin.dir}});
        ++progress.completed;
        ++progress.succeeded;
        // `last_error` describes the latest finished plugin only; earlier failures remain in the
        // `failed` count and in the results.
        progress.last_error.reset();
        report(progress);
        results.push_back(PluginImportResult{id, std::nullopt, true});
        // The source is deleted last, after the install and the index entry. If that fails, the
        // import still counts as a success, and whatever the scan still finds there is imported
        // again next time.
        if (delete_source) {
            std::error_code ec;
            fs::remove_all(plugin.dir, ec);
            if (ec) VLOG_WARN(kImportTarget, "failed to delete imported plugin source", {{"dir", plugin.dir}, {"err", ec.message()}});
        }
    }
    return results;
}

std::vector<PluginImportResult> import_staged_plugins(const PluginDirs& dirs, api::RegistryIndex& index,
                                                      const ImportProgressReporter& report) {
    // The total is taken up front because importing from the first folder deletes its plugins.
    // With two plugins there and one in the developer folder it is 3, and the second pass
    // continues from `completed` 2.
    const std::size_t total = count_staged_plugins(dirs.import_plugin) + count_staged_plugins(dirs.import_plugin_dev);
    api::StartupProgress progress;
    progress.total = total;
    // With nothing to import no progress is reported at all, neither the opening nor the closing
    // report.
    const ImportProgressReporter reporter = [&](const api::StartupProgress& p) {
        if (total > 0) report(p);
    };
    reporter(progress);
    std::vector<PluginImportResult> results;
    if (is_dir(dirs.import_plugin))
        results = import_plugin_dir(dirs, dirs.import_plugin, api::PluginSource::Import, true, index, progress, reporter);
    // The developer folder comes second, so when both folders hold the same id, its copy replaces
    // the one just installed.
    if (is_dir(dirs.import_plugin_dev)) {
        auto dev = import_plugin_dir(dirs, dirs.import_plugin_dev, api::PluginSource::ImportDev, false, index, progress,
                                     reporter);
        results.insert(results.end(), std::make_move_iterator(dev.begin()), std::make_move_iterator(dev.end()));
    }
    // The closing report names no plugin, which shows that none is being worked on any more.
    progress.current_plugin_id.reset();
    reporter(progress);
    // A run with only failures also saves. A failed save is logged and does not change the
    // results; the index in memory keeps its new entries.
    if (!results.empty()) {
        if (auto saved = save_registry_index(dirs.plugins, index); !saved)
            VLOG_WARN(kImportTarget, "failed to save registry index after import", {{"err", saved.error()}});
    }
    return results;
}

std::vector<PluginImportResult> import_staged_plugins(const PluginDirs& dirs, api::RegistryIndex& index,
                                                      api::SharedStartupStatus& status, api::EventSink& sink) {
    return import_staged_plugins(dirs, index, [&](const api::StartupProgress& p) {
        api::report_import_progress(status, sink, p);
    });
}

std::vector<PluginImportResult> refresh_plugin_imports(const PluginDirs& dirs, api::RegistryIndex& index,
                                                       api::EventSink& sink) {
    // Runs the same import as at start-up; only the destination of the progress differs.
    return import_staged_plugins(dirs, index, [&](const api::StartupProgress& p) {
        nlohmann::json data = nlohmann::json::object();
        data["operation"] = "refresh";
        data["progress"] = api::startup_progress_to_value(p);
        (void)sink.emit("plugin-import-progress", data);
    });
}

}  // namespace velkora::plugin::core
