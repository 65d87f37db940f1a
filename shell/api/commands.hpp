#pragma once
// The shell's own page commands: the 14 names the page may call, their arguments taken from the
// call's payload and the shell's states, and their answers.
//
// A payload key that is missing or malformed rejects the call with "invalid args `<key>` for
// command `<command>`: <reason>"; a state the shell has not set up (the window-less paths) with
// "state not managed for field `<name>` on command `<command>`".

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app_config.hpp"
#include "api/core_link.hpp"
#include "api/ext_pages.hpp"
#include "api/system_info.hpp"
#include "host/page_bridge.hpp"

namespace velkora::shell {

class WebHost;

inline constexpr std::array<std::string_view, 14> shell_command_names = {
    "get_core_ws_connection", "get_frontend_launch_options", "get_app_config",  "set_app_config",
    "execute_window_close_action", "switch_to_simple_ui",    "get_system_info", "get_shell_config_dir",
    "open_shell_config_dir",  "open_layouts_dir",            "scan_layout_presets", "save_layout_preset",
    "select_screen_region",   "resolve_extension_page_url"};

// What the commands work on; shared with the shell's start-up, used on the GTK main thread.
struct ShellCommandContext {
    std::filesystem::path config_dir;
    FrontendLaunchOptions options;
    std::shared_ptr<CoreConnectionState> connection;  // none on the window-less paths
    std::shared_ptr<CoreProcess> core_process;
    AppConfigCache* cache = &app_config_cache();
    AutostartAccess autostart;
    FolderOpener open_folder = open_in_file_manager;
    SystemSources system;
    std::shared_ptr<ExtensionPageRegistry> ext_pages;  // none on the window-less paths
    // The shell's own program (the plugin folder beside it is allowed too); none: this process's.
    std::optional<std::filesystem::path> exe_path;
    // Ends the shell with the status (the application's orderly exit).
    std::function<void(int status)> exit_app;
};

// Runs the close behaviour: "close_to_tray" ends the shell and leaves the core running;
// "exit_app" asks the core to shut down (700 ms) and ends a core that this shell started when
// that fails, then ends the shell; "ask" cannot be run.
std::expected<void, std::string> execute_close_behavior(WindowCloseBehavior behavior, ShellCommandContext& context);
// The same for a shell of other states: the started core (may be none) and the exit.
std::expected<void, std::string> execute_close_behavior(WindowCloseBehavior behavior, CoreProcess* core_process,
                                                        const std::function<void(int status)>& exit_app);

// The main window asks to close (the user, or the page's window.close), as `behavior` says: "ask"
// keeps it open and sends the page "window-close-requested", unless no page listens for it (its
// web process has ended, or it is still loading): nobody can be asked then, and the shell ends as
// with "close_to_tray", which ends the shell and leaves the core running; "exit_app" runs
// `execute_close_behavior` and lets the window close. True lets the window close.
bool on_main_window_close(WebHost& host, WindowCloseBehavior behavior, CoreProcess* core_process,
                          const std::function<void(int status)>& exit_app);

// The rejection texts of the header comment, and the answer of a command this version lacks.
std::string command_argument_error(std::string_view command, std::string_view key, std::string_view reason);
std::expected<const nlohmann::json*, std::string> required_command_key(const nlohmann::json& args, std::string_view command,
                                                                       std::string_view key);
std::string state_not_managed(std::string_view command, std::string_view field);
std::string command_not_available(std::string_view command);

// The handlers of the 14 commands, in the order of `shell_command_names`.
std::vector<std::pair<std::string, Handler>> shell_commands(std::shared_ptr<ShellCommandContext> context);

}  // namespace velkora::shell
