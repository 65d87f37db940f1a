/*
 * Checks that a thread's full name is kept for the program while the system gets at most 15 bytes
 * of it, cut between characters. The thread bodies store what they see in locals of the test,
 * which are read after the join.
 */
#include "platform/thread_name.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace platform = velkora::platform;

TEST(ThreadName, LongNamesAreKeptWholeWhileTheSystemGetsAPrefix) {
    std::string full, os_name, label;
    auto t = platform::spawn_named_thread("device-discovery-windows-devicechange", [&] {
        full = std::string(platform::current_thread_name().value_or("<none>"));
        label = platform::current_thread_label();
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os_name = buf;
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(full, "device-discovery-windows-devicechange");
    EXPECT_EQ(label, full);
    // Linux holds 16 bytes with the closing NUL, which leaves 15 for the name.
    EXPECT_EQ(os_name, "device-discover");
}

TEST(ThreadName, PrefixNeverSplitsACharacter) {
    EXPECT_EQ(platform::os_thread_name_prefix("core-runtime"), "core-runtime");
    EXPECT_EQ(platform::os_thread_name_prefix("exactly-15-byte"), "exactly-15-byte");
    // "ext-" + 10 ASCII + "é" (2 bytes) would end mid-character at 15.
    EXPECT_EQ(platform::os_thread_name_prefix("ext-0123456789\xC3\xA9x"), "ext-0123456789");
}

TEST(ThreadName, UnnamedThreadsGetDistinctIdentifiersAndMainIsNamed) {
    EXPECT_EQ(platform::current_thread_name(), "main");
    std::string a, b;
    // Starts with a value, so that finding it empty later shows that the thread replaced it.
    std::optional<std::string_view> none = "x";
    std::thread ta([&] {
        a = platform::current_thread_label();
        none = platform::current_thread_name();
    });
    ta.join();
    // The first thread has ended by now, so the system may reuse its identifier; the labels must
    // differ all the same.
    std::thread tb([&] { b = platform::current_thread_label(); });
    tb.join();
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(a.rfind("ThreadId(", 0), 0u);
    EXPECT_NE(a, b);
}

TEST(ThreadName, JthreadBodyMayTakeTheStopToken) {
    bool saw_stop = false;
    std::string name;
    {
        auto t = platform::spawn_named_jthread("ext-http-1", [&](std::stop_token stop) {
            name = std::string(*platform::current_thread_name());
            while (!stop.stop_requested()) std::this_thread::yield();
            saw_stop = true;
        });
        ASSERT_TRUE(t.has_value());
    }
    // Leaving the block destroyed the jthread, which requests the stop and joins, so the body has
    // finished here.
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(name, "ext-http-1");
}
