/*
 * Gives tests a temporary folder and simple reads, writes and waits on files. Cleaning up and
 * creating parent folders pass over errors, so a failure there is not reported to the test.
 */
#include "support/test_files.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace velkora::shell::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp fills in the six X in place, hence the writable string. If it fails, `path_` stays
    // empty and the destructor has nothing to remove.
    if (::mkdtemp(pattern.data())) path_ = fs::canonical(pattern);
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Folders a test made read-only are opened again first, so that everything goes.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    // Each folder is opened while the iterator stands on it, before the next increment goes
    // inside. Symbolic links are left out because the change would reach the folder they point to.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
    std::error_code ignored;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary) << bytes;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look finds a file that came during the final sleep, and makes a limit of zero a
    // single check. The file may still be incomplete.
    return fs::exists(path);
}

}  // namespace velkora::shell::testing
