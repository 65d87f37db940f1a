#pragma once
// The catalogue's start-up job: imports what waits in the drop folders, decides the scan roots,
// builds the three plugin registries and loads the enabled states. Blocking; the core runs it on
// its blocking pool. Only a failed registry build fails it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "plugin/core/dirs.hpp"

namespace velkora::api {
class EventSink;
struct SharedStartupStatus;
}

namespace velkora::plugin::core {

// The error is "Plugin init failed: " followed by the registry build's error.
std::expected<void, std::string> bootstrap_plugins(const std::filesystem::path& config_dir, PluginSourceMode mode,
                                                   api::SharedStartupStatus& status, api::EventSink& sink);

// The same with the built-in plugin folder given by the caller (tests).
std::expected<void, std::string> bootstrap_plugins(const std::filesystem::path& config_dir, PluginSourceMode mode,
                                                   api::SharedStartupStatus& status, api::EventSink& sink,
                                                   const std::optional<std::filesystem::path>& builtin_dir);

}  // namespace velkora::plugin::core
