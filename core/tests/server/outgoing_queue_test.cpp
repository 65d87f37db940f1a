/*
 * Checks how replies and broadcast events become one ordered stream for the writer of a
 * connection. The rig subscribes a queue to a broadcaster; the tests emit events and push replies,
 * then take batches as the writer would and compare the texts. Waiting is done by coroutines on an
 * io_context that moves only inside `run`, so a test decides when a waiter may wake. The later
 * tests cover the ends of a queue: finishing still hands out the replies, closing drops them, and
 * a vanished broadcaster leaves a queue that carries replies alone.
 */
#include "server/outgoing_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkora::server {
namespace {

namespace asio = boost::asio;

// The text a subscriber gets for `emit("n", n)`, so whole messages can be compared.
std::string event(int n) { return event_notification_text("n", n); }

struct Rig {
    explicit Rig(std::size_t capacity = 64, OutgoingLimits limits = {})
        : broadcaster(broadcaster_new(capacity)),
          queue(std::make_shared<OutgoingQueue>(io.get_executor(), subscribe_events(*broadcaster), limits)) {}

    // One take, as the writer makes it.
    std::pair<std::vector<std::string>, OutgoingQueue::Taken> take() {
        // Each take uses a fresh batch that ends with this function, so the messages are copied
        // into strings of their own.
        auto batch = queue->make_batch();
        const auto taken = queue->take(batch);
        return {std::vector<std::string>(batch.messages().begin(), batch.messages().end()), taken};
    }

    void run() {
        // An io_context that ran out of work stays stopped, and without `restart` the next run
        // would return at once. The 20 ms limit lets a test go on while a coroutine is still
        // waiting.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }

    // Declared first because members are built in this order: the queue needs the executor and the
    // broadcaster. It is also destroyed last, after the queue that was given its executor.
    asio::io_context io;
    std::shared_ptr<EventBroadcaster> broadcaster;
    std::shared_ptr<OutgoingQueue> queue;
};

TEST(OutgoingQueue, AReplyGoesOutBetweenTheEventsPublishedBeforeAndAfterIt) {
    Rig rig;
    ASSERT_TRUE(rig.broadcaster->emit("n", 1));
    ASSERT_TRUE(rig.broadcaster->emit("n", 2));
    // A reply's place is fixed when it is pushed: events 1 and 2 are already out, so "r1" follows
    // them and precedes event 3.
    ASSERT_TRUE(rig.queue->push_reply("r1"));
    ASSERT_TRUE(rig.broadcaster->emit("n", 3));
    ASSERT_TRUE(rig.queue->push_reply("r2"));
    ASSERT_TRUE(rig.queue->push_reply("r3"));
    ASSERT_TRUE(rig.broadcaster->emit("n", 4));
    const auto [messages, taken] = rig.take();
    EXPECT_EQ(messages, (std::vector<std::string>{event(1), event(2), "r1", event(3), "r2", "r3", event(4)}));
    EXPECT_EQ(taken.skipped, 0u);
    // `done` means that nothing more will ever come, not that the queue is empty for now.
    EXPECT_FALSE(taken.done);
    EXPECT_TRUE(rig.take().first.empty());
}

TEST(OutgoingQueue, TakesABatchAtMostAndTheRestNextTime) {
    // Five messages against a batch of three: the first take ends after event 3, and the second
    // goes on with event 4 and the reply in the same order.
    Rig rig(64, {.max_replies = 10, .max_batch = 3});
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(rig.broadcaster->emit("n", i));
    ASSERT_TRUE(rig.queue->push_reply("r"));
    EXPECT_EQ(rig.take().first, (std::vector<std::string>{event(1), event(2), event(3)}));
    EXPECT_EQ(rig.take().first, (std::vector<std::string>{event(4), "r"}));
}

TEST(OutgoingQueue, AConnectionBehindTheRingSkipsTheLostEventsAndGoesOnWithTheOldestHeld) {
    struct Case {
        const char* name;
        int reply_after;  // events published before the reply; 0: no reply
        std::vector<std::string> expected;
    };
    // A ring of 4 and 10 events: the first 6 are lost, as a receiver reading them would be told.
    const Case cases[] = {
        {"no reply", 0, {event(7), event(8), event(9), event(10)}},
        {"a reply after lost events", 2, {"r", event(7), event(8), event(9), event(10)}},
        {"a reply after held events", 8, {event(7), event(8), "r", event(9), event(10)}},
    };
    for (const auto& c : cases) {
        Rig rig(4);
        for (int i = 1; i <= 10; ++i) {
            ASSERT_TRUE(rig.broadcaster->emit("n", i));
            // `i` starts at 1, so a `reply_after` of 0 never matches. With 2, the reply's
            // neighbours are among the lost events 1 to 6, and it comes before event 7, the oldest
            // held.
            if (i == c.reply_after) {
                ASSERT_TRUE(rig.queue->push_reply("r"));
            }
        }
        const auto [messages, taken] = rig.take();
        EXPECT_EQ(messages, c.expected) << c.name;
        // Ten events less the four held; the reply is not counted.
        EXPECT_EQ(taken.skipped, 6u) << c.name;
        // Lost once, reported once.
        ASSERT_TRUE(rig.broadcaster->emit("n", 11));
        const auto [next, again] = rig.take();
        EXPECT_EQ(next, std::vector<std::string>{event(11)}) << c.name;
        EXPECT_EQ(again.skipped, 0u) << c.name;
    }
}

TEST(OutgoingQueue, TheWriterWaitsUntilAnEventOrAReplyIsThere) {
    Rig rig;
    int woken = 0;
    const auto wait = [&] {
        asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
            co_await rig.queue->async_wait_ready(asio::use_awaitable);
            ++woken;
        }, asio::detached);
        // Runs the new coroutine up to its wait. If nothing is ready it stays suspended, and a
        // later `run` finishes it.
        rig.run();
    };
    wait();
    EXPECT_EQ(woken, 0);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.broadcaster->emit("n", i));
    rig.run();
    EXPECT_EQ(woken, 1);
    // 50 events come out as 32 and then 18, with the limits left at their defaults.
    EXPECT_EQ(rig.take().first.size(), 32u);  // one batch
    wait();  // the rest is there: no waiting
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(rig.take().first.size(), 18u);
    wait();
    EXPECT_EQ(woken, 2);
    ASSERT_TRUE(rig.queue->push_reply("r"));
    rig.run();
    EXPECT_EQ(woken, 3);
}

