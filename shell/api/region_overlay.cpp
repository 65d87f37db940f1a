/*
 * Lets the user drag out a rectangle on one monitor and hands the result, or an error text, to a
 * callback. A detached thread lists the monitors, picks one and runs a blocking X event loop over
 * it. The loop records presses and motion in an OverlayState, OverlayPainter redraws the window
 * from that state, and the release turns it into the final rectangle. Monitor listing and the
 * overlay each open their own X connection, so no Xlib connection is shared with the caller. Order
 * matters: the screen is captured before the window maps, and the grabs are taken only after it
 * has mapped.
 */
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

// Lets a unique_ptr own the connection, so each early return closes it. A null pointer never
// reaches the deleter.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// XOpenDisplay(nullptr) reads DISPLAY by itself; the variable is fetched here only for the error
// text, where unset and empty read the same.
std::expected<DisplayHandle, std::string> open_own_display() {
    const char* name = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected("Cannot open X display " + std::string(name && *name ? name : "(DISPLAY is not set)"));
    return DisplayHandle(display);
}

// Names the ways a grab can fail; a status outside these four is shown as its number.
std::string grab_status_text(int status) {
    switch (status) {
    case AlreadyGrabbed: return "AlreadyGrabbed";
    case GrabInvalidTime: return "GrabInvalidTime";
    case GrabNotViewable: return "GrabNotViewable";
    case GrabFrozen: return "GrabFrozen";
    default: return std::to_string(status);
    }
}

// What the event loop knows about the drag, and what paint draws from. Positions are relative to
// the window and may lie outside it, because the grabbed pointer keeps reporting beyond its edges;
// they are clamped where they are used. `result` stays empty until a release yields a rectangle.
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

// The overlay's three layers, as a window alpha of 140 of 255 over the screen would show them: the
// dimmed screen (black), the selection's veil (grey 242) and its border (white).
enum class Layer { dim, veil, border };

// Shared by the translucent colours and the blended copies, so the overlay looks nearly the same
// with and without a compositor.
constexpr unsigned kOverlayAlpha = 140;

