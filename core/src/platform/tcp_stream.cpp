/*
 * Keeps its sockets non-blocking and builds the blocking behaviour on top: a call is tried first,
 * and only when the kernel says it would block does wait_for poll until readiness, the time-out or
 * the stop. A transfer that can proceed at once therefore succeeds even after the stop is set. The
 * time-out covers a single wait, so a loop of sends or receives may take longer in total.
 */
#include "platform/tcp_stream.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/stop_signal.hpp"

namespace velkora::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{100};  // for waits without a stop descriptor

enum class Ready { ok, timeout, interrupted, failed };

// Waits until `fd` reports `events` (or an error or hang-up), the time-out passes, or the stop
// signal is set. Readiness wins over a stop that arrives at the same time.
Ready wait_for(int fd, short events, OptionalTimeout timeout, const StopSignal* stop) {
    // Fixed once, so that EINTR and the slices don't stretch the time-out. A zero time-out returns
    // Ready::timeout before any poll.
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    for (;;) {
        // With a stop descriptor the flag isn't consulted here: poll reports both descriptors, and
        // the socket is looked at first.
        if (stop != nullptr && stop->requested() && stop_fd < 0) return Ready::interrupted;
        std::chrono::milliseconds wait = std::chrono::milliseconds(INT_MAX);
        if (timeout) {
            const auto now = Clock::now();
            if (now >= deadline) return Ready::timeout;
            // Rounded up: 0.4 ms left becomes a 1 ms poll, where rounding down to 0 would spin
            // until the deadline. The INT_MAX cap keeps the cast to poll's int in range.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        if (stop != nullptr && stop_fd < 0) wait = std::min(wait, kSlice);
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::failed;
        }
        // poll sets POLLERR and POLLHUP unasked; they count as ready, so the caller's next system
        // call yields the actual error.
        if (fds[0].revents != 0) return Ready::ok;
        if (stop_fd >= 0 && fds[1].revents != 0) return Ready::interrupted;
    }
}

// Call this right after wait_for, and not for Ready::ok: a failed poll leaves its cause in errno,
// which a call in between could overwrite.
std::string ready_error(Ready ready) {
    if (ready == Ready::interrupted) return std::string(kInterruptedText);
    if (ready == Ready::timeout) return os_error_text(EAGAIN);
    return os_error_text(errno);
}

}  // namespace

std::string TcpAddress::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    sockaddr_storage sa{};
    std::memcpy(&sa, storage.data(), std::min<std::size_t>(length, sizeof sa));
    if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

std::expected<std::vector<TcpAddress>, std::string> resolve_tcp(const std::string& host, std::uint16_t port) {
    // The resolver would read only up to a zero byte: a different name than the one given.
    if (host.find('\0') != std::string::npos) return std::unexpected(std::string("data provided contains a nul byte"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno instead of the resolver's own code.
        const std::string detail = rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc));
        return std::unexpected("failed to lookup address information: " + detail);
    }
    std::vector<TcpAddress> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // An address too long for storage is dropped, so a successful result can hold fewer
        // entries than the resolver gave.
        if (ai->ai_addrlen > sizeof(TcpAddress::storage)) continue;
        TcpAddress address;
        std::memcpy(address.storage.data(), ai->ai_addr, ai->ai_addrlen);
        address.length = static_cast<unsigned>(ai->ai_addrlen);
        out.push_back(address);
    }
    ::freeaddrinfo(list);
    return out;
}

std::expected<TcpStream, std::string> TcpStream::connect(const TcpAddress& address, OptionalTimeout timeout,
                                                         const StopSignal* stop) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.storage.data());
    OwnedFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    if (::connect(fd.get(), sa, address.length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
        // POLLOUT tells that the attempt has ended, not that it succeeded; SO_ERROR then gives the
        // outcome, 0 for a connection.
        const Ready ready = wait_for(fd.get(), POLLOUT, timeout, stop);
        if (ready == Ready::timeout) return std::unexpected(std::string("connection timed out"));
        if (ready != Ready::ok) return std::unexpected(ready_error(ready));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error_text(errno));
        if (err != 0) return std::unexpected(os_error_text(err));
    }
    return TcpStream(std::move(fd));
}

std::expected<void, std::string> TcpStream::set_no_delay(bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<std::size_t, std::string> TcpStream::send_some(std::string_view bytes, OptionalTimeout timeout,
                                                             const StopSignal* stop) {
    for (;;) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
        const Ready ready = wait_for(fd_.get(), POLLOUT, timeout, stop);
        if (ready != Ready::ok) return std::unexpected(ready_error(ready));
    }
}

std::expected<void, std::string> TcpStream::send_all(std::string_view bytes, OptionalTimeout timeout,
                                                     const StopSignal* stop) {
    // With 10 bytes of which send_some takes 4, the next round sends the remaining 6. After an
    // error the bytes already accepted stay sent, and their count isn't reported.
    while (!bytes.empty()) {
        auto sent = send_some(bytes, timeout, stop);
        if (!sent) return std::unexpected(sent.error());
        // Zero progress is an error, since retrying could loop forever.
        if (*sent == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(*sent);
    }
    return {};
}

std::expected<std::size_t, std::string> TcpStream::receive_some(char* buffer, std::size_t size,
                                                                OptionalTimeout timeout, const StopSignal* stop) {
    // Answered without recv, so that 0 for a non-empty buffer means that the peer closed.
    if (size == 0) return 0;
    size = std::min<std::size_t>(size, INT_MAX);
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
        const Ready ready = wait_for(fd_.get(), POLLIN, timeout, stop);
        if (ready != Ready::ok) return std::unexpected(ready_error(ready));
    }
}

std::expected<void, std::string> TcpStream::receive_exact(char* buffer, std::size_t size, OptionalTimeout timeout,
                                                          const StopSignal* stop) {
    std::size_t filled = 0;
    while (filled < size) {
        auto got = receive_some(buffer + filled, size - filled, timeout, stop);
        if (!got) return std::unexpected(got.error());
        // The size asked for is never 0 here, so 0 is the peer's close; the bytes received before
        // it remain in the buffer.
        if (*got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        filled += *got;
    }
    return {};
}

}  // namespace velkora::platform
