#pragma once
// The simple shell's settings: the two values the page reads and writes (`AppConfig`: the window
// close behaviour and start at login), and app.json as this shell writes it. The file is shared
// with the full shell and the core: every write starts from the file as it stands (the full
// shell's keys carried over), puts in the close behaviour in effect, start at login as the login
// entry reports it and this program's frontendPath, and drops the older `minimizeToTray`.
// An app.json that cannot be read is set aside ("app.json.invalid-<UTC time>") before a write
// replaces it; when it cannot be set aside nothing is written.
//
// The close behaviour and the frontend path in effect live in the shared `AppConfigCache`.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app_config.hpp"

namespace velkora::simple::api {

inline constexpr std::string_view commands_log_target = "velkora_simple_lib::api::commands";

struct AppConfig {
    shell::WindowCloseBehavior window_close_behavior = shell::WindowCloseBehavior::ask;
    bool launch_on_startup = false;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// {"windowCloseBehavior":…,"launchOnStartup":…}.
nlohmann::ordered_json app_config_json(const AppConfig& config);
// From the page: a missing key takes its default, other keys are skipped; a value of the wrong
// kind (null included) is refused with the reason.
std::expected<AppConfig, std::string> parse_app_config(const nlohmann::json& value);

// Start at login as this shell uses it: its state may fail to be read.
struct Autostart {
    std::function<std::expected<bool, std::string>()> is_enabled;
    std::function<std::expected<void, std::string>()> enable;
    std::function<std::expected<void, std::string>()> disable;
};
// The login entry shared by both shells (shell/api/autostart.hpp), starting this program.
Autostart login_entry_autostart();

// get_app_config: the cached close behaviour; start at login false when it cannot be read.
AppConfig current_app_config(const shell::AppConfigCache& cache, const Autostart& autostart);

// The record to write now (see the header comment); fails only when an unreadable file cannot be
// set aside.
std::expected<shell::PersistedAppConfigFile, std::string> build_persisted_app_config(
    const std::filesystem::path& dir, const shell::AppConfigCache& cache, const Autostart& autostart);
// build_persisted_app_config, then the write (the writer's texts).
std::expected<void, std::string> save_merged_app_config(const std::filesystem::path& dir,
                                                        const shell::AppConfigCache& cache, const Autostart& autostart);

// Makes `path` the cached and stored frontendPath ("frontendPath is empty" for a blank one;
// nothing is written when the cache holds it already; the cache is put back when the write fails).
std::expected<void, std::string> persist_frontend_path(const std::filesystem::path& dir, shell::AppConfigCache& cache,
                                                       const Autostart& autostart, const std::optional<std::string>& path);

// Start-up: the close behaviour from the file (the older minimizeToTray when it has none: true is
// "close_to_tray", false "exit_app"), the file's frontendPath into the cache, then this program
// recorded as frontendPath; a failure of that is the warning "[app_config] failed to sync
// frontendPath".
void load_app_config_at_startup(const std::filesystem::path& dir, shell::AppConfigCache& cache,
                                const Autostart& autostart,
                                const std::function<std::expected<std::string, std::string>()>& frontend_path =
                                    shell::current_frontend_path);

// set_app_config: the close behaviour, then start at login (queried, changed when it differs,
// queried again), then app.json. On any failure the previous close behaviour is back in the cache
// and the error says what failed: "Failed to query autostart state: ", "Failed to disable
// autostart: ", "Failed to enable autostart: ", "Failed to verify autostart state: " with the login
// entry's text, or the writer's text (with the warning "[app_config] Failed to persist app config";
// a login entry changed by this call is changed back then).
std::expected<AppConfig, std::string> set_app_config(const std::filesystem::path& dir, shell::AppConfigCache& cache,
                                                     const Autostart& autostart, const AppConfig& config);

}  // namespace velkora::simple::api
