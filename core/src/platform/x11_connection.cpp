#include "platform/x11_connection.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velkora::platform {

namespace {

// Never destroyed: threads that run until the process ends (the display power monitor) use them.
std::mutex& trap_mutex = *new std::mutex;
auto& traps = *new std::map<Display*, std::optional<XErrorEvent>>;  // displays watched, with their first error

int record_error(Display* display, XErrorEvent* event) {
    std::lock_guard lock(trap_mutex);
    auto it = traps.find(display);
    if (it != traps.end() && !it->second) it->second = *event;
    return 0;
}

// A connection that is being opened by this thread, and where to go when its server goes away
// before XOpenDisplay returned (before its own exit handler can be set).
thread_local std::jmp_buf* opening = nullptr;
thread_local Display* abandoned = nullptr;

// Xlib's default handler of a lost connection exits; this one returns, and the connection's own
// exit handler decides (ours mark the connection lost, Xlib's default still exits). During our
// own XOpenDisplay there is no exit handler of ours yet: the open is abandoned instead.
int on_io_error(Display* display) {
    if (opening != nullptr) {
        abandoned = display;
        std::longjmp(*opening, 1);
    }
    return 0;
}

// The half-open connections of servers that went away while we connected: kept, never used.
void keep_abandoned(Display* display) {
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::vector<Display*>;
    std::lock_guard lock(mutex);
    kept.push_back(display);
}

// XOpenDisplay that returns null, instead of ending the process, when the server goes away
// during its round trips. Only Xlib's C frames lie between here and the handler's jump.
Display* open_display(const char* name) {
    std::jmp_buf back;
    if (setjmp(back) != 0) {
        opening = nullptr;
        keep_abandoned(abandoned);
        return nullptr;
    }
    opening = &back;
    Display* display = XOpenDisplay(name);
    opening = nullptr;
    return display;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(record_error);
        XSetIOErrorHandler(on_io_error);
    });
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
    Display* display = open_display(name);
    if (display == nullptr) return std::unexpected("cannot open X display \"" + std::string(name) + "\"");
    // No request is made before the handler is in place, so the connection cannot break unseen.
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
