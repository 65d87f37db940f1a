// Opening a display does not wait for ever on a server that never answers the connection's
// set-up: one that is stopped, or Xvfb resetting when its last client left while a new one
// connects.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11_error_trap.hpp"
#include "support/desktop_session.hpp"

namespace velkora::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(X11OpenDisplay, GivesUpOnAStoppedServerAndConnectsOnceItRunsAgain) {
    testing::PrivateDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_EQ(::kill(display.pid(), SIGSTOP), 0);
    EXPECT_EQ(open_display(display.name().c_str(), 200ms), nullptr);
    // The first connection still waits for its answer; a second one does not queue up behind it.
    EXPECT_EQ(open_display(display.name().c_str(), 200ms), nullptr);
    ASSERT_EQ(::kill(display.pid(), SIGCONT), 0);

    Display* connected = nullptr;
    for (const auto deadline = Clock::now() + 20s; connected == nullptr && Clock::now() < deadline;)
        connected = open_display(display.name().c_str(), 1s);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(DisplayWidth(connected, DefaultScreen(connected)), 640);
    XCloseDisplay(connected);
}

// Each round, two threads connect at once and both leave, so that the server resets between
// rounds; under load a connection now and then meets a reset and is never answered. Every
// open returns, with a display or without one; after the first that was never answered the
// rest would only wait out their time too.
TEST(X11OpenDisplay, ReturnsWhileAResettingServerLeavesAConnectionUnanswered) {
    testing::PrivateDisplay display("640x480x24", true);
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    constexpr int kRounds = 150;
    constexpr auto kWait = 2s;
    std::atomic<bool> unanswered = false;
    std::atomic<int> arrived = 0;
    auto connect = [&] {
        for (int round = 0; round < kRounds && !unanswered; ++round) {
            // Both threads start each round together.
            arrived.fetch_add(1);
            while (arrived.load() < 2 * (round + 1)) std::this_thread::yield();
            const auto start = Clock::now();
            if (Display* d = open_display(display.name().c_str(), kWait))
                XCloseDisplay(d);
            else if (Clock::now() - start >= kWait)
                unanswered = true;
        }
        arrived.fetch_add(2 * kRounds);  // the other thread no longer waits for this one
    };
    std::thread other(connect);
    connect();
    other.join();
    if (unanswered) std::printf("a connection met a reset of the server and was given up\n");
}

}  // namespace
}  // namespace velkora::platform::x11
