/*
 * Resolves the path to the form that /proc shows, then compares it with the link texts of each
 * numeric process folder until one matches.
 */
#include "platform/open_files.hpp"

#include <string>
#include <system_error>

namespace velkora::platform {
namespace fs = std::filesystem;
namespace {

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool link_names(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    // The text is compared as it stands, so a deleted file, which Linux shows with " (deleted)"
    // appended, does not match.
    const fs::path to = fs::read_symlink(link, ec);
    return !ec && to == target;
}

}  // namespace

bool is_path_open(const fs::path& path, bool is_dir) {
    std::error_code ec;
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) target = fs::absolute(path, ec);
    if (ec) return false;

    fs::directory_iterator procs("/proc", ec);
    if (ec) return false;
    for (; !ec && procs != fs::directory_iterator(); procs.increment(ec)) {
        const fs::path proc = procs->path();
        if (!all_digits(proc.filename().string())) continue;
        if (is_dir && link_names(proc / "cwd", target)) return true;
        // A separate error code keeps one unreadable fd folder from ending the walk over the other
        // processes.
        std::error_code fd_ec;
        fs::directory_iterator fds(proc / "fd", fd_ec);
        for (; !fd_ec && fds != fs::directory_iterator(); fds.increment(fd_ec))
            if (link_names(fds->path(), target)) return true;
    }
    return false;
}

}  // namespace velkora::platform
