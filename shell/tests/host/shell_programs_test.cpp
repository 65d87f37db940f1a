// The two programs as a person starts them: each shows its window "main" on the test display.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <iostream>
#include <sstream>

#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"
#include "support/shell_programs.hpp"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;
using testing::run_process;

struct Program {
    const char* name;
    const char* path;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class ShellProgramTest : public ::testing::TestWithParam<Program> {};

std::string xdotool_output(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, 10s);
    return result ? result->output : std::string();
}

TEST_P(ShellProgramTest, StartsAndShowsItsUndecoratedWindowWithItsPage) {
    ASSERT_NE(testing::display_session, nullptr);
    const Program& program = GetParam();
    // The window of the program before this one goes when the X server has seen its client leave.
    ASSERT_TRUE(testing::spin_until([] { return testing::visible_window().empty(); }, 10s))
        << "a window of the previous program is still on the screen";
    const auto started = std::chrono::steady_clock::now();
    auto pid = testing::spawn_process({program.path});
    ASSERT_TRUE(pid) << pid.error();
    struct Stop {
        pid_t pid;
        ~Stop() {
            testing::stop_process(pid);
            // The full shell started a core, which outlives it.
            testing::stop_core();
        }
    } stop{*pid};

    std::string id;
    testing::spin_until([&] { return !(id = testing::visible_window()).empty(); }, 30s);
    ASSERT_FALSE(id.empty()) << program.name << " showed no window";
    // GTK's client-side frame around the page's 800 x 600: a resize band, which is the shadow
    // where a compositor runs (the frame extents say how wide) and a thin border where none does
    // (as here).
    const testing::RootRegion region = testing::window_region(id);
    const testing::FrameExtents frame = testing::frame_extents(id);
    EXPECT_EQ(region.width - frame.left - frame.right, 800) << xdotool_output({"getwindowgeometry", "--shell", id});
    EXPECT_EQ(region.height - frame.top - frame.bottom, 600);
    EXPECT_GT(frame.right, 0) << "no resize band";
    EXPECT_GT(frame.bottom, 0) << "no resize band";
    const testing::RootRegion page{region.x + frame.left, region.y + frame.top, 800, 600};
    ASSERT_TRUE(testing::spin_until([&] { return testing::distinct_colours(page) > 2; }, 30s))
        << program.name << " never painted its page";
    const auto first_paint = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("first_paint_ms", static_cast<int>(first_paint.count()));
    std::cout << "[ timing   ] " << program.name << ": start to first page paint " << first_paint.count() << " ms\n";

    auto properties = run_process({"xprop", "-id", id, "WM_CLASS", "_MOTIF_WM_HINTS", "_NET_WM_ICON"}, 10s);
    ASSERT_TRUE(properties);
    // Decorations off (flags 0x2, decorations 0), the 32 x 32 logo as icon, the program's class.
    EXPECT_NE(properties->output.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
        << properties->output;
    EXPECT_NE(properties->output.find("Icon (32 x 32)"), std::string::npos) << properties->output.substr(0, 400);
    EXPECT_NE(properties->output.find(std::string("\"") + program.name + "\""), std::string::npos)
        << properties->output.substr(0, 200);
    EXPECT_TRUE(testing::save_root_region(region, testing::artifact_dir() / (std::string(program.name) + "_window.png")));

    // A drag from the band at the right edge and the one at the bottom edge resizes the window.
    const int right_x = region.x + region.width - (frame.right + 1) / 2 - 1;
    const int middle_y = region.y + region.height / 2;
    ASSERT_TRUE(testing::xdotool({"mousemove", "--sync", std::to_string(right_x), std::to_string(middle_y), "mousedown", "1",
                                  "mousemove", "--sync", std::to_string(right_x + 60), std::to_string(middle_y),
                                  "mousemove", "--sync", std::to_string(right_x + 120), std::to_string(middle_y), "mouseup", "1"}));
    EXPECT_TRUE(testing::spin_until([&] { return testing::window_region(id).width == region.width + 120; }, 10s))
        << xdotool_output({"getwindowgeometry", "--shell", id});
    const int bottom_y = region.y + region.height - (frame.bottom + 1) / 2 - 1;
    const int middle_x = region.x + region.width / 2;
    ASSERT_TRUE(testing::xdotool({"mousemove", "--sync", std::to_string(middle_x), std::to_string(bottom_y), "mousedown", "1",
                                  "mousemove", "--sync", std::to_string(middle_x), std::to_string(bottom_y + 40),
                                  "mousemove", "--sync", std::to_string(middle_x), std::to_string(bottom_y + 80), "mouseup", "1"}));
    EXPECT_TRUE(testing::spin_until([&] { return testing::window_region(id).height == region.height + 80; }, 10s))
        << xdotool_output({"getwindowgeometry", "--shell", id});
    const testing::RootRegion resized = testing::window_region(id);
    const testing::RootRegion resized_page{resized.x + frame.left, resized.y + frame.top, resized.width - frame.left - frame.right,
                                           resized.height - frame.top - frame.bottom};
    testing::wait_until_settled(resized_page, 20s);
    EXPECT_TRUE(testing::save_root_region(resized, testing::artifact_dir() / (std::string(program.name) + "_window_resized.png")));
}

INSTANTIATE_TEST_SUITE_P(Programs, ShellProgramTest,
                         ::testing::Values(Program{"velkora", VELKORA_SHELL_BIN},
                                           Program{"velkora-simple", VELKORA_SIMPLE_SHELL_BIN}),
                         [](const auto& info) { return testing::program_test_name(info.param.name); });

}  // namespace
}  // namespace velkora::shell
