#pragma once
// A small HTTP server on 127.0.0.1 for pages that frames load: every request is answered with one
// fixed HTML page; the request paths are kept in order.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::shell::testing {

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unused_loopback_port();

class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string body);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<std::string> paths() const;

private:
    void serve();

    std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace velkora::shell::testing
