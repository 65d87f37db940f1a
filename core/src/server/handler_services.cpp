#include "server/handler_services.hpp"

#include <system_error>

#include "platform/spawn.hpp"

namespace velkora::server {

api::StartupStatus startup_status_snapshot(const runtime::SharedStartupStatus& status) { return status.snapshot(); }

std::expected<void, std::string> open_in_explorer(const std::filesystem::path& path) {
    // An absolute path begins with "/", so no folder name can read as an option of the program.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = std::filesystem::path(".") / path;
    platform::SpawnRequest request;
    request.program = "xdg-open";
    request.args = {absolute.string()};
    request.search_path = true;
    if (auto started = platform::spawn_detached(request); !started)
        return std::unexpected("Failed to open directory: " + started.error());
    return {};
}

}  // namespace velkora::server
