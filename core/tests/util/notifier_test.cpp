#include "util/notifier.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support/blocked_call.hpp"

namespace asio = boost::asio;
using velkora::util::Notifier;

namespace {

// Runs what is ready now; the context may have run out of work at the last call.
void run_ready(asio::io_context& io) {
    io.restart();
    io.poll();
}

// Counts the completed waits of a task that waits `waits` times.
asio::awaitable<void> wait_times(Notifier& notifier, int waits, int& woken) {
    for (int i = 0; i < waits; ++i) {
        co_await notifier.wait();
        ++woken;
    }
}

// Owns the notifier it waits on, as a queue's receiver does, and `held` while it lives.
asio::awaitable<void> own_and_wait(std::shared_ptr<int> held, asio::any_io_executor executor) {
    Notifier notifier(executor);
    co_await notifier.wait();
    (void)held;
}

}  // namespace

TEST(Notifier, KeepsANotificationForTheNextWaitAndCoalescesSeveral) {
    asio::io_context io;
    Notifier notifier(io.get_executor());
    notifier.notify();
    notifier.notify();
    int woken = 0;
    asio::co_spawn(io, wait_times(notifier, 2, woken), asio::detached);
    run_ready(io);
    EXPECT_EQ(woken, 1);  // two notifications before the wait: one wake-up
    notifier.notify();
    run_ready(io);
    EXPECT_EQ(woken, 2);
}

TEST(Notifier, TheWaiterResumesOnItsExecutorNeverInsideNotify) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    Notifier notifier(strand);
    int woken = 0;
    asio::co_spawn(strand, wait_times(notifier, 1, woken), asio::detached);
    run_ready(io);
    ASSERT_EQ(woken, 0);
    // Raised from a handler of the same context (as a task does) and from a plain thread.
    int seen_inside = -1;
    asio::post(strand, [&] {
        notifier.notify();
        seen_inside = woken;
    });
    run_ready(io);
    EXPECT_EQ(seen_inside, 0);
    EXPECT_EQ(woken, 1);

    asio::co_spawn(strand, wait_times(notifier, 1, woken), asio::detached);
    run_ready(io);
    std::thread([&] { notifier.notify(); }).join();
    EXPECT_EQ(woken, 1);
    run_ready(io);
    EXPECT_EQ(woken, 2);
}

TEST(Notifier, ACancelledWaitThrowsAndTheNextNotificationIsKept) {
    asio::io_context io;
    Notifier notifier(io.get_executor());
    asio::cancellation_signal cancel;
    std::optional<bool> aborted;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await notifier.wait();
            aborted = false;
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    run_ready(io);
    cancel.emit(asio::cancellation_type::terminal);
    run_ready(io);
    EXPECT_EQ(aborted, true);

    notifier.notify();
    cancel.emit(asio::cancellation_type::terminal);  // late: nothing waits on that slot now
    int woken = 0;
    asio::co_spawn(io, wait_times(notifier, 1, woken), asio::detached);
    run_ready(io);
    EXPECT_EQ(woken, 1);
}

TEST(Notifier, AWaitIsOutstandingWorkOfItsContext) {
    asio::io_context io;
    Notifier notifier(io.get_executor());
    int woken = 0;
    asio::co_spawn(io, wait_times(notifier, 1, woken), asio::detached);
    // run() returns only once the wait is over, as with any pending operation: the notification
    // comes when the runner sleeps in it.
    std::thread runner([&] {
        velkora::test::WhenBlocked raise([&] { notifier.notify(); });
        io.run();
    });
    runner.join();
    EXPECT_EQ(woken, 1);
}

TEST(Notifier, AWaitingTaskGoesWithItsExecutionContext) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, own_and_wait(std::move(alive), io->get_executor()), asio::detached);
    run_ready(*io);
    ASSERT_FALSE(watch.expired());
    io.reset();
    EXPECT_TRUE(watch.expired());
}
