/*
 * Opens the display named by the environment and records the loss of its server in a LossState.
 * That state lives on the heap because Xlib keeps a pointer to it: the address must stay the same
 * when the X11Connection is moved.
 */
#include "platform/x11_connection.hpp"

#include <cerrno>
#include <cstdlib>

#include "platform/x11_error_trap.hpp"

namespace velkora::platform {

std::string x11_display_name() {
    const char* name = std::getenv("DISPLAY");
    return name == nullptr ? std::string() : std::string(name);
}

X11Connection::X11Connection(Display* display, std::unique_ptr<LossState> state, std::string name)
    : display_(display), state_(std::move(state)), name_(std::move(name)) {}

X11Connection::~X11Connection() {
    // Runs before state_ is destroyed, so a loss noticed while closing can still be recorded. A
    // moved-from connection holds null and closes nothing.
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::expected<X11Connection, std::string> X11Connection::open() {
    std::string name = x11_display_name();
    if (name.empty()) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    Display* display = x11::open_display(name.c_str());
    if (display == nullptr) return std::unexpected("cannot open X display \"" + name + "\"");
    // No request is made before the handler is in place, so the connection cannot break unseen.
    auto state = std::make_unique<LossState>();
    x11::survive_lost_connection(
        display,
        [](Display*, void* data) {
            auto* s = static_cast<LossState*>(data);
            s->lost = true;
            s->error = errno;
        },
        state.get());
    return X11Connection(display, std::move(state), std::move(name));
}

}  // namespace velkora::platform
