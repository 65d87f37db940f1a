#include "platform/x11_error_trap.hpp"

#include <csetjmp>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velkora::platform::x11 {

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

// A connection that this thread is opening, and where to go when its server goes away before
// XOpenDisplay returned.
thread_local std::jmp_buf* opening = nullptr;
thread_local Display* abandoned = nullptr;

int on_io_error(Display* display) {
    if (opening != nullptr) {
        abandoned = display;
        std::longjmp(*opening, 1);
    }
    std::fprintf(stderr, "X connection to %s broken (explicit kill or server shutdown).\n", DisplayString(display));
    return 0;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(record_error);
        XSetIOErrorHandler(on_io_error);
    });
}

// The half-open connections of servers that went away while we connected: kept, never used.
void keep_abandoned(Display* display) {
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::vector<Display*>;
    std::lock_guard lock(mutex);
    kept.push_back(display);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    install_handlers();
    std::lock_guard lock(trap_mutex);
    traps[display_].reset();
}

ErrorTrap::~ErrorTrap() {
    std::lock_guard lock(trap_mutex);
    traps.erase(display_);
}

std::optional<XErrorEvent> ErrorTrap::take() {
    std::lock_guard lock(trap_mutex);
    return std::exchange(traps[display_], std::nullopt);
}

void survive_lost_connection(Display* display, XIOErrorExitHandler on_lost, void* data) {
    install_handlers();
    XSetIOErrorExitHandler(display, on_lost, data);
}

// Only Xlib's C frames lie between here and the handler's jump.
Display* open_display(const char* name) {
    install_handlers();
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

std::string error_text(Display* display, const XErrorEvent& error) {
    char buffer[256] = {};
    XGetErrorText(display, error.error_code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace velkora::platform::x11
