#include "util/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using velkora::util::BroadcastReceiver;
using velkora::util::BroadcastRecvError;
using velkora::util::BroadcastSender;
using Kind = BroadcastRecvError::Kind;

namespace {

template <class T>
std::vector<T> drain(BroadcastReceiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_receive()) out.push_back(*v);
    return out;
}

}  // namespace

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostAndGoesOnWithTheOldestKept) {
    BroadcastSender<int> tx(1024);
    auto rx = tx.subscribe();
    for (int i = 1; i <= 1025; ++i) ASSERT_EQ(tx.send(i), 1u);

    auto first = rx.try_receive();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), (BroadcastRecvError{Kind::lagged, 1}));
    EXPECT_EQ(rx.try_receive(), 2);

    // Everything after the gap arrives in order, then the queue is simply empty.
    auto rest = drain(rx);
    ASSERT_EQ(rest.size(), 1023u);
    EXPECT_EQ(rest.front(), 3);
    EXPECT_EQ(rest.back(), 1025);
    EXPECT_EQ(rx.try_receive().error().kind, Kind::empty);
}

TEST(Broadcast, LagCountsEveryOverwrittenValue) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(i);
    EXPECT_EQ(rx.try_receive().error(), (BroadcastRecvError{Kind::lagged, 6}));
    EXPECT_EQ(drain(rx), (std::vector<int>{6, 7, 8, 9}));
}

TEST(Broadcast, ValueSentWithoutReceiverIsDroppedAndNeverSeenLater) {
    BroadcastSender<std::string> tx(8);
    EXPECT_EQ(tx.send("early"), 0u);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.try_receive().error().kind, Kind::empty);
    tx.send("late");
    EXPECT_EQ(rx.try_receive(), "late");
}

TEST(Broadcast, ReceiverSeesOnlyWhatWasSentAfterItSubscribed) {
    BroadcastSender<int> tx(8);
    auto a = tx.subscribe();
    tx.send(1);
    auto b = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(drain(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(drain(b), (std::vector<int>{2}));
}

TEST(Broadcast, ClosedOnlyAfterTheReceiverHasDrained) {
    auto tx = std::make_unique<BroadcastSender<int>>(8);
    auto rx = tx->subscribe();
    auto copy = std::make_unique<BroadcastSender<int>>(*tx);
    tx->send(1);
    tx.reset();
    copy->send(2);
    EXPECT_EQ(rx.try_receive(), 1);
    copy.reset();
    EXPECT_EQ(rx.receive(), 2);
    EXPECT_EQ(rx.receive().error().kind, Kind::closed);
    EXPECT_EQ(rx.receive().error().kind, Kind::closed);
}

TEST(Broadcast, ValuesAreFreedOnceEveryReceiverHasThemOrIsGone) {
    BroadcastSender<std::shared_ptr<int>> tx(8);
    auto a = tx.subscribe();
    auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    tx.send(std::move(value));
    ASSERT_TRUE(a.try_receive().has_value());
    EXPECT_FALSE(watch.expired());  // b still owes a read
    b.reset();
    EXPECT_TRUE(watch.expired());
}

// With a byte budget the queue keeps only the newest values that fit in it (the newest always,
// however large): a receiver that does not read holds the budget, not capacity times the largest
// value, and learns what it lost as it does when the ring turns over; a receiver that reads
// frees the values it took from the budget, so values that fit are never given up.
TEST(Broadcast, AByteBudgetKeepsTheNewestValuesThatFitIt) {
    using Text = std::shared_ptr<const std::string>;
    const auto weigh = [](const Text& text) noexcept { return text->size(); };
    BroadcastSender<Text> tx(64, {100, +weigh});
    const auto text = [](char c, std::size_t n) { return std::make_shared<const std::string>(n, c); };
    auto idle = tx.subscribe();
    auto reader = tx.subscribe();
    std::vector<std::weak_ptr<const std::string>> sent;
    for (char c : {'a', 'b', 'c', 'd', 'e'}) {
        auto value = text(c, 40);
        sent.push_back(value);
        tx.send(std::move(value));
        const auto taken = reader.try_receive();
        ASSERT_TRUE(taken.has_value()) << c;  // nothing the reader takes at once is given up
        EXPECT_EQ((*taken)->front(), c);
    }
    // 40 bytes each: the idle receiver holds the last two, the older ones are let go.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].expired(), i < 3) << i;
    const auto lagged = idle.try_receive();
    ASSERT_FALSE(lagged.has_value());
    EXPECT_EQ(lagged.error(), (BroadcastRecvError{Kind::lagged, 3}));
    std::string rest;
    for (const Text& t : drain(idle)) rest += t->front();
    EXPECT_EQ(rest, "de");

    // A value beyond the budget is still kept, alone, and goes once it is taken.
    auto huge = text('h', 500);
    std::weak_ptr<const std::string> watch = huge;
    tx.send(std::move(huge));
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(idle.try_receive().has_value());
    ASSERT_TRUE(reader.try_receive().has_value());
    EXPECT_TRUE(watch.expired());
    // The budget is free again: two more fit beside each other.
    tx.send(text('x', 40));
    tx.send(text('y', 40));
    EXPECT_EQ(drain(idle).size(), 2u);
}

TEST(Broadcast, BlockingReceiveTimesOutAndWakesOnSend) {
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(1)).error().kind, Kind::timeout);

    std::thread publisher([&] { tx.send(42); });
    EXPECT_EQ(rx.receive_for(std::chrono::hours::max()), 42);  // a time-out too long to add to now
    publisher.join();
}

