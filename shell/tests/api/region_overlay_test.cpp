// The screen-region overlay on a private X server with two monitors side by side: A (1000×600 at
// 0,0) and B (600×400 at 1000,0). Drags and keys come from xdotool, as a user's would.

#include "api/region_overlay.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"
#include "support/shell_programs.hpp"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

// A and B fill the width of the 1600×600 screen (1000 + 600), but B is only 400 high, so the 200
// rows below it belong to no monitor. The tests expect list_monitors to return exactly these two
// values, in this order.
const MonitorArea monitor_a{0, 0, 1000, 600, 1.0};
const MonitorArea monitor_b{1000, 0, 600, 400, 1.0};

// Splits the screen into the two monitors (what `xrandr --setmonitor` does).
std::expected<void, std::string> make_two_monitors() {
    // A null name means the display in DISPLAY, so this has to run after the private X server has
    // been started.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::unexpected(std::string("no display"));
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    // The server's real output goes to A, which takes the place of the automatic monitor the
    // server would otherwise list for it. B is defined without outputs, which RandR allows.
    RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
    auto add = [&](const char* name, const MonitorArea& area, RROutput* outputs, int count) {
        XRRMonitorInfo* info = XRRAllocateMonitor(d, count);
        info->name = XInternAtom(d, name, False);
        // A starts at x 0 and so becomes the primary monitor; B does not.
        info->primary = area.x == 0;
        info->x = area.x;
        info->y = area.y;
        info->width = static_cast<int>(area.width);
        info->height = static_cast<int>(area.height);
        // The physical size is made up as a quarter millimetre per pixel: A's 1000×600 pixels
        // become 250×150 mm.
        info->mwidth = static_cast<int>(area.width / 4);
        info->mheight = static_cast<int>(area.height / 4);
        // With a count of 0 the loop body does not run, so the null `outputs` passed for B is not
        // read.
        for (int i = 0; i < count; ++i) info->outputs[i] = outputs[i];
        XRRSetMonitor(d, root, info);
        XRRFreeMonitors(info);
    };
    add("A", monitor_a, &output, output == None ? 0 : 1);
    add("B", monitor_b, nullptr, 0);
    // The round trip makes the server handle both requests before another connection asks for the
    // monitors.
    XSync(d, False);
    if (resources) XRRFreeScreenResources(resources);
    XCloseDisplay(d);
    return {};
}

// ASSERT_TRUE needs a function returning void, hence this wrapper. A failure ends the wrapper but
// not the calling test, which runs on with the failure recorded.
void xdotool(const std::vector<std::string>& args) { ASSERT_TRUE(testing::xdotool(args)) << args.front(); }

// A PPM picture of the whole screen, kept for a person to look at.
void screenshot(const std::string& name) {
    // Without a display or an image no picture is written and no test fails, since nothing is
    // checked against it.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen);
    const int height = DisplayHeight(d, screen);
    XImage* image = XGetImage(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image) {
        std::filesystem::create_directories(VELKORA_SHELL_TEST_ARTIFACTS);
        std::ofstream out(std::filesystem::path(VELKORA_SHELL_TEST_ARTIFACTS) / (name + ".ppm"), std::ios::binary);
        // P6 is the binary PPM form: a text header, then three bytes per pixel, row by row from
        // the top. Binary mode keeps those bytes unchanged.
        out << "P6\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                // The shifts assume red in bits 16–23, green in 8–15 and blue in 0–7, the usual
                // layout of the 24-bit screen that the suite starts.
                const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff),
                                     static_cast<char>(pixel & 0xff)};
                out.write(rgb, 3);
            }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
}

// Runs the overlay over `area` and, once it holds the pointer, `act`; the overlay's answer.
RegionOutcome overlay_answer(const MonitorArea& area, const std::function<void()>& act) {
    // The promise carries the moment the overlay is ready from its thread to this one. `answer` is
    // declared later and so destroyed first, and its destructor waits for the thread, so the
    // captured references stay valid for as long as the overlay runs.
    std::promise<void> ready;
    auto shown = ready.get_future();
    // The overlay call blocks until the user has answered, so it needs its own thread while this
    // one plays the user. std::launch::async matters: a deferred call would not start before
    // get(), and the wait for `shown` would run out.
    auto answer = std::async(std::launch::async, [&] {
        return run_region_overlay_window(area.x, area.y, area.width, area.height, [&] { ready.set_value(); });
    });
    if (shown.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the overlay did not come up";
        // Escape is sent after a failure as well, to give an overlay that came up late a way to
        // close; otherwise get() below could block for good.
        xdotool({"key", "Escape"});
    } else {
        act();
    }
    if (answer.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the overlay did not close";
        xdotool({"key", "Escape"});
    }
    // get() also rethrows an exception from the overlay's thread, so it surfaces in the test.
    return answer.get();
}

