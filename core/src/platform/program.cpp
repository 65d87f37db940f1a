/*
 * Finds the running executable through proc's link to it and tests files for being runnable, with
 * errors returned rather than thrown.
 */
#include "platform/program.hpp"

#include <system_error>

namespace velkora::platform {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> current_exe_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
}

bool is_program(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    // One bit of the three is enough, so a true result does not mean that this user may run the
    // file.
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (st.permissions() & any_exec) != fs::perms::none;
}

}  // namespace velkora::platform
