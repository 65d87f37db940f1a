#pragma once
// Drawing on the root window of a test's X server, and defining monitors on it, so that screen
// capture has known content to find.

#include <cstdint>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace velkora::testing {

class X11Canvas {
public:
    explicit X11Canvas(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
        if (display_ == nullptr) return;
        // A test may end the server while the canvas is open: run on instead of exiting.
        XSetIOErrorExitHandler(display_, [](Display*, void*) {}, nullptr);
    }
    ~X11Canvas() {
        if (display_ == nullptr) return;
        XCloseDisplay(display_);
    }
    X11Canvas(const X11Canvas&) = delete;
    X11Canvas& operator=(const X11Canvas&) = delete;

    bool ok() const { return display_ != nullptr; }

    // Fills a rectangle of the root with 0xRRGGBB (a 24-bit TrueColor screen) and waits until
    // the server has drawn it. The GC lives only as long as the drawing: one kept past a server
    // that a test ends could not be freed any more.
    void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        XSetForeground(display_, gc, rgb);
        XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y, width, height);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    // Adds a monitor (RandR 1.5) covering the given part of the screen.
    void add_monitor(const std::string& name, int x, int y, int width, int height) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
        monitor->name = XInternAtom(display_, name.c_str(), False);
        monitor->x = x;
        monitor->y = y;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = 1;
        monitor->mheight = 1;
        XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
        XRRFreeMonitors(monitor);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
};

}  // namespace velkora::testing
