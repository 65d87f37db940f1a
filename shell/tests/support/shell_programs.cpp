/*
 * Watches and steers the shells and the core from outside, through the control port, waitpid and
 * the tools xdotool and xprop. The window helpers build on each other: a search gives an id,
 * window_region its outer rectangle, frame_extents the border, and page_region the one less the
 * other. Failures come back as plain values (an empty list, -1, -2, false), which suits callers
 * that poll.
 */
#include "support/shell_programs.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "api/core_link.hpp"
#include "support/display_session.hpp"

namespace velkora::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unset variable gives an empty path, and the folders built on it are then relative to the
// working directory.
fs::path environment_folder(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

// Reads "KEY=number" lines: "WIDTH=800" gives 800 for "WIDTH". The "=" in the comparison keeps a
// key from matching a longer one. Without such a line the result is -1.
int geometry_value(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key + "=")) return std::stoi(line.substr(key.size() + 1));
    return -1;
}

}  // namespace

fs::path shell_logs_dir() { return environment_folder("XDG_DATA_HOME") / "com.velkora.desktop" / "logs"; }

fs::path shell_settings_dir() { return environment_folder("XDG_CONFIG_HOME") / "com.velkora.desktop"; }

// A core that runs answers at once, one that is gone refuses the connection at once: the long
// wait is only for a loaded machine, where a running core may take a while to answer.
bool core_answers() { return send_core_control_request(ControlCommand::ping, 5s).has_value(); }

// When no core answers, the request is skipped but the wait for the "--core-shutdown-ui" process
// still takes place. Both waits give up after 15 seconds without telling the caller.
void stop_core() {
    if (core_answers()) {
        (void)request_core_shutdown(1s);
        spin_until([] { return !core_answers(); }, 15s);
    }
    // On its way out the core starts the interface it records with "--core-shutdown-ui" to end a
    // running shell. Until that start has ended it would end the next shell that starts.
    spin_until([] { return running_processes_with_argument("--core-shutdown-ui") == 0; }, 15s);
}

// Polls every 50 ms with WNOHANG. If the child's status was already collected elsewhere, waitpid
// fails each time and the result is -2 after the whole timeout.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    return -2;
}

// A search that could not be run gives an empty list, just like one without a match.
std::vector<std::string> visible_windows(std::string_view name) {
    auto found = run_process({"xdotool", "search", "--onlyvisible", "--name", std::string(name)}, 5s);
    std::vector<std::string> ids;
    if (!found) return ids;
    std::istringstream lines(found->output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

std::string visible_window(std::string_view name) {
    auto windows = visible_windows(name);
    return windows.empty() ? std::string() : windows.front();
}

// A value that the output lacks becomes -1, so a caller can tell a missing window from a real
// size.
RootRegion window_region(const std::string& window) {
    const std::string geometry =
        run_process({"xdotool", "getwindowgeometry", "--shell", window}, 5s).value_or(ProcessResult{}).output;
    return {geometry_value(geometry, "X"), geometry_value(geometry, "Y"), geometry_value(geometry, "WIDTH"),
            geometry_value(geometry, "HEIGHT")};
}

FrameExtents frame_extents(const std::string& window) {
    FrameExtents extents;
    // The property lists left, right, top and bottom in that order after the "="; without an "="
    // the extents stay zero.
    if (auto property = run_process({"xprop", "-id", window, "_GTK_FRAME_EXTENTS"}, 5s))
        if (const auto equals = property->output.find('='); equals != std::string::npos)
            std::sscanf(property->output.c_str() + equals + 1, " %d, %d, %d, %d", &extents.left, &extents.right,
                        &extents.top, &extents.bottom);
    // A sum of zero means that the property is missing or empty of widths. A window of 802 x 602
    // then gives 1 on each side; the sum holds just while the page is 800 x 600, so a resized
    // window gives wrong borders here.
    if (extents.left + extents.right + extents.top + extents.bottom == 0) {
        const RootRegion region = window_region(window);
        extents = {(region.width - 800) / 2, (region.width - 800) / 2, (region.height - 600) / 2, (region.height - 600) / 2};
    }
    return extents;
}

// A window at 10,20 of 802 x 602 with a border of 1 gives a page at 11,21 of 800 x 600.
RootRegion page_region(const std::string& window) {
    const RootRegion region = window_region(window);
    const FrameExtents frame = frame_extents(window);
    return {region.x + frame.left, region.y + frame.top, region.width - frame.left - frame.right,
            region.height - frame.top - frame.bottom};
}

std::expected<ProcessResult, std::string> run_without_display(const std::vector<std::string>& argv,
                                                              std::chrono::milliseconds timeout) {
    const char* display = std::getenv("DISPLAY");
    // The value is copied because unsetenv may invalidate the pointer from getenv. DISPLAY is gone
    // for the whole process until the run ends, so other threads must not use the environment or
    // open a display meanwhile.
    const std::string kept = display ? display : "";
    ::unsetenv("DISPLAY");
    auto result = run_process(argv, timeout);
    if (display) ::setenv("DISPLAY", kept.c_str(), 1);
    return result;
}

// GoogleTest accepts letters, digits and underscores in the names of parametrised tests, so the
// dashes have to go.
std::string program_test_name(std::string program) {
    std::replace(program.begin(), program.end(), '-', '_');
    return program;
}

bool xdotool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, timeout);
    return result && result->status == 0;
}

}  // namespace velkora::shell::testing
