#pragma once
// Reading a whole file. The error texts are the system's ("No such file or directory",
// "Is a directory", "Permission denied", ...), plus "stream did not contain valid UTF-8" for a
// text file that is not UTF-8.

#include <expected>
#include <filesystem>
#include <string>

namespace velkora::platform {

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace velkora::platform
