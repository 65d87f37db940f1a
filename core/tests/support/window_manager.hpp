#pragma once
// A client of a private X display that plays the window manager's part for the focus watcher:
// it makes windows that carry a process id (_NET_WM_PID) and a title (_NET_WM_NAME) and says on
// the root window which one is active (_NET_ACTIVE_WINDOW). Every change is synced, so the
// server has sent its notifications when a call returns.

#include <cstdint>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velkora::testing {

class FakeWindowManager {
public:
    explicit FakeWindowManager(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~FakeWindowManager() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    bool open() const { return display_ != nullptr; }

    unsigned long window(std::uint32_t pid, const std::string& title) {
        const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
        const unsigned long value = pid;
        XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        set_title(w, title);
        return w;
    }
    void set_title(unsigned long w, const std::string& title) {
        XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XSync(display_, False);
    }
    void activate(unsigned long w) {
        const unsigned long value = w;
        XChangeProperty(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(display_, False);
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    Display* display_;
};

}  // namespace velkora::testing
