#include "platform/name_lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/stop_signal.hpp"
#include "support/blocked_call.hpp"
#include "support/eventually.hpp"

namespace platform = velkora::platform;
using namespace std::chrono_literals;

namespace {

// A resolver that answers only once the test opens it, and counts the lookups that reached it.
class HeldResolver {
public:
    platform::NameResolver resolver() {
        return [this](const std::string& host, std::uint16_t port) -> platform::LookupAnswer {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            return platform::resolve_tcp(host == "held.test" ? "127.0.0.1" : host, port);
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` lookups have reached the resolver.
    bool entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return entered_ >= count; });
    }
    int entered_now() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
};

TEST(NameLookup, GivesTheResolversAnswer) {
    platform::NameLookup lookup("127.0.0.1", 8080);
    const auto answer = lookup.wait(nullptr);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    ASSERT_EQ((*answer)->size(), 1u);
    EXPECT_EQ((*answer)->front().text(), "127.0.0.1:8080");

    platform::NameLookup refused(std::string("a\0b", 3), 1);
    const auto failed = refused.wait(nullptr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error(), "data provided contains a nul byte");
}

// The stop and the deadline end the wait while the resolver still holds the lookup; the lookup
// then ends on its own and gives its slot back.
TEST(NameLookup, TheAskerLeavesALookupThatTheResolverHolds) {
    HeldResolver held;
    const std::size_t before = platform::lookups_in_flight();
    auto budget = std::make_shared<platform::LookupBudget>(4);
    {
        platform::StopSignal stop;
        platform::NameLookup lookup("held.test", 80, budget, held.resolver());
        ASSERT_TRUE(held.entered(1));
        {
            velkora::test::WhenBlocked stop_while_waiting([&] { stop.request(); });
            EXPECT_FALSE(lookup.wait(&stop));
        }

        platform::NameLookup timed("held.test", 80, budget, held.resolver());
        ASSERT_TRUE(held.entered(2));
        EXPECT_FALSE(timed.wait(nullptr, std::chrono::steady_clock::now() + 50ms));
        EXPECT_FALSE(timed.ready());
    }
    // Both were left; they still run until the resolver lets them go.
    EXPECT_EQ(budget->in_flight(), 2u);
    EXPECT_EQ(platform::lookups_in_flight(), before + 2);
    held.open();
    EXPECT_TRUE(velkora::test::eventually([&] { return budget->in_flight() == 0; }));
    EXPECT_TRUE(velkora::test::eventually([&] { return platform::lookups_in_flight() == before; }));
}

// A budget full of left lookups makes the next one wait for a slot, and a stop ends that wait
// as well; once a slot is free, the queued lookup runs.
TEST(NameLookup, ALookupBeyondItsBudgetWaitsForASlot) {
    HeldResolver held;
    auto budget = std::make_shared<platform::LookupBudget>(1);
    std::optional<platform::NameLookup> first;
    first.emplace("held.test", 80, budget, held.resolver());
    ASSERT_TRUE(held.entered(1));
    first.reset();  // left, and still holding the budget's slot

    platform::NameLookup queued("127.0.0.1", 81, budget, held.resolver());
    EXPECT_EQ(queued.fd(), -1);
    EXPECT_FALSE(queued.ready());
    platform::StopSignal stop;
    {
        velkora::test::WhenBlocked stop_while_waiting([&] { stop.request(); });
        EXPECT_FALSE(queued.wait(&stop));
    }
    EXPECT_EQ(held.entered_now(), 1) << "the queued lookup did not start";

    held.open();
    const auto answer = queued.wait(nullptr, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ((*answer)->front().text(), "127.0.0.1:81");
    EXPECT_EQ(held.entered_now(), 2);
}

}  // namespace
