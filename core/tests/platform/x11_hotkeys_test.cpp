/*
 * Checks global key combinations on a private X display, with the keys sent by the xdotool
 * program. The fixture points DISPLAY at that display, creates a manager and collects its reports
 * in presses_. A typical test registers a combination, sends keys, runs the event loop until the
 * release is reported and compares the whole list, so a missing, repeated or foreign report fails
 * it.
 */
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hotkey.hpp"
#include "platform/main_loop.hpp"
#include "support/desktop_session.hpp"

namespace velkora::platform {
namespace {

using Press = std::pair<std::uint32_t, HotKeyState>;

// Wakes the loop now and then, so that a wait for events that never come still ends.
class Tick final : public LoopSource {
public:
    // There is no descriptor to watch (-1), so the 50 ms alone end a wait and let the loops below
    // test their own limit.
    PollRequest prepare() override { return {-1, 0, std::chrono::milliseconds(50)}; }
    void dispatch() override {}
};

class X11HotKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
        // Must come before the manager is created: the factory takes no display name and finds it
        // in DISPLAY.
        env_.emplace("DISPLAY", display_.name());
        auto manager = create_x11_hotkey_manager();
        ASSERT_TRUE(manager) << manager.error();
        manager_ = std::move(*manager);
        manager_->set_handler([this](std::uint32_t id, HotKeyState state) { presses_.emplace_back(id, state); });
    }

    // A fatal check in a helper ends only the helper; the calling test goes on.
    void press(const std::string& keys) {
        ASSERT_EQ(testing::run_program({"xdotool", "key", keys}, {{"DISPLAY", display_.name()}}), 0) << keys;
    }

    // Runs the manager's events until the release of `id` arrived (or five seconds passed).
    void pump_until_released(std::uint32_t id) {
        auto waker = LoopWaker::create();
        ASSERT_TRUE(waker);
        Tick tick;
        LoopSource* sources[] = {manager_->loop_source(), &tick};
        // Running into the deadline is no failure here; the caller notices it by the list it
        // compares afterwards.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto released = [&] {
            for (const Press& p : presses_)
                if (p == Press{id, HotKeyState::released}) return true;
            return false;
        };
        while (!released() && std::chrono::steady_clock::now() < deadline) wait_and_dispatch(*waker, sources);
    }

    // Members are destroyed in reverse order, so the manager goes before the display it is
    // connected to.
    testing::PrivateDisplay display_;
    std::optional<testing::ScopedEnv> env_;
    std::unique_ptr<HotKeyManager> manager_;
    std::vector<Press> presses_;
};

TEST_F(X11HotKeys, ReportsOnePressAndOneReleaseOfAGrabbedCombination) {
    HotKey key = *parse_hotkey("Ctrl+Alt+L");
    ASSERT_TRUE(manager_->register_hotkey(key));
    press("ctrl+alt+l");
    pump_until_released(key.id());
    EXPECT_EQ(presses_, (std::vector<Press>{{key.id(), HotKeyState::pressed}, {key.id(), HotKeyState::released}}));
}

// X matches a grab against the exact modifier state, lock keys included, so a grab of Ctrl+Alt+L
// alone would miss the key while a lock is on.
TEST_F(X11HotKeys, CombinationWorksWithNumLockAndCapsLockOn) {
    HotKey key = *parse_hotkey("Ctrl+Alt+L");
    ASSERT_TRUE(manager_->register_hotkey(key));
    // One press switches a lock on, and the server keeps it on for the later xdotool runs.
    press("Num_Lock");
    press("Caps_Lock");
    press("ctrl+alt+l");
    pump_until_released(key.id());
    EXPECT_EQ(presses_, (std::vector<Press>{{key.id(), HotKeyState::pressed}, {key.id(), HotKeyState::released}}));
}

