#pragma once
// Stand-ins for the core's control socket on the fixed control port (tests using them hold the
// lock on that port).

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/loopback_tcp.hpp"

namespace velkora::shell::testing {

// A core's control socket: every connection gets the reply for its command, a ping
// {"ok":true,"wsPort":4000} and a shutdown `shutdown_reply`; with `leave_after_shutdown` it stops
// listening once it has answered a shutdown, as a core does.
class FakeCoreServer {
public:
    FakeCoreServer(std::string shutdown_reply, bool leave_after_shutdown);
    ~FakeCoreServer();
    FakeCoreServer(const FakeCoreServer&) = delete;
    FakeCoreServer& operator=(const FakeCoreServer&) = delete;
    const std::string& error() const { return error_; }
    int shutdowns() const { return shutdowns_; }
    int requests() const { return requests_; }

private:
    std::string error_;
    platform::OwnedFd listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> shutdowns_{0};
    std::atomic<int> requests_{0};
};

// One connection: reads its request line, answers `reply` (unless empty: then nothing, and the
// connection stays open until `hold` has passed), closes.
class FakeControlServer {
public:
    explicit FakeControlServer(std::string reply, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    ~FakeControlServer();
    FakeControlServer(const FakeControlServer&) = delete;
    FakeControlServer& operator=(const FakeControlServer&) = delete;
    const std::string& error() const { return error_; }
    // The request line as it came, once the connection is done.
    std::string request();

private:
    std::string error_;
    platform::OwnedFd listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

}  // namespace velkora::shell::testing