std::uint8_t layer_level(Layer layer) {
    switch (layer) {
    case Layer::dim: return 0;
    case Layer::veil: return 242;
    case Layer::border: return 255;
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new layer is left out.
    return 0;
}

// One channel of the screen seen through a layer.
unsigned blend_channel(unsigned screen, Layer layer) {
    // Weighted mean of layer and screen, where adding 127 rounds to nearest. For a screen value of
    // 200 the dim layer gives (0 + 200 * 115 + 127) / 255 = 90 and the veil gives (242 * 140 +
    // 23000 + 127) / 255 = 223.
    return (layer_level(layer) * kOverlayAlpha + screen * (255 - kOverlayAlpha) + 127) / 255;
}

// Looks at the first byte of a 16-bit 1 and answers in Xlib's terms, so it can be compared with an
// XImage's byte_order.
int native_byte_order() {
    const std::uint16_t probe = 1;
    return *reinterpret_cast<const std::uint8_t*>(&probe) == 1 ? LSBFirst : MSBFirst;
}

// Position of the lowest set bit: 0x00ff0000 gives 16. The test for a non-zero mask ends the loop
// for 0, which gives 0.
int mask_shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Draws the layers. Where a compositor runs, the window has an ARGB visual and each layer is a
// translucent colour that the compositor lays over the screen. Without one, a window cannot be
// translucent: the picture of the monitor taken before the window maps is the background, each
// layer a copy of it blended with the layer's colour.
class OverlayPainter {
public:
    // `back_` is an off-screen copy of the window's contents. Its depth must be the window's,
    // since XCopyArea refuses drawables of different depths and the GC is tied to that depth too.
    OverlayPainter(Display* d, Window window, GC gc, int width, int height, int depth)
        : d_(d), window_(window), gc_(gc), width_(width), height_(height) {
        back_ = XCreatePixmap(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              static_cast<unsigned>(depth));
    }
    // Needs the display connection still open, so the painter has to go before the connection
    // does.
    ~OverlayPainter() {
        for (Pixmap pixmap : layers_)
            if (pixmap != None) XFreePixmap(d_, pixmap);
        if (back_ != None) XFreePixmap(d_, back_);
    }
    // The painter owns its pixmaps; a copy would free them a second time.
    OverlayPainter(const OverlayPainter&) = delete;
    OverlayPainter& operator=(const OverlayPainter&) = delete;

    // Premultiplied ARGB pixels of the layers (the compositor's case).
    void use_translucent_colours() {
        for (Layer layer : {Layer::dim, Layer::veil, Layer::border}) {
            // Compositors expect colour already multiplied by alpha. For the veil 242 * 140 / 255
            // = 132, so the pixel is 0x8c848484; the dim layer becomes 0x8c000000.
            const unsigned long level = layer_level(layer) * kOverlayAlpha / 255;
            colours_[static_cast<int>(layer)] =
                (static_cast<unsigned long>(kOverlayAlpha) << 24) | (level << 16) | (level << 8) | level;
        }
    }

    // The layers from a picture of the screen under the window (false when it cannot be used).
    bool use_screen_picture(XImage* picture, const Visual* visual, int depth) {
        // Without three channel masks the pixel values cannot be split into red, green and blue;
        // the caller then falls back to plain colours.
        if (!picture || !visual || visual->red_mask == 0 || visual->green_mask == 0 || visual->blue_mask == 0) return false;
        const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
        int shifts[3];
        unsigned long maxima[3];
        for (int i = 0; i < 3; ++i) {
            shifts[i] = mask_shift(masks[i]);
            // Largest value a channel can hold: a green mask of 0x07e0 shifted by 5 gives 63.
            maxima[i] = masks[i] >> shifts[i];
        }
        // 8-bit channels in 32-bit pixels of this machine's byte order: the usual case, read directly.
        const bool direct = picture->bits_per_pixel == 32 && picture->byte_order == native_byte_order() &&
                            maxima[0] == 255 && maxima[1] == 255 && maxima[2] == 255;
        for (Layer layer : {Layer::dim, Layer::veil, Layer::border}) {
            std::uint8_t table[256];
            // A channel has at most 256 inputs after scaling, so the blend is worked out once per
            // value and not once per pixel.
            for (unsigned value = 0; value < 256; ++value) table[value] = static_cast<std::uint8_t>(blend_channel(value, layer));
            // A copy in the same pixel format, which leaves `picture` untouched for the next
            // layer.
            XImage* blended = XSubImage(picture, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
            if (!blended) return false;
            for (int y = 0; y < height_; ++y) {
                if (direct) {
                    // Rows are found through bytes_per_line because they may be padded; each image
                    // uses its own stride.
                    const auto* in = reinterpret_cast<const std::uint32_t*>(picture->data + y * picture->bytes_per_line);
                    auto* out = reinterpret_cast<std::uint32_t*>(blended->data + y * blended->bytes_per_line);
                    for (int x = 0; x < width_; ++x) {
                        // Keeps the bits that belong to no channel as they were and fills in the
                        // three channels below.
                        std::uint32_t pixel = in[x] & ~static_cast<std::uint32_t>(masks[0] | masks[1] | masks[2]);
                        for (int i = 0; i < 3; ++i)
                            pixel |= static_cast<std::uint32_t>(table[(in[x] >> shifts[i]) & 0xff]) << shifts[i];
                        out[x] = pixel;
                    }
                    continue;
                }
                for (int x = 0; x < width_; ++x) {
                    const unsigned long pixel = XGetPixel(picture, x, y);
                    unsigned long out = pixel & ~(masks[0] | masks[1] | masks[2]);
                    for (int i = 0; i < 3; ++i) {
                        const unsigned long value = (pixel & masks[i]) >> shifts[i];
                        // Scales the channel to 0..255 for the table; the next line scales it back
                        // with rounding. With 5 bits and the dim layer, 16 becomes 16 * 255 / 31 =
                        // 131, the table gives 59, and (59 * 31 + 127) / 255 = 7.
                        const unsigned screen = static_cast<unsigned>(value * 255 / maxima[i]);
                        const unsigned long channel = (table[screen] * maxima[i] + 127) / 255;
                        out |= (channel << shifts[i]) & masks[i];
                    }
                    XPutPixel(blended, x, y, out);
                }
            }
            Pixmap pixmap = XCreatePixmap(d_, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                                          static_cast<unsigned>(depth));
            // Moves the blended image to the server once, so later repaints are copies within the
            // server and send no pixels.
            XPutImage(d_, pixmap, gc_, blended, 0, 0, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
            XDestroyImage(blended);
            layers_[static_cast<int>(layer)] = pixmap;
        }
        return true;
    }

    // Plain colours (no compositor and no picture): the screen does not show through.
    void use_solid_colours(unsigned long black, unsigned long light, unsigned long white) {
        // Indexed in the order of Layer: dim, veil, border. They take effect because `fill` finds
        // no pixmap for the layer.
        colours_[0] = black;
        colours_[1] = light;
        colours_[2] = white;
    }

    // Rebuilds the whole frame in `back_` and shows it with a single copy, so the window never
    // shows a half-drawn frame and no old rectangle needs erasing.
    void paint(const OverlayState& state) {
        fill(Layer::dim, 0, 0, width_, height_);
        if (state.dragging) {
            // Same limits as in region_from_drag, so the rectangle drawn is the one that will be
            // answered. The upper limit is the width itself, since right and bottom are exclusive
            // edges.
            auto clamp_x = [&](std::int32_t v) { return std::clamp(v, 0, state.width); };
            auto clamp_y = [&](std::int32_t v) { return std::clamp(v, 0, state.height); };
            const int left = std::min(clamp_x(state.start_x), clamp_x(state.current_x));
            const int right = std::max(clamp_x(state.start_x), clamp_x(state.current_x));
            const int top = std::min(clamp_y(state.start_y), clamp_y(state.current_y));
            const int bottom = std::max(clamp_y(state.start_y), clamp_y(state.current_y));
            // A press without movement has no area, so only the dimmed screen is shown.
            if (right > left && bottom > top) {
                fill(Layer::veil, left, top, right - left, bottom - top);
                // A white border two pixels wide inside the rectangle.
                const int w = right - left;
                const int h = bottom - top;
                const int band = 2;
                // The min and max keep the bands inside narrow rectangles: with left 10 and right
                // 11, both vertical bands start at 10 and are 1 pixel wide. The bands overlap at
                // the corners, which does no harm as each replaces pixels and does not blend.
                fill(Layer::border, left, top, w, std::min(band, h));
                fill(Layer::border, left, std::max(top, bottom - band), w, std::min(band, h));
                fill(Layer::border, left, top, std::min(band, w), h);
                fill(Layer::border, std::max(left, right - band), top, std::min(band, w), h);
            }
        }
        XCopyArea(d_, back_, window_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, 0);
        // Sends the buffered requests now, so the frame does not wait for a later call to push
        // them out.
        XFlush(d_);
    }

private:
    // Draws one layer into `back_`. A layer pixmap covers the whole window, so source and target
    // positions are equal and the screen content stays aligned.
    void fill(Layer layer, int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) return;
        const Pixmap source = layers_[static_cast<int>(layer)];
        if (source != None) {
            XCopyArea(d_, source, back_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), x, y);
            return;
        }
        XSetForeground(d_, gc_, colours_[static_cast<int>(layer)]);
        XFillRectangle(d_, back_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }

    // The connection, window and GC are borrowed from the caller; only the pixmaps below belong to
    // the painter.
    Display* d_;
    Window window_;
    GC gc_;
    int width_;
    int height_;
    Pixmap back_ = None;
    // Both arrays are indexed by Layer. A pixmap, where there is one, takes precedence over the
    // colour.
    Pixmap layers_[3] = {None, None, None};
    unsigned long colours_[3] = {0, 0, 0};
};

unsigned long grey_pixel(Display* display, unsigned short level) {
    XColor color{};
    // Spreads 8 bits over X's 16-bit range: 255 * 257 = 65535, and 242 becomes 62194.
    color.red = color.green = color.blue = static_cast<unsigned short>(level * 257);
    color.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &color))
        return level >= 128 ? WhitePixel(display, DefaultScreen(display)) : BlackPixel(display, DefaultScreen(display));
    return color.pixel;
}

