/*
 * Checks how the entry waits for the runtime's first start-up report, which ends in a port, an
 * error text, a timeout or a lost channel. Each block has its own report and command channels, and
 * the command queue holds a shut-down command after the timeout but stays empty after a port or a
 * lost channel.
 */
#include "runtime/core_main.hpp"

#include <gtest/gtest.h>

namespace velkora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(AwaitRuntimeStart, TellsPortErrorTimeoutAndLoss) {
    {
        auto [tx, rx] = util::unbounded<StartupReport>();
        auto [commands, queued] = util::unbounded<api::RuntimeCommand>();
        ASSERT_TRUE(tx.send(StartupReport{std::uint16_t{40001}}));
        ASSERT_TRUE(tx.send(StartupReport{std::string("a late second report is never read")}));
        EXPECT_EQ(await_runtime_start(rx, commands, 1s), (std::variant<std::uint16_t, std::string>{std::uint16_t{40001}}));
        EXPECT_EQ(queued.try_receive().error(), util::RecvError::empty);
    }
    {
        auto [tx, rx] = util::unbounded<StartupReport>();
        auto [commands, queued] = util::unbounded<api::RuntimeCommand>();
        ASSERT_TRUE(tx.send(StartupReport{std::string("Failed to bind WS server: Address already in use")}));
        EXPECT_EQ(std::get<std::string>(await_runtime_start(rx, commands, 1s)),
                  "Failed to bind WS server: Address already in use");
    }
    {
        // A runtime that never reports: the entry gives up and queues the shut-down command.
        auto [tx, rx] = util::unbounded<StartupReport>();
        auto [commands, queued] = util::unbounded<api::RuntimeCommand>();
        // The sender is still alive but silent, so the 20 ms run out and the result is a timeout,
        // not a disconnection.
        EXPECT_EQ(std::get<std::string>(await_runtime_start(rx, commands, 20ms)),
                  "Timed out waiting for core runtime to start");
        EXPECT_EQ(queued.try_receive(), api::RuntimeCommand::shutdown);
    }
    {
        auto [tx, rx] = util::unbounded<StartupReport>();
        auto [commands, queued] = util::unbounded<api::RuntimeCommand>();
        { auto gone = std::move(tx); }
        // The only sender was destroyed in the block above, so the wait ends with the loss of the
        // channel and not with a timeout.
        EXPECT_EQ(std::get<std::string>(await_runtime_start(rx, commands, 1s)), "Runtime startup channel disconnected");
        EXPECT_EQ(queued.try_receive().error(), util::RecvError::empty);
    }
}

}  // namespace
}  // namespace velkora::runtime
