#include "host/opener.hpp"

#include <gio/gio.h>

namespace velkora::shell {

bool is_openable_url(std::string_view url) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
        if (url.starts_with(prefix)) return true;
    return false;
}

std::expected<void, std::string> launch_with_system_handler(const std::string& url) {
    if (!is_openable_url(url)) return std::unexpected("Failed to open url " + url + ": unsupported scheme");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The message is copied into the text before g_clear_error frees it.
        std::string text = "Failed to open url " + url + ": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace velkora::shell
