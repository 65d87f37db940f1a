#pragma once
// Xlib has one error handler and one handler of lost connections per process, and its default
// ones end the program. Every X11 back-end of this layer goes through this module instead:
//   - one process-wide error handler, installed on first use, records the first error of each
//     display that a trap is watching and ignores every other error; traps of different
//     displays (on different threads) work independently;
//   - one process-wide handler of lost connections returns, so that what follows is decided by
//     the display's own exit handler: `survive_lost_connection` sets one that lets the program
//     run on; displays without one still end the program as Xlib does by default;
//   - `open_display` fails, instead of ending the program, when the server goes away while it
//     connects (before an exit handler of the new display can be set), and instead of waiting
//     for ever when the server accepts the connection but never answers it.

#include <chrono>
#include <optional>
#include <string>

#include <X11/Xlib.h>

namespace velkora::platform::x11 {

// Records the first protocol error of one display while it lives; one display has at most one
// trap at a time.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error recorded since the trap was set or last taken.
    std::optional<XErrorEvent> take();

private:
    Display* display_;
};

// Runs `requests` and waits for the server's verdict on them.
template <class F>
std::optional<XErrorEvent> with_error_trap(Display* display, F&& requests) {
    ErrorTrap trap(display);
    static_cast<F&&>(requests)();
    XSync(display, False);
    return trap.take();
}

// Lets the program run on when the connection of `display` breaks: `on_lost` is called instead
// of ending the program, and the display is of no further use.
void survive_lost_connection(Display* display, XIOErrorExitHandler on_lost, void* data);

// XOpenDisplay, or null also when the server went away during the connection's set-up or did not
// finish it within `wait`. Connections are set up one at a time: while one that its server never
// answers is pending, every later call waits out its own `wait` and fails.
Display* open_display(const char* name, std::chrono::milliseconds wait = std::chrono::seconds(5));

std::string error_text(Display* display, const XErrorEvent& error);

}  // namespace velkora::platform::x11
