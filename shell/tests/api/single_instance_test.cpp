// One shell per user: a later start hands its arguments to the running one, which takes them from
// the moment it holds the lock, also while it is still starting (before it listens).

#include "api/single_instance.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <future>

#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, HandOversWaitForTheRunningShellToListen) {
    testing::TempFolder dir;
    const std::string name = single_instance_name("com.velkora.test");
    EXPECT_EQ(name, "com.velkora.test-sim");
    auto first = claim_single_instance(dir.path(), name, {"velkora"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);

    // The running shell is still starting (it has not listened yet): later starts end at once.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& args : {std::vector<std::string>{"velkora-simple"}, std::vector<std::string>{"velkora", "--core-shutdown-ui"}}) {
        auto later = std::async(std::launch::async, [&] { return claim_single_instance(dir.path(), name, args); });
        ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
        auto claim = later.get();
        ASSERT_TRUE(claim) << claim.error();
        EXPECT_FALSE(claim->primary);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "a hand-over waited for the running shell";

    // Once it listens, it receives them in order, on its main loop.
    std::vector<std::vector<std::string>> received;
    first->primary->listen([&](std::vector<std::string> args, std::string working_dir) {
        EXPECT_FALSE(working_dir.empty());
        received.push_back(std::move(args));
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.size() < 2 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"velkora-simple"}, {"velkora", "--core-shutdown-ui"}}));

    // And later ones as they come.
    auto again = claim_single_instance(dir.path(), name, {"velkora", "--autostart-silent"});
    ASSERT_TRUE(again && !again->primary);
    while (received.size() < 3 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2], (std::vector<std::string>{"velkora", "--autostart-silent"}));

    // When the running shell has gone, the next start holds the lock itself.
    first->primary.reset();
    auto next = claim_single_instance(dir.path(), name, {"velkora"});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->primary);
}

}  // namespace
}  // namespace velkora::shell
