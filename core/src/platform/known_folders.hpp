#pragma once
// The user's application-data folders.
//   roaming: $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config
//   local:   $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share
// where <home> is $HOME when it is an absolute path, else the home folder of the user's
// account entry. None of them: no folder, and the caller decides what that means.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::platform {

// Where the folders are looked up; tests give their own table.
struct FolderSources {
    std::function<std::optional<std::string>(std::string_view name)> env;
    std::function<std::optional<std::string>()> account_home;
};

// The process environment and the account database.
FolderSources process_folder_sources();

std::optional<std::filesystem::path> roaming_app_data_dir(const FolderSources& sources);
std::optional<std::filesystem::path> local_app_data_dir(const FolderSources& sources);

std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace velkora::platform
