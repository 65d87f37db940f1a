#pragma once
// What the shell's command line asks for. The whole argument list is searched, the program path
// included; options are matched exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::shell {

struct ShellLaunchFlags {
    std::optional<std::uint16_t> ws_port;  // "--ws-port" and the element after it; 1 to 65535
    bool shutdown_request = false;         // "--core-shutdown-ui"
    bool watermark = false;                // "--show-watermark"
    bool silent_start = false;             // "--autostart-silent"

    friend bool operator==(const ShellLaunchFlags&, const ShellLaunchFlags&) = default;
};

// Only the first "--ws-port" that has an element after it counts; a value that is not an
// optional "+" and decimal digits up to 65535, or is 0, gives no port.
ShellLaunchFlags parse_launch_flags(const std::vector<std::string>& args);

// An optional leading "+", then one or more decimal digits, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

bool has_argument(const std::vector<std::string>& args, std::string_view option);

}  // namespace velkora::shell
