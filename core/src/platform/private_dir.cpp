/*
 * Makes a freshly named folder through mkdtemp and turns a failure into the system's error text.
 */
#include "platform/private_dir.hpp"

#include <cerrno>
#include <system_error>

#include <stdlib.h>

namespace velkora::platform {

std::expected<std::filesystem::path, std::string> make_private_dir(const std::filesystem::path& parent,
                                                                   std::string_view prefix) {
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // path.
    std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::system_category()).message());
    return std::filesystem::path(pattern);
}

}  // namespace velkora::platform
