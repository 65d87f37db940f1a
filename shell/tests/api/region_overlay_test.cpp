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
#include <thread>

#include "support/display_session.hpp"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

const MonitorArea monitor_a{0, 0, 1000, 600, 1.0};
const MonitorArea monitor_b{1000, 0, 600, 400, 1.0};

// Splits the screen into the two monitors (what `xrandr --setmonitor` does).
std::expected<void, std::string> make_two_monitors() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::unexpected(std::string("no display"));
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
    auto add = [&](const char* name, const MonitorArea& area, RROutput* outputs, int count) {
        XRRMonitorInfo* info = XRRAllocateMonitor(d, count);
        info->name = XInternAtom(d, name, False);
        info->primary = area.x == 0;
        info->x = area.x;
        info->y = area.y;
        info->width = static_cast<int>(area.width);
        info->height = static_cast<int>(area.height);
        info->mwidth = static_cast<int>(area.width / 4);
        info->mheight = static_cast<int>(area.height / 4);
        for (int i = 0; i < count; ++i) info->outputs[i] = outputs[i];
        XRRSetMonitor(d, root, info);
        XRRFreeMonitors(info);
    };
    add("A", monitor_a, &output, output == None ? 0 : 1);
    add("B", monitor_b, nullptr, 0);
    XSync(d, False);
    if (resources) XRRFreeScreenResources(resources);
    XCloseDisplay(d);
    return {};
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing::run_process(argv, 10s);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->status, 0) << result->output;
}

// A PPM picture of the whole screen, kept for a person to look at.
void screenshot(const std::string& name) {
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
        out << "P6\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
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
    std::promise<void> ready;
    auto shown = ready.get_future();
    auto answer = std::async(std::launch::async, [&] {
        return run_region_overlay_window(area.x, area.y, area.width, area.height, [&] { ready.set_value(); });
    });
    if (shown.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the overlay did not come up";
        xdotool({"key", "Escape"});
    } else {
        act();
    }
    if (answer.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the overlay did not close";
        xdotool({"key", "Escape"});
    }
    return answer.get();
}

std::vector<std::string> drag(int from_x, int from_y, int to_x, int to_y) {
    return {"mousemove", std::to_string(from_x), std::to_string(from_y), "mousedown", "1",
            "mousemove", std::to_string((from_x + to_x) / 2), std::to_string((from_y + to_y) / 2),
            "mousemove", std::to_string(to_x), std::to_string(to_y), "mouseup", "1"};
}

class RegionOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = testing::DisplaySession::start("1600x600x24");
        ASSERT_TRUE(started) << started.error();
        session_ = std::move(*started);
        ASSERT_TRUE(make_two_monitors());
    }
    static void TearDownTestSuite() { session_.reset(); }
    static std::unique_ptr<testing::DisplaySession> session_;
};
std::unique_ptr<testing::DisplaySession> RegionOverlay::session_;

TEST_F(RegionOverlay, MonitorsAndTheirChoice) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(*monitors, (std::vector<MonitorArea>{monitor_a, monitor_b}));
    EXPECT_EQ(*resolve_target_monitor(*monitors, 0, 600, 400), monitor_b);
    EXPECT_EQ(*resolve_target_monitor(*monitors, 0, 600, std::nullopt), monitor_a);  // only one side: the index
    EXPECT_EQ(*resolve_target_monitor(*monitors, 1, 123, 456), monitor_b);
    EXPECT_EQ(resolve_target_monitor(*monitors, 5, std::nullopt, std::nullopt).error(),
              "Display index 5 out of range (have 2 monitors)");

    std::promise<RegionOutcome> answered;
    select_screen_region(5, 7, 7, [&](RegionOutcome outcome) { answered.set_value(std::move(outcome)); });
    EXPECT_EQ(answered.get_future().get().error(), "Display index 5 out of range (have 2 monitors)");
}

TEST_F(RegionOverlay, EscapeAndClicksCancel) {
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool({"key", "Escape"}); }), std::nullopt);
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool({"mousemove", "50", "50", "click", "1"}); }), std::nullopt);
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(50, 50, 52, 90)); }), std::nullopt);  // 2 px wide
    // The window class stays usable: a later overlay works as the first.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(100, 100, 103, 103)); }), (RegionRect{100, 100, 3, 3}));
}

TEST_F(RegionOverlay, DragsGiveRectanglesOfTheMonitor) {
    // Past the right edge into the other monitor: clamped to the monitor's width.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(900, 500, 1300, 599)); }), (RegionRect{900, 500, 100, 99}));
    // From lower right to upper left: the same rectangle as the other way.
    EXPECT_EQ(*overlay_answer(monitor_a, [] { xdotool(drag(300, 250, 20, 30)); }), (RegionRect{20, 30, 280, 220}));
    // On the second monitor, relative to its own corner; a picture taken mid-drag.
    EXPECT_EQ(*overlay_answer(monitor_b,
                              [] {
                                  xdotool({"mousemove", "1010", "20", "mousedown", "1", "mousemove", "1060", "50",
                                           "mousemove", "1110", "70"});
                                  std::this_thread::sleep_for(200ms);
                                  screenshot("region_overlay_drag");
                                  xdotool({"mouseup", "1"});
                              }),
              (RegionRect{10, 20, 100, 50}));
}

TEST(RegionOverlayRules, DragAnswers) {
    EXPECT_EQ(region_from_drag(false, 0, 0, 50, 50, 100, 100), std::nullopt);
    EXPECT_EQ(region_from_drag(true, -5, -5, 500, 500, 100, 80), (RegionRect{0, 0, 100, 80}));
    EXPECT_EQ(region_from_drag(true, 10, 10, 12, 40, 100, 80), std::nullopt);
    EXPECT_EQ(region_from_drag(true, 10, 10, 13, 13, 100, 80), (RegionRect{10, 10, 3, 3}));
    EXPECT_EQ(selected_screen_region_json(RegionRect{1, 2, 3, 4}).dump(), R"({"height":4,"width":3,"x":1,"y":2})");
    EXPECT_TRUE(selected_screen_region_json(std::nullopt).is_null());
    EXPECT_EQ(run_region_overlay_window(0, 0, 40000, 10).error(), "Monitor width 40000 exceeds X11 window size limits");
    EXPECT_EQ(run_region_overlay_window(0, 0, 10, 40000).error(), "Monitor height 40000 exceeds X11 window size limits");
    EXPECT_EQ(run_region_overlay_window(0, 0, 0, 10).error(), "Target monitor has an invalid size");
}

}  // namespace
}  // namespace velkora::shell
