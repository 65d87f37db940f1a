/*
 * Listens on a port chosen by the system and serves connections from background threads: one
 * accepts, and in echo mode each connection gets a thread of its own. The mutex guards the lists
 * of sockets and threads, which the accepting thread fills while a test may be sending. Sockets
 * that are kept stay open until the destructor, which wakes and joins the threads before it closes
 * what they use.
 */
#pragma once
// A TCP server on a loopback address for the extension socket tests: each accepted connection
// is echoed, closed at once, or held open without a word.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkora::test {

class TcpTestServer {
public:
    enum class Mode { echo, close_at_once, silent };

    explicit TcpTestServer(Mode mode, const std::string& address = "127.0.0.1") : mode_(mode) {
        // Only IPv6 addresses contain a colon.
        const bool v6 = address.find(':') != std::string::npos;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port stays 0 and bind picks a free one; getsockname below reads back
        // which.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto& sa = reinterpret_cast<sockaddr_in6&>(storage);
            sa.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
            length = sizeof sa;
        } else {
            auto& sa = reinterpret_cast<sockaddr_in&>(storage);
            sa.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            length = sizeof sa;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on " + address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                         : reinterpret_cast<sockaddr_in&>(storage).sin_port);
        // Started last, when the listener is ready and all members exist, as the thread uses them
        // at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~TcpTestServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above makes the blocked accept return an error, which ends the loop. After
        // this join neither list can grow.
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        // Wakes handlers blocked in recv. They take no lock, so joining them under the mutex can't
        // deadlock, and closing comes last so that no thread still uses a descriptor.
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : handlers_) t.join();
        for (int fd : connections_) ::close(fd);
    }

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

    // Sends bytes on every open connection.
    void send_to_all(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        // Failures are ignored, as a peer may have gone; MSG_NOSIGNAL keeps that from raising
        // SIGPIPE.
        for (int fd : connections_) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++accepted_;
            if (mode_ == Mode::close_at_once) {
                ::close(fd);
                // Never stored, so the destructor doesn't touch this descriptor again.
                continue;
            }
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            if (mode_ == Mode::echo) handlers_.emplace_back([fd] { echo(fd); });
        }
    }

    static void echo(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            // Leaves on a short send too. The socket is not closed here, because the destructor
            // does that.
            if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }

    Mode mode_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> handlers_;
};

}  // namespace velkora::test