TEST(OutgoingQueue, HoldsTheReaderBackWhileRepliesPileUp) {
    Rig rig(64, {.max_replies = 2});
    ASSERT_TRUE(rig.queue->push_reply("r1"));
    ASSERT_TRUE(rig.queue->push_reply("r2"));
    // Three states: empty while the coroutine waits, true once there is room, false when the queue
    // is closed. The check below is for empty, not for false.
    std::optional<bool> room;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { room = co_await rig.queue->wait_reply_room(); }, asio::detached);
    rig.run();
    EXPECT_FALSE(room);  // full: the connection would not read the next request
    EXPECT_EQ(rig.take().first.size(), 2u);
    // Taking the replies makes the room, but the waiting coroutine resumes only when the
    // io_context runs again.
    rig.run();
    EXPECT_EQ(room, true);
}

TEST(OutgoingQueue, FinishEndsTheSubscriptionAndLeavesTheRepliesToSend) {
    Rig rig;
    ASSERT_TRUE(rig.broadcaster->emit("n", 1));
    ASSERT_TRUE(rig.queue->push_reply("r1"));
    EXPECT_EQ(rig.broadcaster->receiver_count(), 1u);
    rig.queue->finish();
    // The subscription goes with `finish` itself, not with the next take. Event 1, not yet sent,
    // goes with it, and the take below gives only "r1".
    EXPECT_EQ(rig.broadcaster->receiver_count(), 0u);
    EXPECT_FALSE(rig.queue->subscribed());
    const auto [messages, taken] = rig.take();
    EXPECT_EQ(messages, std::vector<std::string>{"r1"});
    // The take that hands out the last reply does not report the end; the empty one after it does.
    EXPECT_FALSE(taken.done);
    const auto [rest, end] = rig.take();
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(end.done);
}

TEST(OutgoingQueue, ClosingRefusesEverythingReleasesTheSubscriptionAndWakesBothSides) {
    Rig rig(64, {.max_replies = 1});
    // One reply fills this queue, so the reader's wait below really suspends and `close` has
    // something to wake.
    ASSERT_TRUE(rig.queue->push_reply("r1"));
    std::optional<bool> room;
    bool ready = false;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> { room = co_await rig.queue->wait_reply_room(); }, asio::detached);
    rig.run();
    rig.queue->close();
    // This wait begins after `close`, so it must complete at once; a writer arriving late would
    // otherwise hang.
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        co_await rig.queue->async_wait_ready(asio::use_awaitable);
        ready = true;
    }, asio::detached);
    rig.run();
    EXPECT_EQ(room, false);
    EXPECT_TRUE(ready);
    EXPECT_EQ(rig.broadcaster->receiver_count(), 0u);
    EXPECT_FALSE(rig.queue->push_reply("r2"));
    // Unlike `finish`, `close` throws away the accepted "r1", and the very first take reports the
    // end.
    const auto [messages, taken] = rig.take();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(taken.done);
}

TEST(OutgoingQueue, RepliesStillGoOutOnceTheBroadcasterIsGone) {
    Rig rig;
    ASSERT_TRUE(rig.broadcaster->emit("n", 1));
    rig.broadcaster.reset();
    ASSERT_TRUE(rig.queue->push_reply("r1"));
    // Event 1 was published before the broadcaster went and is still delivered. This take also
    // finds the subscription ended, as the next line shows.
    EXPECT_EQ(rig.take().first, (std::vector<std::string>{event(1), "r1"}));
    EXPECT_FALSE(rig.queue->subscribed());
    // The writer waits for replies alone now: it does not spin on the ended subscription.
    std::vector<std::string> got;
    int waits = 0;
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        // Takes first and waits only when there was nothing, as a reply pushed earlier needs no
        // wait.
        while (got.empty()) {
            got = rig.take().first;
            if (got.empty()) {
                ++waits;
                co_await rig.queue->async_wait_ready(asio::use_awaitable);
            }
        }
    }, asio::detached);
    rig.run();
    EXPECT_TRUE(got.empty());
    EXPECT_LE(waits, 2);  // an earlier notification may end the first wait early
    ASSERT_TRUE(rig.queue->push_reply("r2"));
    rig.run();
    EXPECT_EQ(got, std::vector<std::string>{"r2"});
}

}  // namespace
}  // namespace velkora::server
