#pragma once
// The shells as programs on the test display (support/display_session): the folders they use, the
// core on the control port, their windows and their ends.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"

namespace velkora::shell::testing {

// The shells' log folder and settings folder under the session's XDG folders.
std::filesystem::path shell_logs_dir();
std::filesystem::path shell_settings_dir();

// Whether a core answers a ping on the control port.
bool core_answers();
// Asks a running core to shut down and waits until it no longer answers.
void stop_core();

// Waits for the child `pid` to end without reaping anything else: its exit status, -1 when it did
// not end normally, -2 when it still runs after `timeout`.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// The ids of the visible windows whose name matches `name` (a single xdotool search: the caller
// polls, since a window that goes while xdotool walks the tree ends that search with an error).
std::vector<std::string> visible_windows(std::string_view name = "^Velkora$");
// The first of them, or empty.
std::string visible_window(std::string_view name = "^Velkora$");
// The window's place and size on the screen.
RootRegion window_region(const std::string& window);

// What GTK draws around a shell's page: its _GTK_FRAME_EXTENTS where a compositor runs (the
// shadow); without one (as on the test display) the thin border, taken as even on every side of a
// page of the window's first size, 800 x 600.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
FrameExtents frame_extents(const std::string& window);
// The page's part of a shell window.
RootRegion page_region(const std::string& window);

// Runs a program to its end with DISPLAY unset, as on a machine without a desktop session.
std::expected<ProcessResult, std::string> run_without_display(const std::vector<std::string>& argv,
                                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A parametrised test's name for a program ("velkora-simple" gives "velkora_simple").
std::string program_test_name(std::string program);

// The start of a page script in a shell's window: asks the shell for the core's address, connects
// and sends get_devices; `info` then holds the shell's answer and `first` the core's.
inline constexpr std::string_view page_asks_the_core = R"JS(
const info = await window.__VELKORA__.invoke('get_core_ws_connection');
const socket = new WebSocket(info.wsUrl);
await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = () => reject(new Error('no connection')); });
const reply = new Promise((resolve) => {
  socket.onmessage = (event) => { const message = JSON.parse(event.data); if (message.id === 1) resolve(message); };
});
socket.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'get_devices', params: {} }));
const first = await reply;
socket.close();
)JS";

// Runs xdotool with `args`; whether it ended with status 0.
bool xdotool(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velkora::shell::testing
