#pragma once
// The one-byte commands of the core runtime's command loop, and its queue. The tray, the hot-key
// handler, the control socket and the entry (after a start-up time-out) send them.

#include <cstdint>
#include <optional>

#include "util/channel.hpp"

namespace velkora::api {

enum class RuntimeCommand : std::uint8_t {
    turn_all_lights_on = 0,
    turn_all_lights_off = 1,
    toggle_all_lights = 2,
    increase_all_brightness = 3,
    decrease_all_brightness = 4,
    open_ui = 5,
    shutdown = 7,
};

using RuntimeCommandSender = util::Sender<RuntimeCommand>;
using RuntimeCommandReceiver = util::Receiver<RuntimeCommand>;

// The global lighting action (0 to 4) a command carries, if it is one.
constexpr std::optional<std::uint8_t> global_action_code(RuntimeCommand command) {
    const auto code = static_cast<std::uint8_t>(command);
    if (code <= 4) return code;
    return std::nullopt;
}

}  // namespace velkora::api