TEST(Broadcast, ReceiversShareOneOrderUnderConcurrentPublishers) {
    constexpr int kPublishers = 4;
    constexpr int kPerPublisher = 2000;
    BroadcastSender<int> tx(kPublishers * kPerPublisher);
    auto a = tx.subscribe();
    auto b = tx.subscribe();

    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p)
        publishers.emplace_back([p, sender = tx] mutable {
            for (int i = 0; i < kPerPublisher; ++i) sender.send(p * kPerPublisher + i);
        });
    std::vector<int> seen_b;
    std::thread reader([&] {
        while (auto v = b.receive_for(std::chrono::seconds(10))) seen_b.push_back(*v);
    });
    for (auto& t : publishers) t.join();
    { BroadcastSender<int> gone = std::move(tx); }  // last sender: the readers end with closed
    reader.join();

    auto seen_a = drain(a);
    ASSERT_EQ(seen_a.size(), std::size_t(kPublishers * kPerPublisher));
    EXPECT_EQ(seen_a, seen_b);
    // Each publisher's own values stay in its order.
    std::vector<int> last(kPublishers, -1);
    for (int v : seen_a) {
        EXPECT_GT(v, last[v / kPerPublisher]);
        last[v / kPerPublisher] = v;
    }
}

TEST(Broadcast, AwaitableReceiveInsideAnIoContext) {
    asio::io_context io;
    BroadcastSender<std::string> tx(4);
    auto rx = tx.subscribe();
    std::vector<std::string> got;
    bool closed = false;

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.async_receive();
            if (!r) {
                if (r.error().lagged()) continue;
                closed = r.error().closed();
                co_return;
            }
            got.push_back(*r);
        }
    }, asio::detached);

    // Publish from another thread while the task waits on the io_context.
    std::thread publisher([sender = std::move(tx)] mutable {
        sender.send("a");
        sender.send("b");
    });
    io.run();
    publisher.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(closed);
}

TEST(Broadcast, CancelledAwaitLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    int timeouts = 0;
    std::optional<int> got;

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto first = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) ++timeouts;
        tx.send(5);
        auto second = co_await rx.async_receive();
        if (second) got = *second;
    }, asio::detached);
    io.run();
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(got, 5);
}

TEST(Broadcast, CoroutineReceiversOnAThreadPoolEachGetEverythingInOrder) {
    constexpr int kReceivers = 8, kMessages = 2000;
    asio::thread_pool pool(4);
    BroadcastSender<int> tx(kMessages);
    std::vector<std::vector<int>> got(kReceivers);
    std::atomic<int> finished{0};
    // Half of them on strands, as connections run; several waiting receivers are woken together.
    for (int r = 0; r < kReceivers; ++r)
        asio::co_spawn(r % 2 == 0 ? asio::any_io_executor(pool.get_executor()) : asio::make_strand(pool),
                       [&got, &finished, r, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.async_receive()) got[r].push_back(*v);
            ++finished;
        }, asio::detached);
    std::thread publisher([sender = std::move(tx)] mutable {
        for (int i = 0; i < kMessages; ++i) sender.send(i);
    });
    publisher.join();
    pool.join();
    EXPECT_EQ(finished.load(), kReceivers);
    std::vector<int> all(kMessages);
    std::iota(all.begin(), all.end(), 0);
    for (const auto& g : got) EXPECT_EQ(g, all);
}

