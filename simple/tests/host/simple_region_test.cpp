// The simple shell's `select_screen_region` on a private X server of one 800×600 monitor: the
// command chooses the monitor, opens the overlay and answers once the user (xdotool) has finished.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <future>
#include <map>
#include <thread>

#include "simple/shell/api/commands.hpp"
#include "support/display_session.hpp"

namespace velkora::simple::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits until another client holds the keyboard grab of the display, which the overlay takes
// after the pointer's once its window is mapped: from then on xdotool's input goes to it. Each
// look is a grab of this connection's own, given back at once (the overlay retries a grab that
// finds the keyboard taken). False at the deadline.
bool keyboard_grabbed_elsewhere(std::chrono::milliseconds deadline) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool grabbed = false;
    for (const auto until = std::chrono::steady_clock::now() + deadline; !grabbed && std::chrono::steady_clock::now() < until;) {
        const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        grabbed = status == AlreadyGrabbed;
        if (!grabbed) std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(display);
    return grabbed;
}

class SimpleRegionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = shell::testing::DisplaySession::start("800x600x24");
        ASSERT_TRUE(started) << started.error();
        session_ = std::move(*started);
    }
    static void TearDownTestSuite() { session_.reset(); }

    void SetUp() override {
        auto context = std::make_shared<SimpleCommandContext>();
        context->core_process = std::make_shared<shell::CoreProcess>();
        for (auto& [name, handler] : simple_commands(context))
            if (name == "select_screen_region") handler_ = handler;
    }

    // Starts the command; `act` runs once the overlay is on screen; the command's answer.
    shell::CallResult select(const json& args, const std::vector<std::string>& act) {
        auto answer = std::make_shared<std::promise<shell::CallResult>>();
        auto answered = answer->get_future();
        handler_(args, [answer](shell::CallResult result) { answer->set_value(std::move(result)); });
        if (!act.empty()) {
            auto found = shell::testing::run_process(
                {"xdotool", "search", "--sync", "--onlyvisible", "--name", "VelkoraScreenRegionOverlay"}, 10s);
            EXPECT_TRUE(found && found->status == 0);
            EXPECT_TRUE(keyboard_grabbed_elsewhere(10s)) << "the overlay did not take the keyboard";
            std::vector<std::string> argv{"xdotool"};
            argv.insert(argv.end(), act.begin(), act.end());
            auto acted = shell::testing::run_process(argv, 10s);
            EXPECT_TRUE(acted && acted->status == 0);
        }
        if (answered.wait_for(10s) != std::future_status::ready) {
            (void)shell::testing::run_process({"xdotool", "key", "Escape"}, 10s);
            ADD_FAILURE() << "no answer";
        }
        return answered.get();
    }

    static std::unique_ptr<shell::testing::DisplaySession> session_;
    shell::Handler handler_;
};
std::unique_ptr<shell::testing::DisplaySession> SimpleRegionTest::session_;

TEST_F(SimpleRegionTest, AnswersTheDraggedRegionOrNull) {
    // A size that matches no monitor leaves the index to decide.
    EXPECT_EQ(select({{"displayIndex", 3}, {"displayWidth", 1024}, {"displayHeight", 768}}, {}).error(),
              "Display index 3 out of range (have 1 monitors)");

    const auto region = select({{"displayIndex", 7}, {"displayWidth", 800}, {"displayHeight", 600}},
                               {"mousemove", "120", "80", "mousedown", "1", "mousemove", "300", "200", "mousemove",
                                "900", "700", "mouseup", "1"});
    ASSERT_TRUE(region) << region.error();
    // A drag beyond the edge ends there (the pointer stops at the last pixel, 799, 599).
    EXPECT_EQ(*region, (json{{"x", 120}, {"y", 80}, {"width", 679}, {"height", 519}}));

    const auto cancelled = select({{"displayIndex", 0}}, {"key", "Escape"});
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(cancelled->is_null());
}

}  // namespace
}  // namespace velkora::simple::api