// Builds the arguments of one xdotool call in screen coordinates, not monitor ones. The stop at
// the midpoint gives the overlay a motion between press and end: from (900,500) to (1300,599) it
// passes (1100,549), with integer division.
std::vector<std::string> drag(int from_x, int from_y, int to_x, int to_y) {
    return {"mousemove", std::to_string(from_x), std::to_string(from_y), "mousedown", "1",
            "mousemove", std::to_string((from_x + to_x) / 2), std::to_string((from_y + to_y) / 2),
            "mousemove", std::to_string(to_x), std::to_string(to_y), "mouseup", "1"};
}

// One X server serves all tests of the suite, so each must leave no window or selection behind for
// the next. The leading `::` picks GoogleTest's namespace, because a plain `testing` here means
// the shell's own test helpers.
class RegionOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = testing::DisplaySession::start("1600x600x24");
        ASSERT_TRUE(started) << started.error();
        session_ = std::move(*started);
        ASSERT_TRUE(make_two_monitors());
    }
    // Ends the session when the suite is done instead of leaving it to the destruction of statics
    // at program exit.
    static void TearDownTestSuite() { session_.reset(); }
    static std::unique_ptr<testing::DisplaySession> session_;
};
std::unique_ptr<testing::DisplaySession> RegionOverlay::session_;

TEST_F(RegionOverlay, MonitorsAndTheirChoice) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(*monitors, (std::vector<MonitorArea>{monitor_a, monitor_b}));
    // The size 600×400 fits B and wins over index 0, which would be A.
    EXPECT_EQ(*resolve_target_monitor(*monitors, 0, 600, 400), monitor_b);
    EXPECT_EQ(*resolve_target_monitor(*monitors, 0, 600, std::nullopt), monitor_a);  // only one side: the index
    // No monitor measures 123×456, so the index decides.
    EXPECT_EQ(*resolve_target_monitor(*monitors, 1, 123, 456), monitor_b);
    EXPECT_EQ(resolve_target_monitor(*monitors, 5, std::nullopt, std::nullopt).error(),
              "Display index 5 out of range (have 2 monitors)");

    // The asynchronous entry point gives its answer to a callback, and the promise lets the test
    // wait for it. No monitor is 7×7, so index 5 decides and the same error comes back.
    std::promise<RegionOutcome> answered;
    select_screen_region(5, 7, 7, [&](RegionOutcome outcome) { answered.set_value(std::move(outcome)); });
    EXPECT_EQ(answered.get_future().get().error(), "Display index 5 out of range (have 2 monitors)");
}

TEST_F(RegionOverlay, EscapeAndClicksCancel) {
    // A cancelled selection is a successful outcome that holds nullopt; errors are kept apart from
    // it.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool({"key", "Escape"}); }), std::nullopt);
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool({"mousemove", "50", "50", "click", "1"}); }), std::nullopt);
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(50, 50, 52, 90)); }), std::nullopt);  // 2 px wide
    // The window class stays usable: a later overlay works as the first.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(100, 100, 103, 103)); }), (RegionRect{100, 100, 3, 3}));
}

// Rectangles are relative to the monitor's corner and exclude the end point. In the first drag x
// runs from 900 to 1300 and is clamped to 1000, giving width 100, while y gives 599 − 500 = 99. In
// the second the smaller coordinates become the corner: 300 − 20 = 280 by 250 − 30 = 220.
TEST_F(RegionOverlay, DragsGiveRectanglesOfTheMonitor) {
    // Past the right edge into the other monitor: clamped to the monitor's width.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(900, 500, 1300, 599)); }), (RegionRect{900, 500, 100, 99}));
    // From lower right to upper left: the same rectangle as the other way.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(300, 250, 20, 30)); }), (RegionRect{20, 30, 280, 220}));
    // On the second monitor, relative to its own corner; a picture taken mid-drag.
    EXPECT_EQ(*overlay_answer(monitor_b,
                              [] {
                                  // B starts at x 1000, so the press at 1010 is column 10 and the
                                  // end at 1110 is column 110, hence the expected width of 100.
                                  // The button stays down until the last step.
                                  xdotool({"mousemove", "1010", "20", "mousedown", "1", "mousemove", "1060", "50",
                                           "mousemove", "1110", "70"});
                                  // Gives the overlay time to draw the selection before the
                                  // picture is taken.
                                  std::this_thread::sleep_for(200ms);
                                  screenshot("region_overlay_drag");
                                  xdotool({"mouseup", "1"});
                              }),
              (RegionRect{10, 20, 100, 50}));
}

