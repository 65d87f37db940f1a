#pragma once
// The core's command line.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora::runtime {

struct CoreOptions {
    std::optional<std::string> log_dir;
    std::optional<std::string> config_dir;
    bool crash_test = false;
    bool disable_pause_mode = false;
    bool bundled_plugins_only = false;
};

// Reads the arguments after the program name. "--log-dir" and "--config-dir" take the next
// argument verbatim (even one that starts with "--"; the later occurrence wins); the three flags
// set themselves; anything else is skipped one argument at a time. The error is the text for
// standard error ("--config-dir requires a value") when a value option is the last argument.
std::expected<CoreOptions, std::string> parse_core_options(std::span<const std::string_view> args);

}  // namespace velkora::runtime
