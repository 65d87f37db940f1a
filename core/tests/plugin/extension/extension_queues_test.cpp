/*
 * Exercises the path from the senders to an extension's single receiver, whose `wait` returns one
 * variant: a queued message, a frame, or notice that a sending side has closed. Messages go
 * through a bounded queue and keep their order, except that `try_send_latest` replaces a waiting
 * event of the same name. Frames are not stored and get through only while the receiver is
 * waiting. Destroying either end shows up as a closed result at the other.
 */
#include "plugin/extension/runtime/queues.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace velkora::plugin::extension::runtime {
namespace {

using namespace std::chrono_literals;

// Gives the number an event carries, or -1 for any other work, so the tests number their events
// from 0 upwards. The event's data has to be a number for the conversion to succeed.
int event_number(const ExtensionWork& work) {
    const auto* message = std::get_if<ExtensionMessage>(&work);
    if (message == nullptr) return -1;
    const auto* event = std::get_if<EventMessage>(message);
    return event ? event->data.get<int>() : -1;
}

bool is_stop(const ExtensionWork& work) {
    const auto* message = std::get_if<ExtensionMessage>(&work);
    return message != nullptr && std::holds_alternative<StopMessage>(*message);
}

TEST(ExtensionQueues, DropTheMessageAfterTheBoundAndLetAStopWaitForRoom) {
    auto queues = make_extension_queues();
    auto& events = queues.events;
    auto& receiver = queues.receiver;
    // The default bound is 256, so events 0 to 255 fill the queue and the next send of any message
    // kind is refused.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(events.try_send(EventMessage{"devices-changed", i})) << i;
    EXPECT_EQ(events.try_send(EventMessage{"devices-changed", 256}).error(), util::SendError::full);
    EXPECT_EQ(events.try_send(PageMessage{nullptr}).error(), util::SendError::full);
    // With a deadline that has already arrived, `send_until` has no time to wait and reports a
    // full queue as `try_send` does.
    EXPECT_EQ(events.send_until(StopMessage{}, util::SteadyClock::now()).error(), util::SendError::full);

    // The stop waits until one message is taken, and then lands behind the others.
    std::thread stopper([&queues] {
        auto& events = queues.events;
        EXPECT_TRUE(events.send_until(StopMessage{}, util::SteadyClock::now() + 60s));
    });
    // Taking event 0 frees the one place the stop needs. Joining before this would block until the
    // stopper's 60 s deadline ran out and its send failed.
    EXPECT_EQ(event_number(receiver.wait()), 0);
    stopper.join();
    for (int i = 1; i < 256; ++i) ASSERT_EQ(event_number(receiver.wait()), i);
    EXPECT_TRUE(is_stop(receiver.wait()));
}

// An event of a whole state keeps one copy waiting: the newest, behind what came since; other
// messages keep their places, and a full queue still refuses a new name.
TEST(ExtensionQueues, KeepOnlyTheNewestWaitingCopyOfAWholeStateEvent) {
    // With room for three, the queue holds 2 and 300 after the loop, and 301 fills it. Event 302
    // is refused, but 303 replaces 300 and moves to the back, leaving 2, 301, 303.
    auto queues = make_extension_queues(3);
    auto& events = queues.events;
    ASSERT_TRUE(events.try_send_latest(EventMessage{"devices-changed", 1}));
    ASSERT_TRUE(events.try_send(EventMessage{"led-locks-changed", 2}));
    for (int i = 3; i <= 300; ++i) ASSERT_TRUE(events.try_send_latest(EventMessage{"devices-changed", i})) << i;
    ASSERT_TRUE(events.try_send(EventMessage{"led-locks-changed", 301}));
    EXPECT_EQ(events.try_send(EventMessage{"led-locks-changed", 302}).error(), util::SendError::full);
    EXPECT_TRUE(events.try_send_latest(EventMessage{"devices-changed", 303})) << "a waiting copy makes room";
    // No event of this name is waiting, so there is no copy to replace and the full queue refuses
    // it.
    EXPECT_EQ(events.try_send_latest(EventMessage{"system.media.changed", 304}).error(), util::SendError::full);

    const auto taken = [&] {
        auto work = queues.receiver.wait();
        const auto& event = std::get<EventMessage>(std::get<ExtensionMessage>(work));
        return std::pair(event.name, event.data.get<int>());
    };
    EXPECT_EQ(taken(), (std::pair<std::string, int>("led-locks-changed", 2)));
    EXPECT_EQ(taken(), (std::pair<std::string, int>("led-locks-changed", 301)));
    EXPECT_EQ(taken(), (std::pair<std::string, int>("devices-changed", 303)));
    // Once taken, the next one waits again.
    ASSERT_TRUE(events.try_send_latest(EventMessage{"devices-changed", 305}));
    EXPECT_EQ(taken(), (std::pair<std::string, int>("devices-changed", 305)));

    { auto gone = std::move(queues.receiver); }
    EXPECT_EQ(events.try_send_latest(EventMessage{"devices-changed", 306}).error(), util::SendError::closed);
}

TEST(ExtensionQueues, HandFramesOverOnlyWhileTheReceiverWaits) {
    auto queues = make_extension_queues();
    auto& events = queues.events;
    auto& frames = queues.frames;
    auto& receiver = queues.receiver;
    const ExtensionFrame frame{"port-1", {{"a", {1, 2, 3}}}};
    EXPECT_EQ(frames.try_send(frame).error(), util::SendError::full);  // nobody waits: dropped

    // A single attempt could come before the main thread reaches `wait` and be dropped, so the
    // sender retries until one is accepted.
    std::thread device([sender = frames, frame]() mutable {
        const auto until = util::SteadyClock::now() + 60s;
        while (!sender.try_send(frame) && util::SteadyClock::now() < until) std::this_thread::yield();
    });
    const ExtensionWork work = receiver.wait();
    device.join();
    const auto* received = std::get_if<ExtensionFrame>(&work);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->port, "port-1");
    ASSERT_EQ(received->outputs.size(), 1u);
    EXPECT_EQ(received->outputs[0].colors, (std::vector<std::uint8_t>{1, 2, 3}));

