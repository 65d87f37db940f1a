#pragma once
// Reading the bytes a URL names, with a size cap: "file://" URLs of this machine from disk (a
// regular file only), "http://" and "https://" URLs over the network (redirects only to http and
// https, 5 s to connect, 15 s in all). Any other URL is refused.

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velkora::platform {

// The error is a short text of what failed. A download ends early once `cancel` is set.
std::expected<std::string, std::string> read_url_bytes(std::string_view url, std::size_t max_bytes,
                                                       const std::atomic<bool>* cancel = nullptr);

}  // namespace velkora::platform
