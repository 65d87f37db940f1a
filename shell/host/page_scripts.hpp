#pragma once
// The scripts that the host places in the top frame of its page before the page's own scripts run.
//
// The page script (the page's own script world) defines `window.__VELKORA__`:
//   invoke(cmd, args) -> Promise: a shell command or a page service operation ("window.minimize");
//       resolves with the JSON answer, rejects with the error text;
//   listen(event, handler) -> Promise<unlisten>: handler({event, id, payload}) for every shell
//       event of that name until unlisten() is called;
//   os: {platform, family, type, arch, eol, exe_extension} of the machine.
// It also turns clicks on outgoing links into `opener.open_url` calls, and presses on elements
// marked `data-velkora-drag-region` into `window.start_dragging` (a double click into
// `window.internal_toggle_maximize`).
//
// The relay script runs in a script world of its own, the only world that knows the bridge address
// (a path of the page scheme with a secret of the host's); page scripts and frames cannot reach
// it. It hands the page script one end of a message channel and posts each call to that address,
// whose answer is the call's; shell events reach the page through its one dispatch function.

#include <string>
#include <string_view>

namespace velkora::shell {

inline constexpr const char* bridge_world_name = "velkora-bridge";
// The page scheme's path under which the bridge address lies.
inline constexpr std::string_view bridge_path = "/.velkora-bridge/";

struct OsValues {
    std::string platform = "linux";
    std::string family = "unix";
    std::string type = "linux";
    std::string arch;
    std::string eol = "\n";
    std::string exe_extension;
};

// The values of this machine (arch from uname).
OsValues current_os_values();

std::string page_api_script(const OsValues& os);
// The relay script, posting calls to `bridge_address` (an absolute address).
std::string bridge_relay_script(const std::string& bridge_address);
// A fresh secret for a bridge address: 32 hexadecimal digits from the system's random source.
std::string new_bridge_secret();

// The call that hands one shell event to the page, to be run in `bridge_world_name`.
std::string event_dispatch_call(std::string_view event, const std::string& payload_literal);

}  // namespace velkora::shell
