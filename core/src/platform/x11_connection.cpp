#include "platform/x11_connection.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace velkora::platform {

namespace {

std::mutex trap_mutex;
std::map<Display*, std::optional<XErrorEvent>> traps;  // displays watched, with their first error

int record_error(Display* display, XErrorEvent* event) {
    std::lock_guard lock(trap_mutex);
    auto it = traps.find(display);
    if (it != traps.end() && !it->second) it->second = *event;
    return 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(record_error); });
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
    install_error_handler();
    std::lock_guard lock(trap_mutex);
    traps[display_].reset();
}

X11ErrorTrap::~X11ErrorTrap() {
    std::lock_guard lock(trap_mutex);
    traps.erase(display_);
}

std::optional<XErrorEvent> X11ErrorTrap::take() {
    std::lock_guard lock(trap_mutex);
    return std::exchange(traps[display_], std::nullopt);
}

std::string x11_error_text(Display* display, int error_code) {
    char buffer[256] = {};
    XGetErrorText(display, error_code, buffer, sizeof buffer);
    return buffer;
}

X11Connection::X11Connection(Display* display, std::unique_ptr<LossState> state)
    : display_(display), state_(std::move(state)) {}

X11Connection::~X11Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::expected<X11Connection, std::string> X11Connection::open() {
    install_error_handler();
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return std::unexpected("cannot open X display \"" + std::string(name) + "\"");
    auto state = std::make_unique<LossState>();
    // Returning from the exit handler leaves the connection marked broken instead of exiting.
    XSetIOErrorExitHandler(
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
