#pragma once
// Staged imports: plugins dropped into `import/plugin` are copied into their hashed install
// folders and then removed from the drop folder; plugins in `import/plugin-dev` are copied in and
// left where they are, so every start and every refresh installs the developer's current state.
// Plugin folders that a user copied straight into `plugins` under a name of their own are first
// moved to `import/plugin`.
//
// An install never destroys a working copy on a failed copy: the plugin is copied into a staging
// folder beside `plugins` first (in `.plugin-staging` of the base directory) and swapped in only
// when the copy is complete. What an install that the process did not survive left there is
// removed at the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/plugin_state.hpp"
#include "api/startup_status.hpp"
#include "plugin/core/dirs.hpp"

namespace velkora::api {
class EventSink;
struct SharedStartupStatus;
}

namespace velkora::plugin::core {

struct PluginImportResult {
    std::string id;
    std::optional<std::string> error;  // present exactly when the import failed
    bool success = false;
};

// Where import progress goes: the start-up status, or the "plugin-import-progress" event.
using ImportProgressReporter = std::function<void(const api::StartupProgress&)>;

void ensure_plugin_dirs(const PluginDirs& dirs);
void relocate_non_hashed_plugins(const PluginDirs& dirs);
bool contains_plugin_manifest(const fs::path& dir, std::uint32_t level);

// `.plugin-staging` beside `plugins`, where installs stage their copies.
fs::path plugin_staging_dir(const PluginDirs& dirs);
// Removes the staging folder with what interrupted installs left in it. Every install stages its
// copy under `lock_registry_index()`, which the caller holds.
void remove_stale_plugin_staging(const PluginDirs& dirs);
std::size_t count_staged_plugins(const fs::path& dir);

// Installs a copy of `source_dir` (the plugin folder, ignore rules applied, `data` folders left
// out) as the plugin's install folder, replacing what was there. `remove_action` names the
// removal of the old folder in its error text. On failure the old install folder is untouched
// unless its removal itself failed part way.
std::expected<void, std::string> install_plugin_files(const PluginDirs& dirs, const fs::path& source_dir,
                                                      std::string_view plugin_id, std::string_view remove_action);

// Imports every plugin below `drop_dir` (three levels deep), one result per plugin in scan order.
// The index is changed in place; the caller saves it.
std::vector<PluginImportResult> import_plugin_dir(const PluginDirs& dirs, const fs::path& drop_dir,
                                                  api::PluginSource source, bool delete_source,
                                                  api::RegistryIndex& index, api::StartupProgress& progress,
                                                  const ImportProgressReporter& report);

// Both drop folders, then the index is saved when there was any result. The caller holds
// `lock_registry_index()` from the load of the index to the end of this call.
std::vector<PluginImportResult> import_staged_plugins(const PluginDirs& dirs, api::RegistryIndex& index,
                                                      const ImportProgressReporter& report);

// The start-up form: progress goes to the plugins phase of the start-up status.
std::vector<PluginImportResult> import_staged_plugins(const PluginDirs& dirs, api::RegistryIndex& index,
                                                      api::SharedStartupStatus& status, api::EventSink& sink);

// The refresh form: progress goes out as "plugin-import-progress" with the operation "refresh".
std::vector<PluginImportResult> refresh_plugin_imports(const PluginDirs& dirs, api::RegistryIndex& index,
                                                       api::EventSink& sink);

}  // namespace velkora::plugin::core
