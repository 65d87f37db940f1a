#pragma once
// Starting the user interface program: to show the interface, and to ask a running one to close
// at shutdown. The program is `frontendPath` of the shells' app.json in the configuration folder
// (an absolute path to a program), else `velkora` beside the core; the first that starts wins.
//
// Log target: core_lib::runtime::ui_launcher.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkora::runtime {

// Where the core's own program lies; none: ask the system.
struct UiLaunchSetup {
    std::optional<std::filesystem::path> own_program;
};

// Starts the interface with "--ws-port" and the port.
std::expected<void, std::string> open_ui(const std::filesystem::path& config_dir, std::uint16_t ws_port,
                                         const UiLaunchSetup& setup = {});

// Starts the interface with "--core-shutdown-ui", which makes a running one close.
std::expected<void, std::string> request_ui_shutdown(const std::filesystem::path& config_dir,
                                                     const UiLaunchSetup& setup = {});

// Starts the first candidate that can be started, with `args`, in its own folder, with null
// standard streams; does not wait for it.
std::expected<void, std::string> launch_ui(const std::filesystem::path& config_dir, std::span<const std::string> args,
                                           const UiLaunchSetup& setup = {});

// The programs `launch_ui` would try, in order (at most two, no file twice).
std::vector<std::filesystem::path> frontend_candidates(const std::filesystem::path& config_dir,
                                                       const UiLaunchSetup& setup = {});

// An existing regular file with an execute bit.
bool is_launchable_frontend(const std::filesystem::path& path);

// Appends `path` unless it names the same file as an entry (compared after resolving both).
void add_frontend_candidate(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& path);

}  // namespace velkora::runtime
