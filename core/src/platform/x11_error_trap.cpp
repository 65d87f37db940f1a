#include "platform/x11_error_trap.hpp"

#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread_name.hpp"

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

namespace {

// Only Xlib's C frames lie between here and the handler's jump.
Display* open_display_blocking(const char* name) {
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

// One connection is set up at a time, on a thread of its own. A server that accepts the
// connection but never answers its set-up (one that is stopped, resetting or grabbed by another
// client) keeps that thread, and Xlib's global lock, for ever; the callers give up instead.
struct Opener {
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;  // a connection is being set up
};
Opener& opener = *new Opener;

struct Attempt {
    bool done = false;
    bool wanted = true;  // false once the caller gave up
    Display* display = nullptr;
};

}  // namespace

Display* open_display(const char* name, std::chrono::milliseconds wait) {
    install_handlers();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(opener.mutex);
    if (!opener.changed.wait_until(lock, deadline, [] { return !opener.busy; })) return nullptr;
    auto attempt = std::make_shared<Attempt>();
    auto thread = spawn_named_thread("x11-open", [name = std::string(name), attempt] {
        Display* display = open_display_blocking(name.c_str());
        {
            std::lock_guard done_lock(opener.mutex);
            opener.busy = false;
            attempt->done = true;
            if (attempt->wanted) attempt->display = std::exchange(display, nullptr);
            opener.changed.notify_all();
        }
        if (display != nullptr) {
            // Connected after its caller gave up. Closing talks to the server, which may be gone
            // by now: its loss must not end the program.
            XSetIOErrorExitHandler(display, [](Display*, void*) {}, nullptr);
            XCloseDisplay(display);
        }
    });
    if (!thread) return nullptr;
    opener.busy = true;
    thread->detach();
    if (!opener.changed.wait_until(lock, deadline, [&] { return attempt->done; })) {
        attempt->wanted = false;
        return nullptr;
    }
    return attempt->display;
}

std::string error_text(Display* display, const XErrorEvent& error) {
    char buffer[256] = {};
    XGetErrorText(display, error.error_code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace velkora::platform::x11
