#pragma once
// The shell settings: `app.json` in the shell configuration folder (shared by both shells; the
// core reads its `frontendPath`), the record the page reads and writes (`AppConfig`), and the
// process-wide copy of the settings in effect (`AppConfigCache`).
//
// app.json is written pretty-printed with two-space indentation, keys in the order
// windowCloseBehavior, minimizeToTray, launchOnStartup, unpinnedExtensionPageIds,
// localePreference, favoriteEffectIds, frontendPath (the optional ones only when held), without a
// line break at the end, through "app.json.tmp" and a rename.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::shell {

enum class WindowCloseBehavior { ask, close_to_tray, exit_app };

std::string_view window_close_behavior_name(WindowCloseBehavior behavior);
// Any other text fails, naming the three accepted values.
std::expected<WindowCloseBehavior, std::string> parse_window_close_behavior(const nlohmann::json& value);

struct PersistedAppConfigFile {
    std::optional<WindowCloseBehavior> window_close_behavior;
    std::optional<bool> minimize_to_tray;  // the older form of the close setting; never written
    bool launch_on_startup = false;
    std::vector<std::string> unpinned_extension_page_ids;
    std::string locale_preference;
    std::vector<std::string> favorite_effect_ids;
    std::optional<std::string> frontend_path;

    friend bool operator==(const PersistedAppConfigFile&, const PersistedAppConfigFile&) = default;
};

struct AppConfig {
    WindowCloseBehavior window_close_behavior = WindowCloseBehavior::ask;
    bool launch_on_startup = false;
    std::vector<std::string> unpinned_extension_page_ids;
    std::string locale_preference;
    std::vector<std::string> favorite_effect_ids;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

struct FrontendLaunchOptions {
    bool show_watermark = false;
};

// How a shell lays out app.json. `full`: the order above, the optional keys only when held.
// `simple`: windowCloseBehavior, minimizeToTray (both written as null when none), launchOnStartup,
// frontendPath (only when held), unpinnedExtensionPageIds, localePreference, favoriteEffectIds.
enum class AppConfigFileLayout { full, simple };

// The text of app.json.
std::expected<PersistedAppConfigFile, std::string> parse_app_config_file(std::string_view text);
std::string write_app_config_file(const PersistedAppConfigFile& record,
                                  AppConfigFileLayout layout = AppConfigFileLayout::full);

// Every key, in the order of the record.
nlohmann::ordered_json app_config_json(const AppConfig& config);
// From the page: every key may be missing (defaults), others are skipped, null is refused.
std::expected<AppConfig, std::string> parse_app_config(const nlohmann::json& value);
nlohmann::json frontend_launch_options_json(const FrontendLaunchOptions& options);

std::filesystem::path app_config_path(const std::filesystem::path& dir);

enum class AppConfigFileState { missing, valid, invalid };
struct LoadedAppConfigFile {
    PersistedAppConfigFile record;  // defaults unless valid
    AppConfigFileState state = AppConfigFileState::missing;
    std::string error;  // why an existing file was not taken
};
LoadedAppConfigFile read_app_config_file(const std::filesystem::path& dir);
// Defaults when the file is missing, unreadable or invalid; nothing is logged.
PersistedAppConfigFile load_app_config_file(const std::filesystem::path& dir);
std::expected<void, std::string> save_app_config_file(const std::filesystem::path& dir,
                                                      const PersistedAppConfigFile& record,
                                                      AppConfigFileLayout layout = AppConfigFileLayout::full);

// Renames an app.json that cannot be read aside ("app.json.invalid-<UTC time>"), so that the next
// save does not replace the user's file; the new path.
std::expected<std::filesystem::path, std::string> set_aside_app_config_file(const std::filesystem::path& dir);

// Leading and trailing white space removed; nothing left (or no input) gives none.
std::optional<std::string> normalize_path_string(const std::optional<std::string>& path);

// The settings in effect, each value behind its own lock.
class AppConfigCache {
public:
    void apply_statics(const AppConfig& config);  // all but launchOnStartup
    WindowCloseBehavior window_close_behavior() const;
    void set_window_close_behavior(WindowCloseBehavior behavior);
    AppConfig statics() const;  // launchOnStartup false
    void set_configured_frontend_path(const std::optional<std::string>& path);  // normalised
    std::optional<std::string> cached_frontend_path() const;
    void set_cached_frontend_path(std::optional<std::string> path);

private:
    mutable std::mutex behavior_mutex_;
    WindowCloseBehavior behavior_ = WindowCloseBehavior::ask;
    mutable std::mutex unpinned_mutex_;
    std::vector<std::string> unpinned_;
    mutable std::mutex locale_mutex_;
    std::string locale_;
    mutable std::mutex favorites_mutex_;
    std::vector<std::string> favorites_;
    mutable std::mutex frontend_mutex_;
    std::optional<std::string> frontend_path_;
};

// The process's cache.
AppConfigCache& app_config_cache();

// The start-at-login state and its two operations (autostart.hpp), as the settings use them.
struct AutostartAccess {
    std::function<bool()> read_state;
    std::function<std::expected<void, std::string>(bool enable)> apply;
};

// current_app_config: the cache's values with launchOnStartup read from the login entry.
AppConfig current_app_config(const AppConfigCache& cache, const AutostartAccess& autostart);

// The running program's path as text ("Cannot determine current frontend path: …", "Current
// frontend path is empty").
std::expected<std::string, std::string> current_frontend_path();

// Stores `path` as frontendPath in the cache and app.json; the cache keeps its old value when the
// save fails.
std::expected<void, std::string> persist_frontend_path(const std::filesystem::path& dir, AppConfigCache& cache,
                                                       const AutostartAccess& autostart,
                                                       const std::optional<std::string>& path);
// The same steps with the shell's own writer: `save` writes app.json once the cache holds the new
// path. "frontendPath is empty" for a blank path; nothing is written when the cache holds it already.
std::expected<void, std::string> persist_frontend_path_with(AppConfigCache& cache, const std::optional<std::string>& path,
                                                            const std::function<std::expected<void, std::string>()>& save);

// Start-up: reads app.json into the cache (an invalid one is set aside first, with a warning),
// then records this program as frontendPath.
void load_app_config_at_startup(const std::filesystem::path& dir, AppConfigCache& cache,
                                const AutostartAccess& autostart,
                                std::function<std::expected<std::string, std::string>()> frontend_path = current_frontend_path);

// set_app_config: applies start at login, then app.json, then the cache. Fails with the login
// entry's error (nothing changed), or with the save's error (the cache as it was before, and the
// login entry put back as it was).
std::expected<AppConfig, std::string> set_app_config(const std::filesystem::path& dir, AppConfigCache& cache,
                                                     const AutostartAccess& autostart, const AppConfig& config);

}  // namespace velkora::shell
