#include "server/outgoing_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

namespace asio = boost::asio;

EventText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Everything the writer side would take now, without waiting for more.
std::vector<std::string> take_all(asio::io_context& io, OutgoingQueue& queue) {
    std::vector<std::string> out;
    queue.finish();
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto next = co_await queue.next()) out.push_back(**next);
        done = true;
    }, asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    return out;
}

TEST(OutgoingQueue, DropsTheOldestEventsButNeverAReply) {
    asio::io_context io;
    OutgoingQueue queue(io.get_executor(), {.max_events = 3, .max_event_bytes = 1 << 20, .max_replies = 100});
    ASSERT_TRUE(queue.push_reply("r1"));
    std::size_t dropped = 0;
    for (int i = 1; i <= 5; ++i) {
        const auto pushed = queue.push_event(text("e" + std::to_string(i)));
        ASSERT_TRUE(pushed.queued);
        dropped += pushed.dropped;
        if (i == 2) {
            ASSERT_TRUE(queue.push_reply("r2"));
        }
    }
    ASSERT_TRUE(queue.push_reply("r3"));
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(queue.queued_events(), 3u);
    // The order of adding holds among what is left.
    EXPECT_EQ(take_all(io, queue), (std::vector<std::string>{"r1", "r2", "e3", "e4", "e5", "r3"}));
}

TEST(OutgoingQueue, BoundsTheBytesOfQueuedEvents) {
    asio::io_context io;
    OutgoingQueue queue(io.get_executor(), {.max_events = 100, .max_event_bytes = 10, .max_replies = 100});
    EXPECT_EQ(queue.push_event(text("aaaa")).dropped, 0u);
    EXPECT_EQ(queue.push_event(text("bbbb")).dropped, 0u);
    EXPECT_EQ(queue.push_event(text("cccc")).dropped, 1u);
    EXPECT_EQ(queue.push_event(text("0123456789ab")).dropped, 2u);  // alone it may exceed the cap
    EXPECT_EQ(take_all(io, queue), (std::vector<std::string>{"0123456789ab"}));
}

TEST(OutgoingQueue, HoldsTheReaderBackWhileRepliesPileUp) {
    asio::io_context io;
    OutgoingQueue queue(io.get_executor(), {.max_events = 10, .max_event_bytes = 1 << 20, .max_replies = 2});
    ASSERT_TRUE(queue.push_reply("r1"));
    ASSERT_TRUE(queue.push_reply("r2"));
    std::optional<bool> room;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { room = co_await queue.wait_reply_room(); }, asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(room);  // full: the connection would not read the next request
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await queue.next(); }, asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(room, true);
}

TEST(OutgoingQueue, ClosingRefusesEverythingAndWakesBothSides) {
    asio::io_context io;
    OutgoingQueue queue(io.get_executor(), {.max_events = 10, .max_event_bytes = 1 << 20, .max_replies = 1});
    ASSERT_TRUE(queue.push_reply("r1"));
    std::optional<bool> room;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { room = co_await queue.wait_reply_room(); }, asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    queue.close();
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(room, false);
    EXPECT_FALSE(queue.push_reply("r2"));
    EXPECT_FALSE(queue.push_event(text("e")).queued);
    EXPECT_TRUE(take_all(io, queue).empty());
}

TEST(EventForwarder, MovesEventsUnparsedAndReportsWhatTheQueueDropped) {
    test_support::LogWatch log;
    asio::io_context io;
    auto broadcaster = broadcaster_new(64);
    auto queue = std::make_shared<OutgoingQueue>(io.get_executor(), OutgoingLimits{.max_events = 2});
    bool ended = false;
    asio::co_spawn(io, run_ws_event_forwarder(subscribe_events(*broadcaster), queue),
                   [&](std::exception_ptr) { ended = true; });
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(broadcaster->emit("n", i));
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue->queued_events(), 2u);
    // The broadcaster's end ends the forwarder, which reports the three dropped events.
    broadcaster.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.saw("websocket client lagged behind event stream"));
    EXPECT_EQ(take_all(io, *queue), (std::vector<std::string>{event_notification_text("n", 4), event_notification_text("n", 5)}));
}

}  // namespace
}  // namespace velkora::server