TEST(Broadcast, SelectiveReceiversGetEveryValueButCountApart) {
    BroadcastSender<std::string> tx(4);
    std::optional<BroadcastReceiver<std::string>> full;
    auto selective = tx.subscribe_selective();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.full_receiver_count(), 0u);
    EXPECT_EQ(tx.send("a"), 1u);
    full.emplace(tx.subscribe());
    EXPECT_EQ(tx.full_receiver_count(), 1u);
    EXPECT_EQ(tx.send("b"), 2u);
    EXPECT_EQ(*selective.try_receive(), "a");
    EXPECT_EQ(*selective.try_receive(), "b");
    EXPECT_EQ(*full->try_receive(), "b");
    {
        auto moved = std::move(selective);
        selective = tx.subscribe_selective();  // the moved-from receiver takes a new subscription
        EXPECT_EQ(tx.receiver_count(), 3u);
        EXPECT_EQ(tx.full_receiver_count(), 1u);
    }
    full.reset();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.full_receiver_count(), 0u);
}

TEST(Broadcast, ExecutionContextMayGoWhileAReceiverAwaits) {
    BroadcastSender<std::string> tx(4);
    {
        asio::io_context io;
        asio::co_spawn(io, [rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            (void)co_await rx.async_receive();
        }, asio::detached);
        io.poll();  // the task now waits
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    // The task and its receiver went with the context.
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send("after"), 0u);
}

TEST(Broadcast, TakingSomeSkipsWhatWasLostTakesUpToALimitAndStopsAtAPosition) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    auto other = tx.subscribe();
    for (int i = 1; i <= 10; ++i) tx.send(i);

    std::vector<int> out;
    auto batch = rx.take_some(out, 2);
    EXPECT_EQ(out, (std::vector<int>{7, 8}));
    EXPECT_EQ(batch.taken, 2u);
    EXPECT_EQ(batch.skipped, 6u);  // as a lagged receive reports them
    EXPECT_FALSE(batch.closed);

    const auto end = rx.end_position();
    tx.send(11);
    out.clear();
    batch = rx.take_some(out, 100, end);  // only what was sent before `end`
    EXPECT_EQ(out, (std::vector<int>{9, 10}));
    EXPECT_EQ(batch.skipped, 0u);
    EXPECT_EQ(rx.try_receive(), 11);
    // The other receiver, by now one more behind, loses by the same rule.
    EXPECT_EQ(other.try_receive().error(), (BroadcastRecvError{Kind::lagged, 7}));
    EXPECT_EQ(drain(other), (std::vector<int>{8, 9, 10, 11}));

    out.clear();
    { auto gone = std::move(tx); }
    batch = rx.take_some(out, 100);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(batch.closed);
}

TEST(Broadcast, ANotifierOfTheCallersIsRaisedOnceByTheNextValue) {
    asio::io_context io;
    velkora::util::Notifier notifier(io.get_executor());
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    tx.send(1);
    EXPECT_FALSE(rx.notify_when_ready(notifier));  // something is there already
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(rx.notify_when_ready(notifier));
    int woken = 0;
    const auto wait = [&] {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await notifier.wait();
            ++woken;
        }, asio::detached);
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    };
    wait();
    EXPECT_EQ(woken, 0);
    tx.send(2);
    tx.send(3);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 1);
    wait();  // not armed again: the two values raised it once
    EXPECT_EQ(woken, 1);
    notifier.notify();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 2);
}

TEST(Broadcast, SeveralReceiversAreWokenOnTheirContextNotOnAnyOnesStrand) {
    asio::io_context io;
    using Plain = asio::io_context::executor_type;
    const asio::any_io_executor plain = io.get_executor();
    const asio::any_io_executor cases[] = {
        plain,
        asio::make_strand(io.get_executor()),
        asio::make_strand(plain),  // as connections accepted on a type-erased executor run
    };
    for (const auto& executor : cases)
        EXPECT_NE(velkora::util::detail::wake_executor(executor).target<Plain>(), nullptr);
}