TEST_F(X11HotKeys, OtherCombinationsAndReleasedGrabsAreNotReported) {
    HotKey l = *parse_hotkey("Ctrl+Alt+L");
    HotKey k = *parse_hotkey("Ctrl+Alt+K");
    ASSERT_TRUE(manager_->register_hotkey(l));
    ASSERT_TRUE(manager_->unregister_hotkey(l));
    ASSERT_TRUE(manager_->register_hotkey(k));
    press("ctrl+alt+l");
    press("ctrl+shift+k");
    // The combination that must be reported is sent last. Once its release has arrived, reports of
    // the two before it would be in the list as well, so their absence means something.
    press("ctrl+alt+k");
    pump_until_released(k.id());
    EXPECT_EQ(presses_, (std::vector<Press>{{k.id(), HotKeyState::pressed}, {k.id(), HotKeyState::released}}));
}

TEST_F(X11HotKeys, CombinationHeldByAnotherClientIsRefusedUntilItLetsGo) {
    // A second manager has a connection of its own, so the server sees it as another client.
    auto other = create_x11_hotkey_manager();
    ASSERT_TRUE(other) << other.error();
    HotKey key = *parse_hotkey("Ctrl+Alt+L");
    ASSERT_TRUE((*other)->register_hotkey(key));

    auto refused = manager_->register_hotkey(key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Control+Alt+L is already taken by another program");
    // The refused combination was not kept as registered, so there is nothing to take back.
    EXPECT_FALSE(manager_->unregister_hotkey(key));

    ASSERT_TRUE((*other)->unregister_hotkey(key));
    ASSERT_TRUE(manager_->register_hotkey(key));
    // Now ours: the other client cannot take it.
    EXPECT_FALSE((*other)->register_hotkey(key));
}

TEST_F(X11HotKeys, RegisteringTheSameCombinationTwiceFails) {
    HotKey key = *parse_hotkey("Super+F5");
    ASSERT_TRUE(manager_->register_hotkey(key));
    // X lets a client repeat its own grab, so the refusal has to come from the manager's own
    // record, and its text differs from the one for a foreign grab.
    auto again = manager_->register_hotkey(key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Super+F5 is already registered");
}

TEST_F(X11HotKeys, ALostServerStopsTheManagerNotTheProgram) {
    HotKey key = *parse_hotkey("Ctrl+Alt+L");
    ASSERT_TRUE(manager_->register_hotkey(key));
    EXPECT_EQ(manager_->stopped(), std::nullopt);

    display_.stop();
    // The loop reads the connection's end; from then on the source waits for nothing.
    auto waker = LoopWaker::create();
    ASSERT_TRUE(waker);
    Tick tick;
    LoopSource* sources[] = {manager_->loop_source(), &tick};
    // The tick ends each wait after about 50 ms, so 100 rounds give the loss some five seconds to
    // be noticed.
    for (int i = 0; i < 100 && !manager_->stopped(); ++i) wait_and_dispatch(*waker, sources);
    EXPECT_EQ(manager_->stopped(), "the connection to the X display was lost");
    // A closed connection counts as readable all the time; still watching it would keep the loop
    // spinning.
    EXPECT_EQ(manager_->loop_source()->prepare().fd, -1);

    // Both calls run while the array is built, after the loss, and each error names its
    // combination before the reason.
    const std::pair<std::expected<void, std::string>, std::string> changes[] = {
        {manager_->register_hotkey(*parse_hotkey("Ctrl+Alt+K")),
         "Control+Alt+K: the connection to the X display was lost"},
        {manager_->unregister_hotkey(key), "Control+Alt+L: the connection to the X display was lost"},
    };
    for (const auto& [result, error] : changes) {
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), error);
    }
    EXPECT_TRUE(presses_.empty());
    manager_.reset();  // closing the lost connection ends nothing else either
}

TEST(X11HotKeysWithoutDisplay, ReportsWhyNoManagerCanBeMade) {
    {
        testing::ScopedEnv env("DISPLAY", std::nullopt);
        auto manager = create_x11_hotkey_manager();
        ASSERT_FALSE(manager);
        EXPECT_EQ(manager.error(), "no X display (DISPLAY is not set)");
    }
    {
        // Here the variable is set but no server is expected to answer, so the error quotes the
        // name.
        testing::ScopedEnv env("DISPLAY", ":4093");
        auto manager = create_x11_hotkey_manager();
        ASSERT_FALSE(manager);
        EXPECT_EQ(manager.error(), "cannot open X display \":4093\"");
    }
}

}  // namespace
}  // namespace velkora::platform
