#pragma once
// Services that several UI API methods share: the start-up status as the methods read it, and
// opening a folder in the desktop's file manager.

#include <expected>
#include <filesystem>
#include <string>

#include "api/startup_status.hpp"
#include "runtime/startup_status.hpp"

namespace velkora::server {

// A copy of the three phases, taken under the status lock.
api::StartupStatus startup_status_snapshot(const runtime::SharedStartupStatus& status);

// Starts the file manager (`xdg-open`, found in PATH) on the folder with the absolute path as its
// one argument, through an argument vector and without waiting for it or reading its exit
// status. Only a program that cannot be started is an error: "Failed to open directory: " and the
// system's text. A folder that does not exist is handed on all the same.
std::expected<void, std::string> open_in_explorer(const std::filesystem::path& path);

}  // namespace velkora::server
