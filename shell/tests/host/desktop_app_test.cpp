// Each desktop program as a person uses it, out of process against the real core: started with no
// core running it starts one, its window shows the page of its embedded assets (the page's own log
// record lands in webview.log), the page's requests reach that core, and the window's close button
// with the setting "exit_app" ends the shell together with the core it started.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/core_link.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"
#include "support/shell_programs.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_process;
using testing::spin_until;

struct DesktopProgram {
    const char* name;
    const char* path;
    // Where the page draws its close button, from the window's top right corner.
    int close_from_right;
    int close_from_top;
};

void PrintTo(const DesktopProgram& program, std::ostream* out) { *out << program.name; }

using testing::read_text;
using testing::visible_window;

fs::path logs_dir() { return testing::shell_logs_dir(); }
fs::path settings_dir() { return testing::shell_settings_dir(); }

bool core_is_up() { return testing::core_answers(); }
void shut_down_core() { testing::stop_core(); }

int running_cores() { return testing::running_processes_of(VELKORA_CORE_BIN); }

int exit_status_within(pid_t pid, std::chrono::milliseconds timeout) { return testing::wait_for_exit(pid, timeout); }

// How often a text occurs in another.
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// An extension that registers one device, so that the page of the full shell has one to show.
void install_lamp_extension(const fs::path& config) {
    // The folder is named by the first 16 hex digits of the SHA-256 of the id, as the core names it.
    const fs::path folder = config / "plugins" / "7006c76975f14d3b";
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.json")
        << R"({"id":"desktop_app.lamp","version":"1.0.0","name":"Lamp","publisher":"Velkora Tests",)"
        << R"("type":"extension","language":"lua","entry":"main.lua"})";
    std::ofstream(folder / "main.lua")
        << "return { on_start = function()\n"
           "  ext.register_device({controller_port = 'desktop:lamp', model = 'Desk Lamp', device_type = 'light',\n"
           "                       outputs = {{id = 'bulb', name = 'Bulb', leds_count = 8}}})\n"
           "end }\n";
}

using testing::wait_until_settled;

// The request ids of the requests that the core's record log (all.log: base64 JSON records,
// separated by commas) says it answered, from the byte `from` on.
std::vector<std::string> answered_request_ids(const fs::path& log, std::size_t from) {
    std::vector<std::string> ids;
    const std::string text = read_text(log);
    std::istringstream records(from < text.size() ? text.substr(from) : std::string());
    for (std::string chunk; std::getline(records, chunk, ',');) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(chunk.c_str(), &length);
        const auto record = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(decoded), length), nullptr, false);
        g_free(decoded);
        // A record still being written does not parse.
        if (!record.is_object() || record.value("message", "") != "websocket request completed") continue;
        const auto span = record.find("span");
        if (span != record.end() && span->is_object() && span->contains("request_id") && (*span)["request_id"].is_string())
            ids.push_back((*span)["request_id"].get<std::string>());
    }
    return ids;
}

struct Point {
    int x = -1, y = -1;
};

// The centre of the pixels of `region` that `matches` (red, green, blue), when there are at least
// `at_least` of them.
template <class Match>
Point centre_of(const testing::RootRegion& region, Match matches, int at_least) {
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), region.x, region.y, region.width, region.height);
    if (!pixbuf) return {};
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    long sum_x = 0, sum_y = 0, count = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (!matches(p[0], p[1], p[2])) continue;
            sum_x += x;
            sum_y += y;
            ++count;
        }
    g_object_unref(pixbuf);
    if (count < at_least) return {};
    return {region.x + static_cast<int>(sum_x / count), region.y + static_cast<int>(sum_y / count)};
}

bool click_at(int x, int y) {
    auto clicked = run_process({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}, 10s);
    return clicked && clicked->status == 0;
}

class DesktopAppTest : public ::testing::TestWithParam<DesktopProgram> {
protected:
    void SetUp() override {
        ASSERT_NE(testing::display_session, nullptr);
        ASSERT_TRUE(spin_until([] { return visible_window().empty(); }, 10s)) << "a window of an earlier test is still there";
        shut_down_core();
        // The core that the shell starts inherits this: its log then holds every request it answers.
        ::setenv("VELKORA_LOG", "debug", 1);
    }
    void TearDown() override {
        ::unsetenv("VELKORA_LOG");
        shut_down_core();
    }
};

class DesktopSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(testing::display_session, nullptr);
        ASSERT_TRUE(spin_until([] { return visible_window().empty(); }, 10s)) << "a window of an earlier test is still there";
        shut_down_core();
    }
    void TearDown() override { shut_down_core(); }
};

