/*
 * Keeps the simple shell's settings in step between the cache in memory, the login entry behind
 * the Autostart callbacks and app.json. At startup the file fills the cache, and the shell's own
 * frontend path is then written back. Saves go through one merge, which starts from the record in
 * the file and lays the cache and the login entry's present state over it. A change from the user
 * goes to the cache, the login entry and the file in that order, and a failed save takes back the
 * earlier steps.
 */
#include "simple/shell/api/app_config.hpp"

#include "api/autostart.hpp"
#include "api/shell_log.hpp"
#include "api/strict_json.hpp"
#include "context/app_context.hpp"

namespace velkora::simple::api {

namespace {

using json = nlohmann::json;
using shell::LogLevel;
using shell::WindowCloseBehavior;

// The login entry's own texts may already name the step; it is named once.
std::string simple_settings_prefixed(std::string_view prefix, const std::string& text) {
    if (text.starts_with(prefix)) return text;
    return std::string(prefix) + text;
}

}  // namespace

// An ordered record keeps the keys in the order they are added here, where a plain json object
// would sort them by name.
nlohmann::ordered_json app_config_json(const AppConfig& config) {
    nlohmann::ordered_json record;
    record["windowCloseBehavior"] = shell::window_close_behavior_name(config.window_close_behavior);
    record["launchOnStartup"] = config.launch_on_startup;
    return record;
}

// A missing key keeps its AppConfig default, so an empty object is valid, and unknown keys are
// ignored. A key that is there must have the right type: a null "launchOnStartup" is an error.
std::expected<AppConfig, std::string> parse_app_config(const json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: " + shell::json_type_name(value) + ", expected struct AppConfig");
    AppConfig config;
    if (const auto behavior = value.find("windowCloseBehavior"); behavior != value.end()) {
        auto parsed = shell::parse_window_close_behavior(*behavior);
        if (!parsed) return std::unexpected(parsed.error());
        config.window_close_behavior = *parsed;
    }
    if (const auto launch = value.find("launchOnStartup"); launch != value.end()) {
        if (!launch->is_boolean())
            return std::unexpected("invalid type: " + shell::json_type_name(*launch) + ", expected a boolean");
        config.launch_on_startup = launch->get<bool>();
    }
    return config;
}

// Nothing is read or changed here; each callback goes to the login entry when it is called.
Autostart login_entry_autostart() {
    Autostart autostart;
    autostart.is_enabled = []() -> std::expected<bool, std::string> { return shell::read_autostart_state(); };
    autostart.enable = [] { return shell::enable_autostart(shell::context::product_name); };
    autostart.disable = [] { return shell::disable_autostart(); };
    return autostart;
}

// A missing callback or a failed query leaves the default for `launch_on_startup` and reports
// nothing. A caller that must know of the failure has to ask by itself, as set_app_config does.
AppConfig current_app_config(const shell::AppConfigCache& cache, const Autostart& autostart) {
    AppConfig config;
    config.window_close_behavior = cache.window_close_behavior();
    if (autostart.is_enabled)
        if (auto enabled = autostart.is_enabled()) config.launch_on_startup = *enabled;
    return config;
}

std::expected<shell::PersistedAppConfigFile, std::string> build_persisted_app_config(
    const std::filesystem::path& dir, const shell::AppConfigCache& cache, const Autostart& autostart) {
    shell::LoadedAppConfigFile loaded = shell::read_app_config_file(dir);
    if (loaded.state == shell::AppConfigFileState::invalid) {
        // The merge starts from defaults: the full shell's keys of the unreadable file would be lost.
        auto aside = shell::set_aside_app_config_file(dir);
        // Stopping here keeps a later save from writing over the unreadable file while no copy of
        // it has been put aside.
        if (!aside) return std::unexpected(aside.error());
        shell::shell_log(LogLevel::warn, "[app_config] set aside an unreadable app.json",
                         {{"err", loaded.error}, {"path", aside->string()}});
    }
    // The present state wins over what the file says, so callers must update the cache before they
    // save.
    const AppConfig now = current_app_config(cache, autostart);
    shell::PersistedAppConfigFile record = std::move(loaded.record);
    record.window_close_behavior = now.window_close_behavior;
    // Startup looks at this key just when the close behavior is missing; the record now has one,
    // so the key is dropped.
    record.minimize_to_tray.reset();
    record.launch_on_startup = now.launch_on_startup;
    // Without a cached path the one from the file stays.
    if (auto cached = cache.cached_frontend_path()) record.frontend_path = std::move(*cached);
    return record;
}

std::expected<void, std::string> save_merged_app_config(const std::filesystem::path& dir,
                                                        const shell::AppConfigCache& cache, const Autostart& autostart) {
    auto record = build_persisted_app_config(dir, cache, autostart);
    if (!record) return std::unexpected(record.error());
    return shell::save_app_config_file(dir, *record, shell::AppConfigFileLayout::simple);
}

std::expected<void, std::string> persist_frontend_path(const std::filesystem::path& dir, shell::AppConfigCache& cache,
                                                       const Autostart& autostart, const std::optional<std::string>& path) {
    // The save takes the path from the cache, not from `path`, because the merge reads
    // `cached_frontend_path`.
    return shell::persist_frontend_path_with(cache, path, [&] { return save_merged_app_config(dir, cache, autostart); });
}

// Fills the cache from app.json and then stores the shell's own frontend path. A failure to find
// or save that path is logged and startup goes on. `frontend_path` must hold a function, since it
// is called without a check.
void load_app_config_at_startup(const std::filesystem::path& dir, shell::AppConfigCache& cache,
                                const Autostart& autostart,
                                const std::function<std::expected<std::string, std::string>()>& frontend_path) {
    const shell::PersistedAppConfigFile file = shell::load_app_config_file(dir);
    WindowCloseBehavior behavior = WindowCloseBehavior::ask;
    // The close behavior itself comes first. Without it, a `minimize_to_tray` of true means close
    // to tray and false means exit; with neither, the user is asked.
    if (file.window_close_behavior)
        behavior = *file.window_close_behavior;
    else if (file.minimize_to_tray)
        behavior = *file.minimize_to_tray ? WindowCloseBehavior::close_to_tray : WindowCloseBehavior::exit_app;
    // This has to come before the frontend path is synced: that save merges the cache's behavior
    // into the file and would otherwise replace the stored choice.
    cache.set_window_close_behavior(behavior);
    cache.set_configured_frontend_path(shell::load_app_config_file(dir).frontend_path);

    auto own = frontend_path();
    std::expected<void, std::string> synced =
        own ? persist_frontend_path(dir, cache, autostart, *own) : std::unexpected(own.error());
    if (!synced) shell::shell_log(LogLevel::warn, "[app_config] failed to sync frontendPath", {{"err", synced.error()}});
}

// Applies both settings and returns them as they then are, or an error that names the failed step.
std::expected<AppConfig, std::string> set_app_config(const std::filesystem::path& dir, shell::AppConfigCache& cache,
                                                     const Autostart& autostart, const AppConfig& config) {
    const WindowCloseBehavior previous = cache.window_close_behavior();
    // The cache changes before the save because the merge takes the close behavior from there and
    // does not see `config`. `previous` is kept for the way back.
    cache.set_window_close_behavior(config.window_close_behavior);
    // Puts back the cached behavior alone; the login entry is restored separately after a failed
    // save.
    auto fail = [&](std::string error) -> std::expected<AppConfig, std::string> {
        cache.set_window_close_behavior(previous);
        return std::unexpected(std::move(error));
    };
    auto unavailable = [] { return std::expected<bool, std::string>(std::unexpected(std::string("no login entry access"))); };

    // A missing query callback is an error here, unlike in current_app_config, since the change
    // depends on knowing the present state.
    auto enabled = autostart.is_enabled ? autostart.is_enabled() : unavailable();
    if (!enabled) return fail(simple_settings_prefixed("Failed to query autostart state: ", enabled.error()));
    // The login entry is touched just when it differs: already enabled and wanted enabled calls
    // neither callback. The same flag tells the failure path whether there is anything to undo.
    const bool changes = *enabled != config.launch_on_startup;
    auto change = [&](bool enable) {
        const auto& step = enable ? autostart.enable : autostart.disable;
        // A missing enable or disable callback counts as done; the query that follows shows what
        // really holds.
        return step ? step() : std::expected<void, std::string>();
    };
    if (changes)
        if (auto done = change(config.launch_on_startup); !done)
            return fail(simple_settings_prefixed(config.launch_on_startup ? "Failed to enable autostart: "
                                                                          : "Failed to disable autostart: ",
                                                 done.error()));
    // Asks again instead of trusting the request. If enabling succeeded but the entry still reads
    // as off, the returned config says false, with no error.
    auto verified = autostart.is_enabled ? autostart.is_enabled() : unavailable();
    if (!verified) return fail(simple_settings_prefixed("Failed to verify autostart state: ", verified.error()));

    if (auto saved = save_merged_app_config(dir, cache, autostart); !saved) {
        shell::shell_log_for(commands_log_target, LogLevel::warn, "[app_config] Failed to persist app config",
                             {{"err", saved.error()}});
        // Neither half of the change stays: the login entry goes back as it was too.
        if (changes)
            if (auto undone = change(*enabled); !undone)
                shell::shell_log_for(commands_log_target, LogLevel::warn, "[app_config] failed to restore the login entry",
                                     {{"err", undone.error()}});
        // The caller gets the save error even when restoring the login entry failed as well; that
        // second failure goes to the log.
        return fail(saved.error());
    }
    return AppConfig{config.window_close_behavior, *verified};
}

}  // namespace velkora::simple::api