// Whether a compositing manager runs on the screen (it owns the selection _NET_WM_CM_S<screen>).
bool compositor_runs(Display* d, int screen) {
    // Screen 0 gives _NET_WM_CM_S0. A selection without an owner reports None, which means that no
    // compositor has announced itself.
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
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
    // XRRGetMonitors exists from RandR 1.5 on. The checks run left to right, so the version is
    // asked for only once the extension is known to be present.
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        // True asks for active monitors only. The array belongs to Xlib and is released below,
        // after its values have been copied.
        XRRMonitorInfo* infos = XRRGetMonitors(d, root, True, &count);
        for (int i = 0; infos && i < count; ++i)
            monitors.push_back(MonitorArea{infos[i].x, infos[i].y, static_cast<std::uint32_t>(infos[i].width),
                                           static_cast<std::uint32_t>(infos[i].height), 1.0});
        if (infos) XRRFreeMonitors(infos);
    }
    // Covers a missing or older RandR as well as an empty answer, so a successful call returns at
    // least one monitor.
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
    // A size match wins without the index being looked at. If no monitor has that size, or only
    // one side is given, the index decides.
    if (width && height)
        for (const MonitorArea& monitor : monitors)
            if (monitor.width == *width && monitor.height == *height) return monitor;
    // Also catches an empty list, where even index 0 is out of range.
    if (index >= monitors.size())
        return std::unexpected("Display index " + std::to_string(index) + " out of range (have " +
                               std::to_string(monitors.size()) + " monitors)");
    return monitors[index];
}

