/*
 * Switches are found by exact search and the port by a separate scan, so their order on the
 * command line does not matter.
 */
#include "api/launch_flags.hpp"

#include <algorithm>

namespace velkora::shell {

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value never passes 655359 and cannot overflow 32 bits
        // however long the text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool has_argument(const std::vector<std::string>& args, std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

ShellLaunchFlags parse_launch_flags(const std::vector<std::string>& args) {
    ShellLaunchFlags flags;
    // The search does not skip option values: "--ws-port --show-watermark" sets the watermark flag
    // and gives no port.
    flags.shutdown_request = has_argument(args, "--core-shutdown-ui");
    flags.watermark = has_argument(args, "--show-watermark");
    flags.silent_start = has_argument(args, "--autostart-silent");
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--ws-port") continue;
        if (auto port = parse_decimal_u16(args[i + 1]); port && *port != 0) flags.ws_port = port;
        break;
    }
    return flags;
}

}  // namespace velkora::shell
