// The simple shell's `select_screen_region` on a private X server of one 800×600 monitor: the
// command chooses the monitor, opens the overlay and answers once the user (xdotool) has finished.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "simple/shell/api/commands.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"

// Last: its macros clash with the names of the headers above.
#include <X11/Xlib.h>

namespace velkora::simple::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Whether another client holds the keyboard (a grab of our own fails as AlreadyGrabbed).
bool keyboard_held_elsewhere() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const int status = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XCloseDisplay(d);
    return status == AlreadyGrabbed;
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
            // The overlay takes the keyboard once it is mapped (after the pointer): until then another
            // client could take it.
            EXPECT_TRUE(shell::testing::spin_until(keyboard_held_elsewhere, 10s));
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
    EXPECT_EQ(region->dump(), R"({"x":120,"y":80,"width":679,"height":519})");

    const auto cancelled = select({{"displayIndex", 0}}, {"key", "Escape"});
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(cancelled->is_null());
}

}  // namespace
}  // namespace velkora::simple::api
