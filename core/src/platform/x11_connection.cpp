#include "platform/x11_connection.hpp"

#include <cerrno>
#include <cstdlib>

#include "platform/x11_error_trap.hpp"

namespace velkora::platform {

X11Connection::X11Connection(Display* display, std::unique_ptr<LossState> state)
    : display_(display), state_(std::move(state)) {}

X11Connection::~X11Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::expected<X11Connection, std::string> X11Connection::open() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    Display* display = x11::open_display(name);
    if (display == nullptr) return std::unexpected("cannot open X display \"" + std::string(name) + "\"");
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
    return X11Connection(display, std::move(state));
}

}  // namespace velkora::platform