    // A message that is queued is taken, not the frame slot, when nobody sends a frame.
    ASSERT_TRUE(events.try_send(ScanDevicesMessage{}));
    // The frame sender is still alive but idle, and `wait` must not hold back the queued message
    // for it.
    const ExtensionWork next = receiver.wait();
    ASSERT_TRUE(std::holds_alternative<ExtensionMessage>(next));
    EXPECT_TRUE(std::holds_alternative<ScanDevicesMessage>(std::get<ExtensionMessage>(next)));
}

TEST(ExtensionQueues, ReportClosingAfterWhatWasQueued) {
    {
        // The frame sender stays open here, so the second `wait` can only be reporting the closed
        // event side, after the message queued earlier has been delivered.
        auto queues = make_extension_queues();
        ASSERT_TRUE(queues.events.try_send(ScanDevicesMessage{}));
        { auto gone = std::move(queues.events); }
        EXPECT_TRUE(std::holds_alternative<ExtensionMessage>(queues.receiver.wait()));
        EXPECT_TRUE(std::holds_alternative<EventQueueClosed>(queues.receiver.wait()));
    }
    {
        auto queues = make_extension_queues(1);
        { auto gone = std::move(queues.frames); }
        // The event sender is still open with nothing queued, yet losing the frame sender alone
        // ends the wait.
        EXPECT_TRUE(std::holds_alternative<FrameQueueClosed>(queues.receiver.wait()));
    }
    {
        // One message fills this queue, so the stop would have to wait for room. With the receiver
        // gone it must report closed, not full, even though its deadline is 60 s away.
        auto queues = make_extension_queues(1);
        ExtensionEventSender events = std::move(queues.events);
        ExtensionFrameSender frames = queues.frames;
        ASSERT_TRUE(events.try_send(ScanDevicesMessage{}));
        { auto gone = std::move(queues.receiver); }
        // Full and receiver gone: the stop does not wait.
        EXPECT_EQ(events.send_until(StopMessage{}, util::SteadyClock::now() + 60s).error(), util::SendError::closed);
        EXPECT_EQ(events.try_send(ScanDevicesMessage{}).error(), util::SendError::closed);
        EXPECT_EQ(frames.try_send(ExtensionFrame{}).error(), util::SendError::closed);
    }
    // A default-constructed sender belongs to no queue and answers closed, the same as one whose
    // receiver is gone.
    EXPECT_EQ(ExtensionFrameSender().try_send(ExtensionFrame{}).error(), util::SendError::closed);
}

}  // namespace
}  // namespace velkora::plugin::extension::runtime
