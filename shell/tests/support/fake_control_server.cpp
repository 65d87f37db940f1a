/*
 * Answers on the core's control address in place of a core, each fake on a thread of its own. One
 * serves connections in turn until it is destroyed or, if asked to, has answered a shutdown; the
 * other takes a single connection and keeps its request. If the address cannot be bound, `error_`
 * is set and no thread starts, so a test checks `error()` first.
 */
#include "support/fake_control_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "api/core_link.hpp"

namespace velkora::shell::testing {

namespace {

// The request line of one connection (up to and with its line feed).
std::string read_request(int fd) {
    std::string request;
    char buffer[512];
    while (request.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

}  // namespace

FakeCoreServer::FakeCoreServer(std::string shutdown_reply, bool leave_after_shutdown) {
    auto listener = platform::bind_tcp_listener(core_control_address);
    if (!listener) {
        error_ = listener.error();
        return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this, reply = std::move(shutdown_reply), leave_after_shutdown] {
        for (;;) {
            int listening = -1;
            {
                // The lock covers only the copy of the descriptor: holding it through accept would
                // block the destructor, which needs it to wake this thread.
                std::lock_guard lock(mutex_);
                listening = listener_.get();
            }
            const int fd = ::accept(listening, nullptr, nullptr);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            const bool shutdown = read_request(fd).find("shutdown") != std::string::npos;
            const std::string answer = shutdown ? reply : "{\"ok\":true,\"wsPort\":4000}\n";
            // Counted before the answer goes out: the caller reads the counts as soon as it has it.
            ++requests_;
            if (shutdown) ++shutdowns_;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
            if (shutdown && leave_after_shutdown) {
                // The destructor takes the same lock, so the listener cannot change between its
                // `valid()` check and its shutdown call.
                std::lock_guard lock(mutex_);
                listener_ = platform::OwnedFd();
                return;
            }
        }
    });
}

FakeCoreServer::~FakeCoreServer() {
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        // Shutting the socket down makes a blocked accept return; `stopping_` is set before that,
        // so the thread then leaves whatever accept gave it.
        if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
}

FakeControlServer::FakeControlServer(std::string reply, std::chrono::milliseconds hold) {
    auto listener = platform::bind_tcp_listener(core_control_address);
    if (!listener) {
        error_ = listener.error();
        return;
    }
    listener_ = std::move(*listener);
    thread_ = std::thread([this, reply = std::move(reply), hold] {
        const int fd = ::accept(listener_.get(), nullptr, nullptr);
        if (fd < 0) return;
        std::string request = read_request(fd);
        {
            std::lock_guard lock(mutex_);
            request_ = std::move(request);
        }
        if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(hold);
        ::close(fd);
    });
}

FakeControlServer::~FakeControlServer() {
    // The join waits for the one accept to return and for `hold` to pass, so a client has to
    // connect first. The same goes for `request()`.
    if (thread_.joinable()) thread_.join();
}

std::string FakeControlServer::request() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return request_;
}

}  // namespace velkora::shell::testing
