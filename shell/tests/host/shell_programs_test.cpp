// The two programs as a person starts them: each shows its window "main" on the test display.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <iostream>
#include <sstream>

#include "api/core_link.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"

namespace velkora::shell::testing {
extern DisplaySession* display_session;
}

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

// Asks a running core to shut down and waits until it no longer answers.
void stop_running_core() {
    if (!send_core_control_request(ControlCommand::ping, 300ms)) return;
    (void)request_core_shutdown(1s);
    testing::spin_until([] { return !send_core_control_request(ControlCommand::ping, 200ms); }, 15s);
}

std::string xdotool(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv, timeout);
    return result ? result->output : std::string();
}

// A single search, polled by the caller: a window that goes away while xdotool walks the tree ends
// that search with an X error, and the next one no longer sees it.
std::string find_visible_window() {
    const std::string found = xdotool({"search", "--onlyvisible", "--name", "^Velkora$"}, 5s);
    return found.substr(0, found.find('\n'));
}

int shell_value(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key + "=")) return std::stoi(line.substr(key.size() + 1));
    return -1;
}

TEST_P(ShellProgramTest, StartsAndShowsItsUndecoratedWindowWithItsPage) {
    ASSERT_NE(testing::display_session, nullptr);
    const Program& program = GetParam();
    // The window of the program before this one goes when the X server has seen its client leave.
    ASSERT_TRUE(testing::spin_until([] { return find_visible_window().empty(); }, 10s))
        << "a window of the previous program is still on the screen";
    const auto started = std::chrono::steady_clock::now();
    auto pid = testing::spawn_process({program.path});
    ASSERT_TRUE(pid) << pid.error();
    struct Stop {
        pid_t pid;
        ~Stop() {
            testing::stop_process(pid);
            // The full shell started a core, which outlives it.
            stop_running_core();
        }
    } stop{*pid};

    std::string id;
    testing::spin_until([&] { return !(id = find_visible_window()).empty(); }, 30s);
    ASSERT_FALSE(id.empty()) << program.name << " showed no window";
    const std::string geometry = xdotool({"getwindowgeometry", "--shell", id});
    EXPECT_EQ(shell_value(geometry, "WIDTH"), 800) << geometry;
    EXPECT_EQ(shell_value(geometry, "HEIGHT"), 600) << geometry;
    const testing::RootRegion region{shell_value(geometry, "X"), shell_value(geometry, "Y"), 800, 600};
    ASSERT_TRUE(testing::spin_until([&] { return testing::distinct_colours(region) > 2; }, 30s))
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
}

INSTANTIATE_TEST_SUITE_P(Programs, ShellProgramTest,
                         ::testing::Values(Program{"velkora", VELKORA_SHELL_BIN},
                                           Program{"velkora-simple", VELKORA_SIMPLE_SHELL_BIN}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace velkora::shell
