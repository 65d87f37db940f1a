#pragma once
// A stand-in for the core's control socket on the fixed control port (tests using it hold the lock
// on that port): every connection gets the reply for its command, a ping {"ok":true,"wsPort":4000}
// and a shutdown `shutdown_reply`; with `leave_after_shutdown` it stops listening once it has
// answered a shutdown, as a core does.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/loopback_tcp.hpp"

namespace velkora::shell::testing {

class FakeCoreServer {
public:
    FakeCoreServer(std::string shutdown_reply, bool leave_after_shutdown);
    ~FakeCoreServer();
    FakeCoreServer(const FakeCoreServer&) = delete;
    FakeCoreServer& operator=(const FakeCoreServer&) = delete;
    const std::string& error() const { return error_; }
    int shutdowns() const { return shutdowns_; }

private:
    std::string error_;
    platform::OwnedFd listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> shutdowns_{0};
};

}  // namespace velkora::shell::testing
