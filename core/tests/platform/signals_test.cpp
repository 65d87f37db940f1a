/*
 * Checks signal handling on the test process itself: a write to a pipe without a reader must fail
 * with EPIPE, and a waiting coroutine must resume with the number of the signal that came. The
 * signals are real, so a raise before the wait is set up would end the test program.
 */
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
namespace platform = velkora::platform;

TEST(Signals, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    platform::ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

TEST(Signals, InterruptAndTerminateAreOneNotification) {
    const auto signals = platform::interrupt_signals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0], SIGINT);
    EXPECT_EQ(signals[1], SIGTERM);

    for (int sent : {SIGINT, SIGTERM}) {
        // A fresh context for each signal, since one that ran out of work needs a restart.
        asio::io_context io;
        int received = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // Raise once the wait is set up: the signal set exists before the posted raise runs.
            asio::post(io, [sent] { ::raise(sent); });
            received = co_await platform::wait_for_interrupt();
        }, asio::detached);
        io.run();
        EXPECT_EQ(received, sent);
    }
}
