#include "api/frontend_switch.hpp"

#include <unistd.h>

#include "platform/program.hpp"

namespace velkora::shell {

namespace {

std::string path_as_text(const std::filesystem::path& path) {
    // Paths here come from the file system or from app.json; shown as they are.
    return path.string();
}

}  // namespace

std::vector<std::string> launch_helper_args(std::uint32_t pid, const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    return {std::to_string(pid), target.string(), folder.string()};
}

std::expected<platform::SpawnedChild, std::string> schedule_frontend_launch(std::uint32_t pid,
                                                                            const std::filesystem::path& target,
                                                                            const std::filesystem::path& helper) {
    platform::SpawnRequest request;
    request.program = helper;
    request.args = launch_helper_args(pid, target);
    auto child = platform::SpawnedChild::spawn(request);
    if (!child) return std::unexpected("Failed to schedule frontend launch helper: " + child.error());
    return std::move(*child);
}

std::expected<void, std::string> switch_frontend(const FrontendSwitch& request) {
    // 1. What to write back should the switch fail.
    auto previous = request.frontend_path();
    if (!previous) return std::unexpected(previous.error());

    // 2. and 3. The target beside this program.
    auto own = request.exe_path ? request.exe_path() : platform::current_exe_path();
    if (!own) return std::unexpected(own.error());
    if (!own->has_parent_path() || own->parent_path().empty())
        return std::unexpected(std::string("Cannot determine frontend executable directory"));
    const std::filesystem::path folder = own->parent_path();
    const std::filesystem::path target = folder / std::string(request.program_name);
    if (!platform::is_program(target))
        return std::unexpected(std::string(request.display_name) + " executable not found: " + path_as_text(target));

    // 4. The core starts the target from now on.
    auto persist = [&request](const std::string& path) {
        if (request.persist) return request.persist(path);
        return persist_frontend_path(request.config_dir, *request.cache, request.autostart, path);
    };
    if (auto stored = persist(path_as_text(target)); !stored) return std::unexpected(stored.error());
    auto restore = [&] { (void)persist(*previous); };

    // 5. The helper starts the target once this process has ended.
    const std::uint32_t pid = request.wait_pid.value_or(static_cast<std::uint32_t>(::getpid()));
    auto helper = schedule_frontend_launch(pid, target, folder / std::string(launch_helper_name));
    if (!helper) {
        restore();
        return std::unexpected(helper.error());
    }

    // 6. The core goes; a core that stays means the switch did not happen, so neither may the
    // target start later.
    CoreProcess none;
    if (auto stopped = request.stop_core(request.core_process ? *request.core_process : none); !stopped) {
        helper->kill_and_wait();
        restore();
        return std::unexpected(stopped.error());
    }
    return {};
}

}  // namespace velkora::shell
