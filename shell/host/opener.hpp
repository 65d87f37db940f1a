#pragma once
// Opening addresses outside the shell with the system's handlers. Only web, mail and phone
// addresses ("http:", "https:", "mailto:", "tel:") are ever handed on; nothing runs through a shell.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velkora::shell {

// Hands an address to the program that opens it.
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;

// True for the schemes the opener hands on, written in lower case as the address scope wants them.
bool is_openable_url(std::string_view url);

// The system's default handler for the address (GIO); "Failed to open url <url>: <cause>".
std::expected<void, std::string> launch_with_system_handler(const std::string& url);

}  // namespace velkora::shell
