#pragma once
// Handing over from one interface program to the other: the other program becomes `frontendPath`
// in app.json (so that the core starts it from now on), a helper process is started that waits
// until this program has ended and then starts the other one in its own folder, the core is
// stopped, and the caller ends this program.
//
// The helper is the program `velkora-launch-after` beside this one, started with an argument
// vector: the process id to wait for, the program to start and its working folder. Paths are
// never spliced into a command text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_config.hpp"
#include "api/core_link.hpp"
#include "platform/spawn.hpp"

namespace velkora::shell {

inline constexpr std::string_view launch_helper_name = "velkora-launch-after";

// The helper's argument vector after its own name: the pid in decimal, `target`, and the
// working folder (the target's folder, "." when it has none).
std::vector<std::string> launch_helper_args(std::uint32_t pid, const std::filesystem::path& target);

// Starts `helper` so that it waits for process `pid` to end (a pid that is already gone ends the
// wait at once) and then starts `target` without arguments in the target's folder. The helper
// runs on after this process ends; the returned child lets a caller end it while this process
// still runs. Fails with "Failed to schedule frontend launch helper: " and the system's text.
std::expected<platform::SpawnedChild, std::string> schedule_frontend_launch(std::uint32_t pid,
                                                                            const std::filesystem::path& target,
                                                                            const std::filesystem::path& helper);

// One switch to the interface program `program_name` (looked for in the folder of this program).
struct FrontendSwitch {
    std::string_view display_name;  // "Simple UI": only in the not-found error text
    std::string_view program_name;  // "velkora-simple"
    std::filesystem::path config_dir;
    AppConfigCache* cache = &app_config_cache();
    AutostartAccess autostart;
    CoreProcess* core_process = nullptr;
    // Stand-ins for tests; the defaults are this process's own.
    std::function<std::expected<std::string, std::string>()> frontend_path = current_frontend_path;
    std::function<std::expected<std::filesystem::path, std::string>()> exe_path;  // default: this program
    std::optional<std::uint32_t> wait_pid;                                        // default: this process
    std::function<std::expected<void, std::string>(CoreProcess&)> stop_core = [](CoreProcess& process) {
        return stop_core_for_frontend_switch(process);
    };
    // The writer of frontendPath for a shell whose app.json is written its own way; none: this
    // shell's persist_frontend_path over `config_dir`, `cache` and `autostart`.
    std::function<std::expected<void, std::string>(const std::string& path)> persist;
};

// Records the target as frontendPath, starts the helper and stops the core. On success the caller
// ends this program (the helper then starts the target). A failure after frontendPath was written
// ends and reaps the helper, then writes the remembered frontendPath back, and returns the error;
// this program keeps running.
std::expected<void, std::string> switch_frontend(const FrontendSwitch& request);

}  // namespace velkora::shell
