#include "api/region_overlay.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/thread_name.hpp"

namespace velkora::shell {

namespace {

using namespace std::chrono_literals;

// X11 window sizes are 16-bit quantities.
constexpr std::uint32_t kRegionOverlayMaxSide = 32767;
constexpr unsigned long kRegionOverlayOpacity = 0x8C8C8C8CUL;  // 140 of 255

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

std::expected<DisplayHandle, std::string> open_own_display() {
    const char* name = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected("Cannot open X display " + std::string(name && *name ? name : "(DISPLAY is not set)"));
    return DisplayHandle(display);
}

std::string grab_status_text(int status) {
    switch (status) {
    case AlreadyGrabbed: return "AlreadyGrabbed";
    case GrabInvalidTime: return "GrabInvalidTime";
    case GrabNotViewable: return "GrabNotViewable";
    case GrabFrozen: return "GrabFrozen";
    default: return std::to_string(status);
    }
}

unsigned long grey_pixel(Display* display, unsigned short level) {
    XColor color{};
    color.red = color.green = color.blue = static_cast<unsigned short>(level * 257);
    color.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &color))
        return level >= 128 ? WhitePixel(display, DefaultScreen(display)) : BlackPixel(display, DefaultScreen(display));
    return color.pixel;
}

struct OverlayState {
    bool dragging = false;
    std::int32_t start_x = 0;
    std::int32_t start_y = 0;
    std::optional<RegionRect> result;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t current_x = 0;
    std::int32_t current_y = 0;
};

void paint(Display* display, Window window, GC gc, const OverlayState& state, unsigned long black,
           unsigned long light, unsigned long white) {
    XSetForeground(display, gc, black);
    XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(state.width), static_cast<unsigned>(state.height));
    if (state.dragging) {
        auto clamp_x = [&](std::int32_t v) { return std::clamp(v, 0, state.width); };
        auto clamp_y = [&](std::int32_t v) { return std::clamp(v, 0, state.height); };
        const int left = std::min(clamp_x(state.start_x), clamp_x(state.current_x));
        const int right = std::max(clamp_x(state.start_x), clamp_x(state.current_x));
        const int top = std::min(clamp_y(state.start_y), clamp_y(state.current_y));
        const int bottom = std::max(clamp_y(state.start_y), clamp_y(state.current_y));
        if (right > left && bottom > top) {
            XSetForeground(display, gc, light);
            XFillRectangle(display, window, gc, left, top, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top));
            XSetForeground(display, gc, white);
            // A white border two pixels wide inside the rectangle.
            for (int inset = 0; inset < 2; ++inset) {
                const int w = right - left - 2 * inset;
                const int h = bottom - top - 2 * inset;
                if (w <= 0 || h <= 0) break;
                XDrawRectangle(display, window, gc, left + inset, top + inset, static_cast<unsigned>(w - 1),
                               static_cast<unsigned>(h - 1));
            }
        }
    }
    XFlush(display);
}

}  // namespace

std::expected<std::vector<MonitorArea>, std::string> list_monitors() {
    auto display = open_own_display();
    if (!display) return std::unexpected(display.error());
    Display* d = display->get();
    const Window root = DefaultRootWindow(d);
    std::vector<MonitorArea> monitors;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(d, root, True, &count);
        for (int i = 0; infos && i < count; ++i)
            monitors.push_back(MonitorArea{infos[i].x, infos[i].y, static_cast<std::uint32_t>(infos[i].width),
                                           static_cast<std::uint32_t>(infos[i].height), 1.0});
        if (infos) XRRFreeMonitors(infos);
    }
    if (monitors.empty()) {
        const int screen = DefaultScreen(d);
        monitors.push_back(MonitorArea{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                                       static_cast<std::uint32_t>(DisplayHeight(d, screen)), 1.0});
    }
    return monitors;
}

std::expected<MonitorArea, std::string> resolve_target_monitor(const std::vector<MonitorArea>& monitors,
                                                               std::uint64_t index,
                                                               std::optional<std::uint32_t> width,
                                                               std::optional<std::uint32_t> height) {
    if (width && height)
        for (const MonitorArea& monitor : monitors)
            if (monitor.width == *width && monitor.height == *height) return monitor;
    if (index >= monitors.size())
        return std::unexpected("Display index " + std::to_string(index) + " out of range (have " +
                               std::to_string(monitors.size()) + " monitors)");
    return monitors[index];
}

std::optional<RegionRect> region_from_drag(bool dragging, std::int32_t start_x, std::int32_t start_y,
                                           std::int32_t end_x, std::int32_t end_y, std::int32_t width,
                                           std::int32_t height) {
    if (!dragging) return std::nullopt;
    const std::int32_t x0 = std::clamp(start_x, 0, width);
    const std::int32_t x1 = std::clamp(end_x, 0, width);
    const std::int32_t y0 = std::clamp(start_y, 0, height);
    const std::int32_t y1 = std::clamp(end_y, 0, height);
    const auto w = static_cast<std::uint32_t>(x0 > x1 ? x0 - x1 : x1 - x0);
    const auto h = static_cast<std::uint32_t>(y0 > y1 ? y0 - y1 : y1 - y0);
    if (w < 3 || h < 3) return std::nullopt;
    return RegionRect{static_cast<std::uint32_t>(std::min(x0, x1)), static_cast<std::uint32_t>(std::min(y0, y1)), w, h};
}

