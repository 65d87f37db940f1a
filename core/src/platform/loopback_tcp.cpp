/*
 * Wraps IPv4 socket calls so that failures come back as text and descriptors close themselves.
 * bind_tcp_listener and BlockingTcpStream::connect hold the new socket in an OwnedFd, so an early
 * return closes it; a connected stream then keeps it along with both endpoints, read once at
 * connect time. tcp_socket_owner works apart from these: it formats an endpoint pair the way the
 * kernel prints it and searches the /proc/net tables for that text.
 */
#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace velkora::platform {

namespace {

sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(endpoint.port);
    std::memcpy(&sa.sin_addr.s_addr, endpoint.address.data(), 4);
    return sa;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& sa) {
    Ipv4Endpoint endpoint;
    std::memcpy(endpoint.address.data(), &sa.sin_addr.s_addr, 4);
    endpoint.port = ntohs(sa.sin_port);
    return endpoint;
}

// Must run straight after the failing call, before anything else can change errno. In a return
// statement it runs before the local OwnedFd closes its descriptor.
std::string last_error() { return error_text(errno); }

std::expected<Ipv4Endpoint, std::string> peer_endpoint(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::unexpected(last_error());
    return from_sockaddr(sa);
}

std::expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    // A zero timeval switches the time-out off, so 0 or a negative value means waiting without
    // limit. 1500 ms becomes 1 s and 500000 us.
    if (timeout.count() > 0) {
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_error());
    return {};
}

// The address column of /proc/net/tcp: the 32-bit words of the address as the kernel holds
// them, each printed as hexadecimal, then ":" and the port.
std::string proc_net_v4(const Ipv4Endpoint& e) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, e.address.data(), 4);
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", raw, static_cast<unsigned>(e.port));
    return text;
}

std::string proc_net_v4_mapped(const Ipv4Endpoint& e) {
    const std::uint8_t mapped_prefix[4] = {0, 0, 0xff, 0xff};
    std::uint32_t word = 0;
    std::memcpy(&word, mapped_prefix, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", word);
    return std::string("0000000000000000") + text + proc_net_v4(e);
}

// Looks the pair up in one /proc/net table; -1 when absent.
long long find_owner(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    if (!in) return -1;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, loc, rem, state, queues, timer, retransmits, uid;
        // Splitting on blanks puts the uid in the eighth column, since queues and timer each hold
        // a colon-joined pair. Shorter lines are skipped.
        if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
        // The kernel prints uid 0 on such rows, which would otherwise read as root.
        if (state == "06") continue;  // TIME_WAIT: the socket has no owner any more
        if (loc == local && rem == remote) {
            try {
                return std::stoll(uid);
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

}  // namespace

std::string to_string(const Ipv4Endpoint& e) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", e.address[0], e.address[1], e.address[2], e.address[3],
                  static_cast<unsigned>(e.port));
    return text;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far; without the self-check above, a self-move would close
        // the one to keep.
        reset();
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() { reset(); }

int OwnedFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Leaves fd_ at -1, so a second reset or the destructor does not close a number that the system
// may have given out again.
void OwnedFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text (possibly not in `buffer`).
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return text;
}

std::string os_error_text(int error_number) {
    return error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<OwnedFd, std::string> bind_tcp_listener(const Ipv4Endpoint& endpoint) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(last_error());
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(last_error());
    const sockaddr_in sa = to_sockaddr(endpoint);
    // Port 0 lets the system choose one; local_endpoint then tells which.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(last_error());
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(last_error());
    return fd;
}

std::expected<void, std::string> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<Ipv4Endpoint, std::string> local_endpoint(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::unexpected(last_error());
    // The family sits at the front of the address, so it is filled in even when a longer IPv6
    // address is cut to fit sa.
    if (sa.sin_family != AF_INET) return std::unexpected(std::string("not an IPv4 socket"));
    return from_sockaddr(sa);
}

std::expected<BlockingTcpStream, std::string> BlockingTcpStream::connect(const Ipv4Endpoint& peer,
                                                                         std::chrono::milliseconds timeout) {
    // Starts non-blocking so that poll can bound the connect; the flag is taken off again below,
    // because read_some and write_all rely on blocking calls.
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(last_error());
    const sockaddr_in sa = to_sockaddr(peer);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(last_error());
        pollfd p{fd.get(), POLLOUT, 0};
        const int wait_ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
        int ready;
        do {
            ready = ::poll(&p, 1, wait_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::unexpected(last_error());
        if (ready == 0) return std::unexpected(error_text(ETIMEDOUT));
        // Writable means only that the attempt has ended; SO_ERROR says how, for instance with
        // ECONNREFUSED.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return std::unexpected(last_error());
        if (so_error != 0) return std::unexpected(error_text(so_error));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    auto local = local_endpoint(fd.get());
    if (!local) return std::unexpected(local.error());
    auto remote = peer_endpoint(fd.get());
    if (!remote) return std::unexpected(remote.error());
    return BlockingTcpStream(std::move(fd), *local, *remote);
}

std::expected<void, std::string> BlockingTcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

std::expected<void, std::string> BlockingTcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

std::expected<void, std::string> BlockingTcpStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop drops what was sent and goes on.
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, std::string> BlockingTcpStream::read_some(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

// Both ends of a loopback connection have a row of their own, with the columns swapped, so the
// argument order picks the end. To learn who connected to a socket here, pass the client's address
// as local.
std::expected<std::uint32_t, std::string> tcp_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
    long long uid = find_owner("/proc/net/tcp", proc_net_v4(local), proc_net_v4(remote));
    // An IPv6 socket that talks to an IPv4 peer is listed in tcp6 only.
    if (uid < 0) uid = find_owner("/proc/net/tcp6", proc_net_v4_mapped(local), proc_net_v4_mapped(remote));
    if (uid < 0)
        return std::unexpected("no socket " + to_string(local) + " -> " + to_string(remote) + " on this machine");
    return static_cast<std::uint32_t>(uid);
}

}  // namespace velkora::platform
