#pragma once
// A DNS server of the test's own that takes every query and answers none, until the test says
// so: the name lookups of the cores a test starts then hang as they do with a server that does
// not answer. The system resolver of this process and of what it starts is pointed at the server
// through a mount namespace of the process's own, in which /etc/resolv.conf names 127.0.0.1 with
// long time-outs; the server listens on 127.0.0.1:53 of the process's network namespace, so the
// process must have one of its own (`enter_private_network`). Where either is not allowed,
// `available()` is false and nothing changed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace velkora::test {

// Points the resolver configuration of this process (and of what it starts) at 127.0.0.1: a mount
// namespace of its own, with a file of ours bound over /etc/resolv.conf. Once per process, before
// any thread starts (as `enter_private_network`); gives why it could not, empty once done.
const std::string& point_resolver_at_loopback();

class SilentResolver {
public:
    SilentResolver();
    ~SilentResolver();
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    bool available() const { return socket_ >= 0; }
    // Why it is not available.
    const std::string& why_not() const { return why_not_; }

    // The queries received so far.
    std::size_t queries() const;
    // Waits until `count` queries have come; false at the deadline.
    bool await_queries(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // From now on every query, those already taken included, is answered: the name does not exist.
    void answer();

private:
    void serve();

    int socket_ = -1;
    int wake_ = -1;
    std::string why_not_;
    std::atomic<std::size_t> queries_{0};
    std::atomic<bool> answering_{false};
    std::atomic<bool> ending_{false};
    std::thread server_;
};

}  // namespace velkora::test
