// The thread on which the blocking calls of one device run, so that a caller can stop waiting
// for a call that the system does not let it cut short. The calls here block on a gate that the
// test opens, as a transfer that the device does not take would.

#include "platform/transfer_thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::platform {
namespace {

using namespace std::chrono_literals;

// A gate that calls wait at until the test opens it; it records the order of what happened.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    std::vector<std::string> events;

    void note(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        opened_cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [&] { return opened; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

SlicedWait never_stops() {
    return {[] { return false; }, 1ms};
}

TEST(TransferThread, ACallWorksOnACopyOfTheInputAndGivesItsBufferBack) {
    TransferThread transfers("test-transfer", {});
    const auto caller = std::this_thread::get_id();
    for (const bool sliced : {false, true}) {
        SCOPED_TRACE(sliced ? "sliced" : "unsliced");
        std::thread::id ran_on;
        unsigned char output[6] = {9, 9, 9, 9, 9, 9};
        const auto result = transfers.run(sliced ? never_stops() : SlicedWait{}, "ab", 5, output,
                                          [&](unsigned char* bytes, std::size_t size) {
                                              ran_on = std::this_thread::get_id();
                                              bytes[size - 1] = 'z';
                                              return std::expected<std::size_t, std::string>(size);
                                          });
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(output), 6), std::string("ab\0\0z\x09", 6));
        EXPECT_EQ(ran_on == caller, !sliced) << "only a sliced wait hands the call to the thread";
    }
    const auto failed = transfers.run(never_stops(), "x", 1, {}, [](unsigned char*, std::size_t) {
        return std::expected<std::size_t, std::string>(std::unexpect, "device gone");
    });
    EXPECT_EQ(failed.error(), "device gone");
}

// A caller that gives up leaves its call running; the next call, on the thread or here, waits
// for it (or gives up too), and the device is closed only after the last call has ended.
TEST(TransferThread, ACallGivenUpEndsAloneBeforeAnythingElseUsesTheDevice) {
    Gate gate;
    std::promise<void> closing;
    auto closed = closing.get_future();
    auto transfers = std::make_unique<TransferThread>("test-transfer", [&] {
        gate.note("closed");
        closing.set_value();
    });
    const auto blocking = [&](unsigned char*, std::size_t size) {
        gate.note("blocked call starts");
        gate.pass();
        gate.note("blocked call ends");
        return std::expected<std::size_t, std::string>(size);
    };
    std::atomic<int> checks{0};
    const SlicedWait stops_soon{[&] { return ++checks >= 3; }, 1ms};
    EXPECT_EQ(transfers->run(stops_soon, "abc", 3, {}, blocking).error(), kWaitGivenUp);

    checks = 0;
    EXPECT_EQ(transfers->here(stops_soon, [] { return std::expected<int, std::string>(1); }).error(), kWaitGivenUp)
        << "the blocked call still holds the device";

    auto next = std::async(std::launch::async, [&] {
        return transfers->run(never_stops(), "d", 1, {}, [&](unsigned char*, std::size_t size) {
            gate.note("next call");
            return std::expected<std::size_t, std::string>(size);
        });
    });
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get().value(), 1u);

    // Given up once more, then the owner goes: the close waits for that call.
    gate.opened = false;
    checks = 0;
    EXPECT_EQ(transfers->run(stops_soon, "e", 1, {}, blocking).error(), kWaitGivenUp);
    transfers.reset();
    EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(gate.seen(), (std::vector<std::string>{"blocked call starts", "blocked call ends", "next call",
                                                     "blocked call starts", "blocked call ends", "closed"}));
}

TEST(TransferThread, AnIdleDeviceClosesAtOnce) {
    bool closed = false;
    {
        TransferThread transfers("test-transfer", [&] { closed = true; });
        ASSERT_TRUE(transfers.run(never_stops(), "a", 1, {}, [](unsigned char*, std::size_t size) {
            return std::expected<std::size_t, std::string>(size);
        }));
    }
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velkora::platform
