#pragma once
// Programs on disk: this process's own executable, and whether a path can be run as a program
// (executables have no extension here: a regular file with an execute bit counts).

#include <expected>
#include <filesystem>
#include <string>

namespace velkora::platform {

// The absolute path of the running executable, or the error text.
std::expected<std::filesystem::path, std::string> current_exe_path();

// True for a regular file (symlinks followed) with at least one execute bit set.
bool is_program(const std::filesystem::path& path);

}  // namespace velkora::platform