std::optional<RegionRect> region_from_drag(bool dragging, std::int32_t start_x, std::int32_t start_y,
                                           std::int32_t end_x, std::int32_t end_y, std::int32_t width,
                                           std::int32_t height) {
    if (!dragging) return std::nullopt;
    // Clamps first, then measures, so the drag may run in any direction. From (100, 50) to (40,
    // 200) in a 1920 × 1080 window the answer is x 40, y 50, width 60, height 150.
    const std::int32_t x0 = std::clamp(start_x, 0, width);
    const std::int32_t x1 = std::clamp(end_x, 0, width);
    const std::int32_t y0 = std::clamp(start_y, 0, height);
    const std::int32_t y1 = std::clamp(end_y, 0, height);
    const auto w = static_cast<std::uint32_t>(x0 > x1 ? x0 - x1 : x1 - x0);
    const auto h = static_cast<std::uint32_t>(y0 > y1 ? y0 - y1 : y1 - y0);
    // Measured after clamping: a drag from x 1919 to 2500 in a window 1920 wide is only 1 pixel
    // wide and gives nothing.
    if (w < 3 || h < 3) return std::nullopt;
    return RegionRect{static_cast<std::uint32_t>(std::min(x0, x1)), static_cast<std::uint32_t>(std::min(y0, y1)), w, h};
}

