#pragma once
// The simple shell's page commands: the nine names its page may call, their arguments taken from
// the call's payload and the shell's states, and their answers. Rejections read as the full
// shell's (shell/api/commands.hpp); a name outside the nine is not found.
//
// `select_screen_region` answers once the user has finished with the overlay; the others answer
// at once. `switch_to_advanced_ui` hands over to `velkora` beside this program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app_config.hpp"
#include "api/core_link.hpp"
#include "api/system_info.hpp"
#include "host/page_bridge.hpp"
#include "simple/shell/api/app_config.hpp"

namespace velkora::simple::api {

inline constexpr std::array<std::string_view, 9> simple_command_names = {
    "get_core_ws_connection", "get_app_config",        "set_app_config",
    "get_system_info",        "get_shell_config_dir",  "open_shell_config_dir",
    "select_screen_region",   "execute_window_close_action", "switch_to_advanced_ui"};

// What the commands work on; set up by start-up before the window is made. The core's address and
// process come once the core link is made: "get_core_ws_connection", "execute_window_close_action"
// and "switch_to_advanced_ui" wait for `connection` to be resolved (on the main thread).
struct SimpleCommandContext {
    std::filesystem::path config_dir;
    std::shared_ptr<shell::CoreConnectionState> connection;  // none on the window-less paths
    std::shared_ptr<shell::CoreProcess> core_process;
    shell::AppConfigCache* cache = &shell::app_config_cache();
    Autostart autostart;
    shell::FolderOpener open_folder = shell::open_in_file_manager;
    shell::SystemSources system;
    // Ends the shell with the status (the application's orderly exit).
    std::function<void(int status)> exit_app;
    // Stand-ins for tests: this program's path (also the frontendPath put back after a failed
    // switch) and the process the launch helper waits for; none: this process's own.
    std::optional<std::filesystem::path> exe_path;
    std::optional<std::uint32_t> wait_pid;
};

inline constexpr std::string_view advanced_ui_display_name = "Advanced UI";
inline constexpr std::string_view advanced_ui_program_name = "velkora";

// The handlers of the nine commands, in the order of `simple_command_names`.
std::vector<std::pair<std::string, shell::Handler>> simple_commands(std::shared_ptr<SimpleCommandContext> context);

}  // namespace velkora::simple::api
