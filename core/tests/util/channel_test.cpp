/*
 * Exercises the queue-like channels and the single-value ones, from plain threads and from
 * coroutines. Each factory returns a sender and a receiver that share one channel, and the tests
 * steer its end by lifetime: moving an end into a block, a thread or a coroutine decides when it
 * is destroyed. A receiver gets what is still queued before it sees closed, so many tests drop the
 * sender to end a receive loop. Sending fails once the receiver has closed or is gone.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
namespace util = velkora::util;
using util::RecvError;
using util::SendError;

TEST(Channel, UnboundedKeepsOrderAcrossProducersAndClosesWhenTheLastSenderGoes) {
    auto [tx, rx] = util::unbounded<int>();
    constexpr int kProducers = 4, kEach = 1000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, sender = tx] mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(p * kEach + i));
        });
    { auto gone = std::move(tx); }

    // Starts at -1 because producer 0 sends 0 first and the check below is strict.
    std::vector<int> last(kProducers, -1);
    int count = 0;
    // Draining before the joins is fine, as an unbounded send never waits for room. The loop ends
    // only when the last producer's own copy of the sender is gone, which is why the original was
    // dropped above.
    for (;;) {
        auto v = rx.receive();
        if (!v) {
            EXPECT_EQ(v.error(), RecvError::closed);
            break;
        }
        // Dividing by kEach recovers the producer: 2017 / 1000 is producer 2. Only the order
        // within one producer is fixed; values of different producers may interleave freely.
        EXPECT_GT(*v, last[*v / kEach]);
        last[*v / kEach] = *v;
        ++count;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, kProducers * kEach);
}

TEST(Channel, ReceiveReportsEmptyTimeoutAndClosed) {
    auto [tx, rx] = util::unbounded<std::string>();
    EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
    EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(1)).error(), RecvError::timeout);
    // A value already queued is returned even with a deadline in the past.
    ASSERT_TRUE(tx.send("queued"));
    EXPECT_EQ(rx.receive_until(util::SteadyTime{}), "queued");
    { auto gone = std::move(tx); }
    // The longest duration must not overflow when a deadline is formed from it; with the sender
    // gone the call reports closed without waiting.
    EXPECT_EQ(rx.receive_for(std::chrono::seconds::max()).error(), RecvError::closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
    auto [tx, rx] = util::unbounded<int>();
    ASSERT_TRUE(tx.send(1));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    // close() leaves the receiver alive, so the refusal comes from the closed state and not from a
    // missing receiver.
    EXPECT_EQ(tx.send(2).error(), SendError::closed);
    EXPECT_EQ(rx.try_receive(), 1);  // what was queued before the close is kept

    auto [tx2, rx2] = util::unbounded<int>();
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.send(1).error(), SendError::closed);
}

TEST(Channel, BoundedTrySendReportsFull) {
    auto [tx, rx] = util::bounded<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // The refused 3 is not stored: one receive frees a slot, 4 takes it, and the receiver sees 1,
    // 2, 4.
    EXPECT_EQ(tx.try_send(3).error(), SendError::full);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 4);
}

TEST(Channel, LossySendDropsTheOldestWhenFull) {
    auto [tx, rx] = util::lossy<int>(2);
    // Every send succeeds; 3 pushes out 1 and 4 pushes out 2. Once 3 has been read there is room
    // again, so 5 goes in beside 4 and nothing more is lost.
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(tx.send(i));
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(rx.try_receive(), 4);
    EXPECT_EQ(rx.try_receive(), 5);
    EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
    rx.close();
    EXPECT_EQ(tx.send(6).error(), SendError::closed);
}

TEST(Channel, ReplyChannelCarriesOneAnswerAcrossThreads) {
    auto [reply_tx, reply_rx] = util::reply_channel<std::string>();
    std::thread worker([tx = std::move(reply_tx)] mutable { ASSERT_TRUE(tx.try_send("done")); });
    EXPECT_EQ(reply_rx.receive_for(std::chrono::seconds(5)), "done");
    worker.join();
    // The join comes first because the sender lives in the worker's closure; until that is
    // destroyed the answer could be empty instead of closed.
    EXPECT_EQ(reply_rx.try_receive().error(), RecvError::closed);
}

TEST(Channel, OneshotDeliversOnceOrReportsTheDroppedSender) {
    {
        auto [tx, rx] = util::oneshot<int>();
        // send is called on an rvalue, so sending uses up the sender; the second receive then
        // reports closed instead of blocking.
        ASSERT_TRUE(std::move(tx).send(7));
        EXPECT_EQ(rx.receive(), 7);
        EXPECT_EQ(rx.receive().error(), RecvError::closed);
    }
    {
        auto [tx, rx] = util::oneshot<int>();
        // The thread does nothing but own the sender. Its end destroys the unused sender, which
        // must wake the blocked receive.
        std::thread dropper([sender = std::move(tx)] {});
        EXPECT_EQ(rx.receive().error(), RecvError::closed);
        dropper.join();
    }
    {
        auto [tx, rx] = util::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(std::move(tx).send(1).error(), SendError::closed);
    }
}

TEST(Channel, AsyncReceiveOnAThreadPoolWithSendersOnPlainThreads) {
    asio::thread_pool pool(2);
    auto [tx, rx] = util::unbounded<int>();
    auto [done_tx, done_rx] = util::oneshot<std::vector<int>>();

    // rx is captured by reference, so the pool has to be joined before this scope ends.
    asio::co_spawn(pool, [&rx, done = std::move(done_tx)]() mutable -> asio::awaitable<void> {
        std::vector<int> got;
        while (auto v = co_await rx.async_receive()) got.push_back(*v);
        (void)std::move(done).send(std::move(got));
    }, asio::detached);

    // When the producer ends, its sender goes too; that closes the channel, ends the coroutine's
    // loop and lets it send the collected values.
    std::thread producer([sender = std::move(tx)] mutable {
        for (int i = 0; i < 100; ++i) (void)sender.send(i);
    });
    // The result is asserted only after both joins: a failed ASSERT returns at once, and
    // destroying a joinable std::thread terminates the program.
    auto got = done_rx.receive_for(std::chrono::seconds(30));
    producer.join();
    pool.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ((*got)[i], i);
}

TEST(Channel, AsyncOneshotWaitWithTimeOut) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = util::oneshot<int>();
    std::string outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        // The operator cancels whichever side loses. Nothing has been sent, so the timer wins with
        // index 1, and the cancelled receive must leave the channel usable.
        auto r = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
        outcome = r.index() == 0 ? "reply" : "timeout";
        // The reply that comes after the time-out is still there.
        (void)std::move(tx).send(3);
        auto late = co_await rx.async_receive();
        if (late) outcome += "+" + std::to_string(*late);
    }, asio::detached);
    io.run();
    EXPECT_EQ(outcome, "timeout+3");
}
