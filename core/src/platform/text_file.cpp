/*
 * Reads a file in 16 KiB chunks into one string, returning failures as the system's text, with an
 * optional UTF-8 check on top.
 */
#include "platform/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/text.hpp"

namespace velkora::platform {

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::unexpected(std::system_category().message(errno));
    std::string text;
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    // Saved before fclose, which may change errno. On Linux a directory opens for reading and
    // fails only at the first fread.
    const int read_error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (read_error != 0) return std::unexpected(std::system_category().message(read_error));
    return text;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_file_bytes(path);
    // A failed read passes through with its own error.
    if (text && !util::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace velkora::platform
