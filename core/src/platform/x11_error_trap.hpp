#pragma once
// Xlib has one error handler per process, and its default one ends the program. Every X11
// back-end of this layer runs the requests that the server may refuse (a grab another client
// holds, a window that went away) inside this trap: the handler is swapped in under one mutex,
// the requests are sent, XSync waits for the server's verdict, and the first error of that
// display is handed back. Errors of other displays that arrive meanwhile are ignored.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <X11/Xlib.h>

namespace velkora::platform::x11 {

namespace detail {
inline std::mutex error_mutex;
inline Display* watched_display = nullptr;
inline std::optional<XErrorEvent> first_error;

inline int record_error(Display* display, XErrorEvent* event) {
    if (display == watched_display && !first_error) first_error = *event;
    return 0;
}
}  // namespace detail

// Runs `requests` and waits for the server's verdict on them.
template <class F>
std::optional<XErrorEvent> with_error_trap(Display* display, F&& requests) {
    std::lock_guard lock(detail::error_mutex);
    detail::watched_display = display;
    detail::first_error.reset();
    auto previous = XSetErrorHandler(detail::record_error);
    std::forward<F>(requests)();
    XSync(display, False);
    XSetErrorHandler(previous);
    detail::watched_display = nullptr;
    return std::exchange(detail::first_error, std::nullopt);
}

// Lets the program run on when the connection of `display` breaks: `on_lost` is called instead
// of ending the program, and the display is of no further use. The connections of other displays
// still end the program as Xlib does by default.
inline void survive_lost_connection(Display* display, XIOErrorExitHandler on_lost, void* data) {
    static std::once_flag once;
    // The process-wide handler only reports; what follows is the display's own exit handler.
    std::call_once(once, [] {
        XSetIOErrorHandler([](Display* broken) {
            std::fprintf(stderr, "X connection to %s broken (explicit kill or server shutdown).\n",
                         DisplayString(broken));
            return 0;
        });
    });
    XSetIOErrorExitHandler(display, on_lost, data);
}

inline std::string error_text(Display* display, const XErrorEvent& error) {
    char buffer[256] = {};
    XGetErrorText(display, error.error_code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace velkora::platform::x11
