/*
 * Fills a CoreOptions from the command line in one left-to-right pass, starting from the struct's
 * defaults and stopping at the first error.
 */
#include "runtime/core_options.hpp"

namespace velkora::runtime {

std::expected<CoreOptions, std::string> parse_core_options(std::span<const std::string_view> args) {
    CoreOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--log-dir" || arg == "--config-dir") {
            // Checked before args[++i] below, which would otherwise read past the end.
            if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " requires a value");
            auto& slot = arg == "--log-dir" ? options.log_dir : options.config_dir;
            // The increment consumes the value, so "--log-dir --crash-test" leaves crash_test
            // false.
            slot = std::string(args[++i]);
        } else if (arg == "--crash-test") {
            options.crash_test = true;
        } else if (arg == "--disable-pause-mode") {
            options.disable_pause_mode = true;
        } else if (arg == "--bundled-plugins-only") {
            options.bundled_plugins_only = true;
        }
    }
    return options;
}

}  // namespace velkora::runtime