RegionOutcome run_region_overlay_window(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        const std::function<void()>& on_ready) {
    // The size checks come before any X call, and they also ensure that the later casts to signed
    // 32-bit keep the value.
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

    // Where a compositor runs, a window of 32-bit colour lets the screen show through each pixel.
    XVisualInfo argb{};
    // Both conditions are needed: without a compositor the alpha byte has no effect, and without a
    // 32-bit visual there is no alpha byte.
    const bool translucent = compositor_runs(d, screen) && XMatchVisualInfo(d, screen, 32, TrueColor, &argb);
    Visual* visual = translucent ? argb.visual : DefaultVisual(d, screen);
    const int depth = translucent ? 32 : DefaultDepth(d, screen);
    // A window whose visual differs from its parent's cannot inherit the parent's colormap, so it
    // gets its own.
    Colormap colormap = translucent ? XCreateColormap(d, root, visual, AllocNone) : None;
    // Without one, the window shows a picture of the monitor, taken before it maps.
    XImage* picture = nullptr;
    if (!translucent) {
        const int root_width = DisplayWidth(d, screen);
        const int root_height = DisplayHeight(d, screen);
        // XGetImage fails with an X error when the area reaches outside the root window, so such
        // an area gets no picture and ends up with plain colours. The sums are 64-bit so that a
        // large offset cannot overflow.
        if (x >= 0 && y >= 0 && x + static_cast<std::int64_t>(width) <= root_width &&
            y + static_cast<std::int64_t>(height) <= root_height)
            picture = XGetImage(d, root, x, y, width, height, AllPlanes, ZPixmap);
    }

    XSetWindowAttributes attributes{};
    // Keeps the window manager from placing, decorating or resizing the window, so it covers
    // exactly the requested area. It also means that focus has to be set by hand further down.
    attributes.override_redirect = True;
    attributes.cursor = cursor;
    // Equal to the dim layer's pixel in the translucent case, so the window already looks dimmed
    // before its first paint.
    attributes.background_pixel = translucent ? (static_cast<unsigned long>(kOverlayAlpha) << 24) : BlackPixel(d, screen);
    attributes.border_pixel = 0;
    attributes.colormap = colormap;
    // StructureNotifyMask delivers the MapNotify awaited below and the DestroyNotify that ends the
    // loop; without it the wait would not finish.
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            StructureNotifyMask;
    unsigned long value_mask = CWOverrideRedirect | CWCursor | CWBackPixel | CWEventMask;
    // For a visual or depth unlike the parent's, X rejects the window unless colormap and border
    // pixel are both given.
    if (translucent) value_mask |= CWColormap | CWBorderPixel;
    const Window window = XCreateWindow(d, root, x, y, width, height, 0, depth, InputOutput, visual, value_mask, &attributes);
    if (window == None) {
        if (picture) XDestroyImage(picture);
        if (colormap != None) XFreeColormap(d, colormap);
        XFreeCursor(d, cursor);
        return std::unexpected(std::string("XCreateWindow failed"));
    }
    XStoreName(d, window, "VelkoraScreenRegionOverlay");
    // The casts are there because XClassHint has non-const members; XSetClassHint only reads the
    // strings.
    XClassHint hint{const_cast<char*>("velkora"), const_cast<char*>("VelkoraScreenRegionOverlay")};
    XSetClassHint(d, window, &hint);

    GC gc = XCreateGC(d, window, 0, nullptr);
    auto painter = std::make_unique<OverlayPainter>(d, window, gc, state.width, state.height, depth);
    if (translucent)
        painter->use_translucent_colours();
    else if (!painter->use_screen_picture(picture, visual, depth))
        painter->use_solid_colours(BlackPixel(d, screen), grey_pixel(d, 242), WhitePixel(d, screen));
    // The layers now live in server pixmaps, so the picture is no longer needed. XDestroyImage
    // also frees its pixel data.
    if (picture) XDestroyImage(picture);

    XMapRaised(d, window);
    // Wait until the window is on the screen before taking the pointer and the keyboard.
    for (XEvent event;;) {
        // Takes only structure events off the queue; an Expose that arrives meanwhile stays there
        // for the main loop.
        XWindowEvent(d, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    // Frees everything except the window, for the case where the window has already been
    // destroyed. The painter goes first, while the connection is open.
    auto release = [&] {
        painter.reset();
        XFreeGC(d, gc);
        XFreeCursor(d, cursor);
        if (colormap != None) XFreeColormap(d, colormap);
    };
    // Full teardown while the window still exists. The final XSync waits until the server has
    // handled it, so the overlay is gone before the caller gets the answer.
    auto cleanup = [&] {
        XUngrabPointer(d, CurrentTime);
        XUngrabKeyboard(d, CurrentTime);
        release();
        XDestroyWindow(d, window);
        XSync(d, False);
    };
    int pointer = GrabSuccess;
    int keyboard = GrabSuccess;
    // Another client may hold a grab for a moment (a menu closing): try for up to a second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // With owner_events False, pointer events are reported relative to this window even when
        // the pointer is outside it, which is what the drag coordinates rely on.
        pointer = XGrabPointer(d, window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                               GrabModeAsync, None, cursor, CurrentTime);
        if (pointer == GrabSuccess) break;
        std::this_thread::sleep_for(20ms);
    }
    if (pointer != GrabSuccess) {
        cleanup();
        return std::unexpected("XGrabPointer failed: " + grab_status_text(pointer));
    }
    // Tried only once the pointer is held; if it fails, cleanup gives the pointer back too.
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
    painter->paint(state);
    // Waits until the server has processed the first frame, so `on_ready` runs with the drawing
    // already done.
    XSync(d, False);
    if (on_ready) on_ready();

    bool open = true;
    bool destroyed = false;
    while (open) {
        XEvent event;
        XNextEvent(d, &event);
        switch (event.type) {
        case Expose:
            // Exposures come in runs and count says how many follow. Since paint redraws
            // everything, one repaint at the last is enough.
            if (event.xexpose.count == 0) painter->paint(state);
            break;
        case ButtonPress:
            if (event.xbutton.button != Button1) break;
            state.dragging = true;
            // Start and current begin at the same point, so no rectangle shows until the pointer
            // moves.
            state.start_x = state.current_x = event.xbutton.x;
            state.start_y = state.current_y = event.xbutton.y;
            painter->paint(state);
            break;
        case MotionNotify:
            if (!state.dragging) break;
            // Only the latest position matters.
            while (XCheckTypedWindowEvent(d, window, MotionNotify, &event)) {
            }
            state.current_x = event.xmotion.x;
            state.current_y = event.xmotion.y;
            painter->paint(state);
            break;
        case ButtonRelease:
            if (event.xbutton.button != Button1) break;
            state.current_x = event.xbutton.x;
            state.current_y = event.xbutton.y;
            // `dragging` must still hold its value from the press here, so it is cleared only
            // afterwards. A release without a press gives an empty result, and the overlay closes
            // either way.
            state.result = region_from_drag(state.dragging, state.start_x, state.start_y, state.current_x,
                                            state.current_y, state.width, state.height);
            state.dragging = false;
            open = false;
            break;
        case KeyPress:
            // Index 0 is the keysym without modifiers, so Escape works with Shift held as well.
            if (XLookupKeysym(&event.xkey, 0) == XK_Escape) {
                state.result.reset();
                open = false;
            }
            break;
        case DestroyNotify:
            // The window was destroyed from elsewhere; this counts as a cancel, not as an error.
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
    // A destroyed window must not be destroyed again, so only the other resources are released.
    if (destroyed) {
        release();
    } else {
        cleanup();
    }
    return state.result;
}

void select_screen_region(std::uint64_t display_index, std::optional<std::uint32_t> display_width,
                          std::optional<std::uint32_t> display_height, std::function<void(RegionOutcome)> done) {
    // Captures by value because the thread outlives this call. Each path through the body calls
    // `done` once.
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
        // Here `done` runs on the calling thread before this function returns, unlike the other
        // outcomes, so a caller must not hold a lock that `done` takes.
        done(std::unexpected("Failed to start the screen-region overlay: " + thread.error()));
        return;
    }
    // Nobody joins the thread, so whatever `done` refers to has to stay alive until it has been
    // called.
    thread->detach();
}

nlohmann::ordered_json selected_screen_region_json(const std::optional<RegionRect>& region) {
    // nullptr converts to JSON null, which is how a cancelled selection is reported.
    if (!region) return nullptr;
    nlohmann::ordered_json record;
    record["x"] = region->x;
    record["y"] = region->y;
    record["width"] = region->width;
    record["height"] = region->height;
    return record;
}

}  // namespace velkora::shell