// Another client's window over an area, striped in four known colours (columns of 50 pixels).
class StripedWindow {
public:
    // The pattern repeats every 200 pixels. Column 990 lies in stripe 19, and 19 % 4 = 3 makes it
    // white.
    static constexpr unsigned long colours[4] = {0xff0000, 0x00ff00, 0x2040c0, 0xffffff};

    // Puts up the window on a connection of its own and returns once the stripes are painted. If
    // the connection fails the object stays empty, and the destructor then does nothing.
    explicit StripedWindow(const MonitorArea& area) : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        XSetWindowAttributes attributes{};
        // Keeps a window manager from moving or framing the window, so the stripes sit exactly
        // over the area.
        attributes.override_redirect = True;
        attributes.event_mask = ExposureMask | StructureNotifyMask;
        window_ = XCreateWindow(d_, DefaultRootWindow(d_), area.x, area.y, area.width, area.height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(d_, window_);
        // Painting has no effect on a window that is not yet mapped, so this waits for MapNotify.
        // The event mask was set at creation, before the mapping, so the event cannot be missed.
        for (XEvent event;;) {
            XWindowEvent(d_, window_, StructureNotifyMask, &event);
            if (event.type == MapNotify) break;
        }
        // The stripes are the window's background: the server repaints them itself once the
        // overlay above is gone.
        const Pixmap stripes = XCreatePixmap(d_, window_, area.width, area.height,
                                             static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
        GC gc = XCreateGC(d_, stripes, 0, nullptr);
        for (unsigned x = 0; x < area.width; x += 50) {
            XSetForeground(d_, gc, colours[(x / 50) % 4]);
            XFillRectangle(d_, stripes, gc, static_cast<int>(x), 0, 50, area.height);
        }
        XFreeGC(d_, gc);
        XSetWindowBackgroundPixmap(d_, window_, stripes);
        // The server keeps the pixmap for as long as the window uses it as its background; only
        // the client's name for it goes away here.
        XFreePixmap(d_, stripes);
        // Setting a background does not repaint the window; clearing it does.
        XClearWindow(d_, window_);
        XSync(d_, False);
    }
    ~StripedWindow() {
        if (!d_) return;
        XDestroyWindow(d_, window_);
        XCloseDisplay(d_);
    }
    // The colour of the stripe under a column.
    static unsigned long colour_at(int x) { return colours[(x / 50) % 4]; }

private:
    Display* d_;
    Window window_ = None;
};

// The screen's colour at a point, as 0xRRGGBB.
unsigned long screen_colour(int x, int y) {
    // Reads from the root window, so the result is what is visible at that point, whichever window
    // lies on top.
    Display* d = XOpenDisplay(nullptr);
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    // 0xdeadbeef is larger than any 24-bit colour, so a failed read cannot pass for an expected
    // one.
    const unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0xdeadbeef;
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return pixel;
}

// A colour seen through the overlay's layer of grey `level` at alpha 140.
unsigned long through_overlay(unsigned long colour, unsigned level) {
    // Blends each channel on its own: the layer weighs 140 of 255 and the screen the remaining
    // 115, and adding 127 rounds to nearest. A channel of 255 under level 0 gives (29325 + 127) /
    // 255 = 115, so red 0xff0000 becomes 0x730000; under level 242 the same channel gives 248.
    unsigned long out = 0;
    for (int shift : {16, 8, 0}) {
        const unsigned channel = static_cast<unsigned>((colour >> shift) & 0xff);
        out |= static_cast<unsigned long>((level * 140 + channel * 115 + 127) / 255) << shift;
    }
    return out;
}

TEST_F(RegionOverlay, WithoutACompositorTheScreenShowsThroughDarkened) {
    StripedWindow stripes(monitor_a);
    // The first four samples hit one stripe of each colour, and 990 lies near the monitor's right
    // edge. The check that follows proves the stripes are visible before the overlay covers them.
    const int samples[] = {10, 60, 110, 160, 990};
    for (int x : samples) ASSERT_EQ(screen_colour(x, 300), StripedWindow::colour_at(x)) << x;
    // Colours are collected while the overlay is up and compared after it has closed, so a
    // mismatch cannot break off the drag with the button still held.
    std::map<int, unsigned long> dimmed, veiled;
    const auto answer = overlay_answer(monitor_a, [&] {
        // No drag has begun yet, so the whole monitor is under the black layer, level 0.
        for (int x : samples) dimmed[x] = screen_colour(x, 300);
        // Mid-drag the selection shows the screen under a light veil, inside a white border.
        xdotool({"mousemove", "40", "200", "mousedown", "1", "mousemove", "120", "250", "mousemove", "200", "400"});
        // Column 100 at row 300 lies inside the selection, so its colour changing from the dimmed
        // one shows that the selection has been drawn.
        testing::spin_until([] { return screen_colour(100, 300) != through_overlay(StripedWindow::colour_at(100), 0); }, 5s);
        for (int x : {60, 110, 160}) veiled[x] = screen_colour(x, 300);
        // The selection's left edge is at 40, so column 41 falls in its border. Key 0 is free, as
        // no sample uses it.
        veiled[0] = screen_colour(41, 300);  // the border
        screenshot("region_overlay_over_pattern");
        xdotool({"mouseup", "1"});
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (RegionRect{40, 200, 160, 200}));
    for (int x : samples) EXPECT_EQ(dimmed[x], through_overlay(StripedWindow::colour_at(x), 0)) << x;
    for (int x : {60, 110, 160}) EXPECT_EQ(veiled[x], through_overlay(StripedWindow::colour_at(x), 242)) << x;
    EXPECT_EQ(veiled[0], through_overlay(StripedWindow::colour_at(41), 255));
    // Closed: the screen as it was.
    EXPECT_TRUE(testing::spin_until([] { return screen_colour(60, 300) == StripedWindow::colour_at(60); }, 5s));
}

TEST_F(RegionOverlay, WhereACompositorRunsTheWindowIsTranslucentItself) {
    // A stand-in compositor: it only holds the selection that compositing managers hold.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XVisualInfo argb{};
    // Translucency of the window itself needs a visual with an alpha channel, so the test is
    // skipped where the server offers none of 32 bits.
    if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &argb)) {
        XCloseDisplay(d);
        GTEST_SKIP() << "this X server has no 32-bit visual";
    }
    // A selection needs a window as its owner; this one is never mapped. The S0 in the selection's
    // name stands for screen 0.
    const Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(d, False);
    // Stays 0 if no window of the expected name is found, so the final check fails in that case
    // too.
    int depth = 0;
    const auto answer = overlay_answer(monitor_a, [&] {
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        // Looks at the root's direct children only, which is where the overlay appears with no
        // window manager to put a frame around it.
        XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                if (std::string(name) == "VelkoraScreenRegionOverlay") {
                    XWindowAttributes attributes{};
                    XGetWindowAttributes(d, children[i], &attributes);
                    depth = attributes.depth;
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
        xdotool({"key", "Escape"});
    });
    // The server drops the selection together with its owner, so later overlays on this server see
    // no compositor.
    XDestroyWindow(d, owner);
    XCloseDisplay(d);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(depth, 32);
}

// These checks need no window, so they run outside the fixture, without its X server.
TEST(RegionOverlayRules, DragAnswers) {
    EXPECT_EQ(region_from_drag(false, 0, 0, 50, 50, 100, 100), std::nullopt);
    // Both corners lie outside the area and are clamped to (0,0) and (100,80).
    EXPECT_EQ(region_from_drag(true, -5, -5, 500, 500, 100, 80), (RegionRect{0, 0, 100, 80}));
    // A drag needs 3 pixels in both directions: 2×30 counts as none, while the 3×3 below is
    // accepted.
    EXPECT_EQ(region_from_drag(true, 10, 10, 12, 40, 100, 80), std::nullopt);
    EXPECT_EQ(region_from_drag(true, 10, 10, 13, 13, 100, 80), (RegionRect{10, 10, 3, 3}));
    EXPECT_EQ(selected_screen_region_json(RegionRect{1, 2, 3, 4}).dump(), R"({"x":1,"y":2,"width":3,"height":4})");
    EXPECT_TRUE(selected_screen_region_json(std::nullopt).is_null());
    // 40000 would fit X11's unsigned 16-bit size field but not its signed 16-bit coordinates,
    // which end at 32767.
    EXPECT_EQ(run_region_overlay_window(0, 0, 40000, 10).error(), "Monitor width 40000 exceeds X11 window size limits");
    EXPECT_EQ(run_region_overlay_window(0, 0, 10, 40000).error(), "Monitor height 40000 exceeds X11 window size limits");
    EXPECT_EQ(run_region_overlay_window(0, 0, 0, 10).error(), "Target monitor has an invalid size");
}

}  // namespace
}  // namespace velkora::shell
