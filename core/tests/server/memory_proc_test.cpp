// The running core gives the memory of large requests back to the system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using namespace test_support;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kMemoryPrivateNetwork = velkora::test::enter_private_network();

// The resident size of a process in KiB (VmRSS of /proc/<pid>/status), 0 when unreadable.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream fields(line.substr(6));
        long kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

// The smallest of a few readings over a second: the core's threads may still be freeing the
// last request's buffers when its reply arrives.
long settled_resident_kib(pid_t pid) {
    long least = resident_kib(pid);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        least = std::min(least, resident_kib(pid));
    }
    return least;
}

TEST(CoreMemory, LargeRequestsLeaveTheResidentSizeWhereItWas) {
    (void)kMemoryPrivateNetwork;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator ignores the C library's settings (allocator_tuning_tests, built
    // without it, tests those) and holds freed blocks in a quarantine: the core runs without one,
    // so that what stays is what the core itself still holds.
    const char* options = std::getenv("ASAN_OPTIONS");
    const velkora::testing::ScopedEnv allocator(
        "ASAN_OPTIONS", (options == nullptr ? std::string() : std::string(options) + ":") +
                            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
    velkora::test::TempDir tmp;
    velkora::test::CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();

    const std::string pad(1 << 20, 'x');
    const auto request = [&](int id) {
        return R"({"id":)" + std::to_string(id) + R"(,"method":"no_such_method","params":{"pad":")" + pad + R"("}})";
    };
    const auto reply = [](int id) {
        return R"({"error":{"code":-1,"message":"Method not found: no_such_method"},"id":)" + std::to_string(id) +
               R"(,"jsonrpc":"2.0"})";
    };
    // The connection's own read buffer may keep the size of one message: that is not a leak.
    for (int id = 0; id < 2; ++id) ASSERT_EQ((*client)->call(request(id)), reply(id));
    const long before = settled_resident_kib(core.process.pid());
    ASSERT_GT(before, 0);

    for (int id = 2; id < 42; ++id) ASSERT_EQ((*client)->call(request(id)), reply(id));
    const long after = settled_resident_kib(core.process.pid());
    EXPECT_LT(after - before, 10 * 1024) << "before " << before << " KiB, after " << after << " KiB";

    (*client)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(std::chrono::seconds(10)), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::server
