#pragma once
// The simple shell's start: the command line, the single-instance hand-over (one lock for both
// shells), the log files ("webview.log" and "velkora-simple.log", target velkora_simple_lib), the
// application context, then `setup`: folders, settings, the window made hidden so that its page
// loads meanwhile, the core link (the core started with "--bundled-plugins-only",
// "--disable-pause-mode" and "--ui-exe" with this program's path) made before the window is shown,
// and the GTK main loop. A failed core link ends the start before any window shows.
//
// Exit status: 0 for every orderly end, 101 when start-up fails (the reason in the log, or on
// standard error before the log files are open), 1 without a display.

#include <chrono>
#include <filesystem>
#include <optional>

#include "api/core_link.hpp"
#include "host/web_host.hpp"
#include "simple/shell/api/commands.hpp"

namespace velkora::simple {

inline constexpr std::chrono::milliseconds core_handshake_wait{8000};

// The options this shell starts the core with; `shell_exe` (this program by default) is where the
// core is looked for and the path passed with "--ui-exe".
shell::CoreSpawnOptions simple_core_options(std::optional<std::filesystem::path> shell_exe = std::nullopt);

// The main window asks to close: shell::on_main_window_close with this shell's setting and core.
bool on_main_window_close(shell::WebHost& host, api::SimpleCommandContext& commands);

int run_velkora_simple(int argc, char** argv);

}  // namespace velkora::simple
