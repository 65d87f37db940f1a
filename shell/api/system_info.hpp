#pragma once
// What the settings page shows of the system, and opening the shell's folders in the desktop's
// file manager.
//   osPlatform: PRETTY_NAME of os-release (else NAME, else "Linux")
//   osVersion:  VERSION_ID (else VERSION, else "unknown")
//   osBuild:    the kernel release (uname), else BUILD_ID, else "unknown"
//   arch:       the machine (uname), else "x86_64"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::shell {

struct SystemInfo {
    std::string os_platform;
    std::string os_version;
    std::string os_build;
    std::string arch;
};

// The key=value lines of os-release, values unquoted.
std::map<std::string, std::string> parse_os_release(std::string_view text);

struct SystemSources {
    std::vector<std::filesystem::path> os_release = {"/etc/os-release", "/usr/lib/os-release"};
    std::optional<std::string> kernel_release;  // none: uname
    std::optional<std::string> machine;         // none: uname
};

SystemInfo get_system_info(const SystemSources& sources = {});
// Compact, keys in the order osPlatform, osVersion, osBuild, arch.
nlohmann::ordered_json system_info_json(const SystemInfo& info);

// Hands a folder to the desktop's file manager.
using FolderOpener = std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;
// GIO's default handler for the folder's file address, else `xdg-open` with the path as its one
// argument. "Failed to open directory: " and the cause.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder);

std::expected<void, std::string> open_shell_config_dir(const std::filesystem::path& config_dir, const FolderOpener& open);
std::expected<void, std::string> open_layouts_dir(const std::filesystem::path& config_dir, const FolderOpener& open);

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velkora::shell
