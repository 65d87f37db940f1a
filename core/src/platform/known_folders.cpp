/*
 * Finds the user's configuration and data folders by trying sources in order: the XDG variable,
 * then HOME, then the account entry. Each public function names its variable and its fallback, and
 * resolve does the rest through the FolderSources callbacks. Nothing here creates a folder or
 * checks that it exists.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velkora::platform {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value counts as no value, so the caller moves on to its next source.
std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> home_dir(const FolderSources& sources) {
    if (sources.env)
        if (auto home = absolute_dir(sources.env("HOME"))) return home;
    if (sources.account_home) return absolute_dir(sources.account_home());
    return std::nullopt;
}

// With XDG_CONFIG_HOME=conf and HOME=/home/u, the relative value is passed over and the result is
// /home/u/.config.
std::optional<fs::path> resolve(const FolderSources& sources, std::string_view xdg_name, const fs::path& under_home) {
    if (sources.env)
        if (auto dir = absolute_dir(sources.env(xdg_name))) return dir;
    if (auto home = home_dir(sources)) return *home / under_home;
    return std::nullopt;
}

std::optional<std::string> account_home_of_this_user() {
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no fixed limit, hence the 16384 start.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit; the buffer doubles until it does or has reached 1 MiB.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // Copied because pw_dir points into buffer, which ends with this function.
    return std::string(found->pw_dir);
}

}  // namespace

FolderSources process_folder_sources() {
    return FolderSources{
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        account_home_of_this_user,
    };
}

std::optional<fs::path> roaming_app_data_dir(const FolderSources& sources) {
    return resolve(sources, "XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> local_app_data_dir(const FolderSources& sources) {
    return resolve(sources, "XDG_DATA_HOME", fs::path(".local") / "share");
}

std::optional<fs::path> roaming_app_data_dir() {
    return roaming_app_data_dir(process_folder_sources());
}

std::optional<fs::path> local_app_data_dir() {
    return local_app_data_dir(process_folder_sources());
}

}  // namespace velkora::platform