TEST_P(DesktopAppTest, StartsTheCoreShowsItsPageReachesTheCoreAndEndsBothOnClose) {
    const DesktopProgram& program = GetParam();
    fs::create_directories(settings_dir());
    std::ofstream(settings_dir() / "app.json") << R"({"windowCloseBehavior":"exit_app","launchOnStartup":false})";
    install_lamp_extension(settings_dir());
    const auto page_log_before = read_text(logs_dir() / "webview.log").size();
    const auto core_log_before = read_text(logs_dir() / "core" / "core.log").size();
    const auto core_records_before = read_text(logs_dir() / "core" / "all.log").size();

    const auto started = std::chrono::steady_clock::now();
    auto pid = testing::spawn_process({program.path});
    ASSERT_TRUE(pid) << pid.error();
    struct Reap {
        pid_t pid;
        bool ended = false;
        ~Reap() {
            if (!ended) testing::stop_process(pid);
        }
    } reap{*pid};

    std::string window;
    ASSERT_TRUE(spin_until([&] { return !(window = visible_window()).empty(); }, 30s)) << program.name << " showed no window";
    const testing::RootRegion region = testing::page_region(window);
    ASSERT_EQ(region.width, 800);

    // The page's script came from the embedded assets and logs through the shell.
    ASSERT_TRUE(spin_until(
        [&] {
            const std::string lines = read_text(logs_dir() / "webview.log").substr(page_log_before);
            return lines.find("frontend.start") != std::string::npos;
        },
        60s))
        << read_text(logs_dir() / "webview.log").substr(page_log_before);
    const std::string page_lines = read_text(logs_dir() / "webview.log").substr(page_log_before);
    EXPECT_NE(page_lines.find(std::string(R"("app":")") + program.name + "\""), std::string::npos) << page_lines;
    EXPECT_NE(page_lines.find(R"("target":"webview)"), std::string::npos) << page_lines;

    // The page's connection and its requests reached the core that the shell started; the shell
    // itself talks to the core over the control socket only.
    auto core_lines = [&] { return read_text(logs_dir() / "core" / "core.log").substr(core_log_before); };
    ASSERT_TRUE(spin_until(
        [&] {
            const std::string lines = core_lines();
            return lines.find("accepted websocket connection") != std::string::npos &&
                   occurrences(lines, "websocket request completed") >= 2;
        },
        30s))
        << core_lines().substr(0, 6000);
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_TRUE(core_is_up());
    // The page's first read of the devices went out as soon as its socket was open, before its
    // interface's script ran, and that script took its answer.
    std::vector<std::string> ids;
    EXPECT_TRUE(spin_until(
        [&] {
            ids = answered_request_ids(logs_dir() / "core" / "all.log", core_records_before);
            return std::find(ids.begin(), ids.end(), "early:get_devices") != ids.end();
        },
        10s))
        << ::testing::PrintToString(ids);
    std::cout << "[ timing   ] " << program.name << ": exec to the page's first answered core requests "
              << std::chrono::duration_cast<std::chrono::milliseconds>(connected - started).count() << " ms\n";

    wait_until_settled(region);
    EXPECT_TRUE(testing::save_root_region(region, testing::artifact_dir() / (std::string(program.name) + "_desktop_app.png")));

    // The page's own close button: with "exit_app" the shell stops the core it started and ends.
    const int x = region.x + region.width - program.close_from_right;
    const int y = region.y + program.close_from_top;
    ASSERT_TRUE(click_at(x, y));
    const int status = exit_status_within(*pid, 20s);
    reap.ended = status != -2;
    EXPECT_EQ(status, 0) << program.name << " did not end on its close button";
    EXPECT_TRUE(spin_until([] { return !core_is_up() && running_cores() == 0; }, 15s))
        << "the core outlived the shell: it answers " << core_is_up() << ", " << running_cores() << " running\n"
        << read_text(logs_dir() / (std::string(program.name) + ".log")).substr(0, 8000);
    EXPECT_TRUE(spin_until([] { return visible_window().empty(); }, 10s));
}

// A program this test started, ended when the test stops before it ended by itself.
struct StartedProgram {
    pid_t pid;
    bool ended = false;
    ~StartedProgram() {
        if (!ended) testing::stop_process(pid);
    }
};

// The window of a program just started, once it shows, its core answers and its page is at rest.
std::optional<testing::RootRegion> settled_window(std::string& window) {
    if (!spin_until([&] { return !(window = visible_window()).empty(); }, 30s) || !spin_until(core_is_up, 20s)) return std::nullopt;
    const testing::RootRegion region = testing::page_region(window);
    wait_until_settled(region);
    return region;
}

// After `from` was asked to hand over to the program `to` (its file name beside `from`): `from`
// ends with status 0, `to` shows its window on one core, and app.json names `to` as the program
// the core starts. The window of `to`, or none when it did not come.
std::optional<std::string> handed_over(StartedProgram& from, const fs::path& from_program, std::string_view to) {
    const int status = exit_status_within(from.pid, 30s);
    from.ended = status != -2;
    const std::string from_log = read_text(logs_dir() / (from_program.filename().string() + ".log")).substr(0, 6000);
    EXPECT_EQ(status, 0) << from_program << " did not end\n" << from_log;
    std::string window;
    if (!spin_until([&] { return !(window = visible_window()).empty() && core_is_up(); }, 60s)) {
        ADD_FAILURE() << std::string(to) << " showed no window on a running core\n" << from_log;
        return std::nullopt;
    }
    auto wm_class = run_process({"xprop", "-id", window, "WM_CLASS"}, 5s);
    EXPECT_TRUE(wm_class && wm_class->output.find("\"" + std::string(to) + "\"") != std::string::npos)
        << (wm_class ? wm_class->output : wm_class.error());
    EXPECT_TRUE(spin_until([] { return running_cores() == 1; }, 10s)) << running_cores() << " cores run";
    const auto settings = nlohmann::json::parse(read_text(settings_dir() / "app.json"), nullptr, false);
    EXPECT_EQ(settings.value("frontendPath", ""), (fs::canonical(from_program).parent_path() / to).string());
    return window;
}

// Keeps a picture of the program that took over once its page is at rest, then asks the core to
// close its interface and end: the window goes.
void keep_and_close(const std::string& window, std::string_view picture) {
    const testing::RootRegion region = testing::page_region(window);
    wait_until_settled(region);
    EXPECT_TRUE(testing::save_root_region(region, testing::artifact_dir() / picture));
    auto closing = run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_TRUE(spin_until([] { return visible_window().empty(); }, 15s));
}

// The simple program's "Advanced Mode" dialog hands over to the full program: the simple shell
// ends, the full one shows its window on the same core, and one core runs.
TEST_F(DesktopSwitchTest, TheAdvancedModeDialogHandsOverToTheFullProgram) {
    auto pid = testing::spawn_process({VELKORA_SIMPLE_SHELL_BIN});
    ASSERT_TRUE(pid) << pid.error();
    StartedProgram simple{*pid};
    std::string window;
    const auto region = settled_window(window);
    ASSERT_TRUE(region);
    ASSERT_EQ(visible_window(), window) << "the simple program ended by itself (status " << exit_status_within(*pid, 10ms) << ")";

    // "Advanced Mode" in the title bar (its label lies left of the avatar), then the dialog's
    // primary button, found by its blue.
    ASSERT_TRUE(click_at(region->x + 505, region->y + 30));
    Point confirm;
    ASSERT_TRUE(spin_until(
        [&] {
            confirm = centre_of(
                *region, [](int r, int g, int b) { return r < 40 && g > 80 && g < 130 && b > 170; }, 2000);
            return confirm.x >= 0;
        },
        20s))
        << "no dialog; the window (" << region->x << "," << region->y << " " << region->width << "x" << region->height
        << ", now " << visible_window() << " was " << window << ", shell status " << exit_status_within(*pid, 10ms)
        << ") is in velkora-simple_no_dialog.png\n" << read_text(logs_dir() / "velkora-simple.log").substr(0, 6000)
        << testing::save_root_region(*region, testing::artifact_dir() / "velkora-simple_no_dialog.png").has_value();
    spin_until([] { return false; }, 800ms);  // its opening transition
    EXPECT_TRUE(testing::save_root_region(*region, testing::artifact_dir() / "velkora-simple_advanced_mode_dialog.png"));
    ASSERT_TRUE(click_at(confirm.x, confirm.y));

    const auto full_window = handed_over(simple, VELKORA_SIMPLE_SHELL_BIN, "velkora");
    ASSERT_TRUE(full_window);
    keep_and_close(*full_window, "velkora_after_switch.png");
}

// The full program's title-bar switch on Linux hands over to the simple program: the full shell
// ends, the simple one shows its window on a core it starts, one core runs, and app.json names the
// simple program as the one the core starts.
TEST_F(DesktopSwitchTest, TheTitleBarSwitchHandsOverToTheSimpleProgram) {
    auto pid = testing::spawn_process({VELKORA_SHELL_BIN});
    ASSERT_TRUE(pid) << pid.error();
    StartedProgram full{*pid};
    std::string window;
    const auto region = settled_window(window);
    ASSERT_TRUE(region);
    EXPECT_TRUE(testing::save_root_region(*region, testing::artifact_dir() / "velkora_switch_button.png"));

    // "Switch to Simple UI" sits left of the three window buttons (46 px each).
    ASSERT_TRUE(click_at(region->x + region->width - 138 - 70, region->y + 16));
    const auto simple_window = handed_over(full, VELKORA_SHELL_BIN, "velkora-simple");
    ASSERT_TRUE(simple_window);
    keep_and_close(*simple_window, "velkora-simple_after_switch.png");
}

INSTANTIATE_TEST_SUITE_P(Programs, DesktopAppTest,
                         ::testing::Values(DesktopProgram{"velkora", VELKORA_SHELL_BIN, 23, 16},
                                           DesktopProgram{"velkora-simple", VELKORA_SIMPLE_SHELL_BIN, 21, 30}),
                         [](const auto& info) { return testing::program_test_name(info.param.name); });

}  // namespace
}  // namespace velkora::shell