RegionOutcome run_region_overlay_window(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        const std::function<void()>& on_ready) {
    if (width > kRegionOverlayMaxSide)
        return std::unexpected("Monitor width " + std::to_string(width) + " exceeds X11 window size limits");
    if (height > kRegionOverlayMaxSide)
        return std::unexpected("Monitor height " + std::to_string(height) + " exceeds X11 window size limits");
    if (width == 0 || height == 0) return std::unexpected(std::string("Target monitor has an invalid size"));

    auto display = open_own_display();
    if (!display) return std::unexpected(display.error());
    Display* d = display->get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);

    const Cursor cursor = XCreateFontCursor(d, XC_crosshair);
    if (cursor == None) return std::unexpected(std::string("XCreateFontCursor failed: no crosshair cursor"));

    OverlayState state;
    state.width = static_cast<std::int32_t>(width);
    state.height = static_cast<std::int32_t>(height);

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.cursor = cursor;
    attributes.background_pixel = BlackPixel(d, screen);
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            StructureNotifyMask;
    const Window window = XCreateWindow(d, root, x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWCursor | CWBackPixel | CWEventMask, &attributes);
    if (window == None) {
        XFreeCursor(d, cursor);
        return std::unexpected(std::string("XCreateWindow failed"));
    }
    XStoreName(d, window, "VelkoraScreenRegionOverlay");
    XClassHint hint{const_cast<char*>("velkora"), const_cast<char*>("VelkoraScreenRegionOverlay")};
    XSetClassHint(d, window, &hint);
    // Translucent where a compositor honours the opacity hint; opaque dimming otherwise.
    const unsigned long opacity = kRegionOverlayOpacity;
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&opacity), 1);

    const unsigned long black = BlackPixel(d, screen);
    const unsigned long light = grey_pixel(d, 242);
    const unsigned long white = WhitePixel(d, screen);
    GC gc = XCreateGC(d, window, 0, nullptr);

    XMapRaised(d, window);
    // Wait until the window is on the screen before taking the pointer and the keyboard.
    for (XEvent event;;) {
        XWindowEvent(d, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    auto cleanup = [&] {
        XUngrabPointer(d, CurrentTime);
        XUngrabKeyboard(d, CurrentTime);
        XFreeGC(d, gc);
        XDestroyWindow(d, window);
        XFreeCursor(d, cursor);
        XSync(d, False);
    };
    int pointer = GrabSuccess;
    int keyboard = GrabSuccess;
    // Another client may hold a grab for a moment (a menu closing): try for up to a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        pointer = XGrabPointer(d, window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                               GrabModeAsync, None, cursor, CurrentTime);
        if (pointer == GrabSuccess) break;
        std::this_thread::sleep_for(20ms);
    }
    if (pointer != GrabSuccess) {
        cleanup();
        return std::unexpected("XGrabPointer failed: " + grab_status_text(pointer));
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        keyboard = XGrabKeyboard(d, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (keyboard == GrabSuccess) break;
        std::this_thread::sleep_for(20ms);
    }
    if (keyboard != GrabSuccess) {
        cleanup();
        return std::unexpected("XGrabKeyboard failed: " + grab_status_text(keyboard));
    }
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    paint(d, window, gc, state, black, light, white);
    XSync(d, False);
    if (on_ready) on_ready();

    bool open = true;
    bool destroyed = false;
    while (open) {
        XEvent event;
        XNextEvent(d, &event);
        switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) paint(d, window, gc, state, black, light, white);
            break;
        case ButtonPress:
            if (event.xbutton.button != Button1) break;
            state.dragging = true;
            state.start_x = state.current_x = event.xbutton.x;
            state.start_y = state.current_y = event.xbutton.y;
            paint(d, window, gc, state, black, light, white);
            break;
        case MotionNotify:
            if (!state.dragging) break;
            // Only the latest position matters.
            while (XCheckTypedWindowEvent(d, window, MotionNotify, &event)) {
            }
            state.current_x = event.xmotion.x;
            state.current_y = event.xmotion.y;
            paint(d, window, gc, state, black, light, white);
            break;
        case ButtonRelease:
            if (event.xbutton.button != Button1) break;
            state.current_x = event.xbutton.x;
            state.current_y = event.xbutton.y;
            state.result = region_from_drag(state.dragging, state.start_x, state.start_y, state.current_x,
                                            state.current_y, state.width, state.height);
            state.dragging = false;
            open = false;
            break;
        case KeyPress:
            if (XLookupKeysym(&event.xkey, 0) == XK_Escape) {
                state.result.reset();
                open = false;
            }
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window == window) {
                state.result.reset();
                destroyed = true;
                open = false;
            }
            break;
        default:
            break;
        }
    }
    if (destroyed) {
        XFreeGC(d, gc);
        XFreeCursor(d, cursor);
    } else {
        cleanup();
    }
    return state.result;
}

void select_screen_region(std::uint64_t display_index, std::optional<std::uint32_t> display_width,
                          std::optional<std::uint32_t> display_height, std::function<void(RegionOutcome)> done) {
    auto body = [display_index, display_width, display_height, done]() {
        auto monitors = list_monitors();
        if (!monitors) {
            done(std::unexpected(monitors.error()));
            return;
        }
        auto monitor = resolve_target_monitor(*monitors, display_index, display_width, display_height);
        if (!monitor) {
            done(std::unexpected(monitor.error()));
            return;
        }
        done(run_region_overlay_window(monitor->x, monitor->y, monitor->width, monitor->height));
    };
    auto thread = platform::spawn_named_thread("screen-region", body);
    if (!thread) {
        done(std::unexpected("Failed to start the screen-region overlay: " + thread.error()));
        return;
    }
    thread->detach();
}

nlohmann::json selected_screen_region_json(const std::optional<RegionRect>& region) {
    if (!region) return nullptr;
    return nlohmann::json{{"x", region->x}, {"y", region->y}, {"width", region->width}, {"height", region->height}};
}

}  // namespace velkora::shell
