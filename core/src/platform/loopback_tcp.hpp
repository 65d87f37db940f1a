#pragma once
// Plain TCP on the loopback interface, below the asynchronous runtime: the control socket's
// listener (bound on the main thread before any runtime exists), a blocking client stream with
// per-operation time-outs, the owner of a socket on this machine (for same-user checks), and
// close-on-exec for descriptors that a library created.
//
// Every descriptor made here is close-on-exec. Errors are the system's texts.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkora::platform {

struct Ipv4Endpoint {
    std::array<std::uint8_t, 4> address{};  // in network order: {127, 0, 0, 1}
    std::uint16_t port = 0;

    friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// "127.0.0.1:38967" form.
std::string to_string(const Ipv4Endpoint& endpoint);

// Owns one descriptor and closes it.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    void reset();

private:
    int fd_ = -1;
};

// The text of an errno value ("Address already in use").
std::string error_text(int error_number);
// The text with its number: "Broken pipe (os error 32)".
std::string os_error_text(int error_number);

// A listening TCP socket bound to `endpoint`, SO_REUSEADDR set (so a restart finds the port free
// even with connections of the last run in TIME_WAIT), blocking. The error is the system's text.
std::expected<OwnedFd, std::string> bind_tcp_listener(const Ipv4Endpoint& endpoint);

std::expected<void, std::string> set_nonblocking(int fd);
std::expected<void, std::string> set_close_on_exec(int fd);

// The local address a socket is bound to.
std::expected<Ipv4Endpoint, std::string> local_endpoint(int fd);

// A connected, blocking TCP stream with time-outs on reads and writes.
class BlockingTcpStream {
public:
    // Connects within `timeout` (0 or less: the system's own connect time-out).
    static std::expected<BlockingTcpStream, std::string> connect(const Ipv4Endpoint& peer,
                                                                 std::chrono::milliseconds timeout);

    std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds timeout);
    std::expected<void, std::string> set_write_timeout(std::chrono::milliseconds timeout);

    // Writes all bytes. A write that accepts nothing is an error ("failed to write whole buffer").
    std::expected<void, std::string> write_all(std::string_view bytes);
    // Reads what is there (at most `size` bytes); 0 means the peer closed its side. A read
    // time-out is the error "Resource temporarily unavailable".
    std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size);

    const Ipv4Endpoint& local() const { return local_; }
    const Ipv4Endpoint& peer() const { return peer_; }
    int native_handle() const { return fd_.get(); }

private:
    BlockingTcpStream(OwnedFd fd, Ipv4Endpoint local, Ipv4Endpoint peer)
        : fd_(std::move(fd)), local_(local), peer_(peer) {}
    OwnedFd fd_;
    Ipv4Endpoint local_;
    Ipv4Endpoint peer_;
};

// The effective user id of this process.
std::uint32_t effective_uid();

// The user that owns the TCP socket of this machine whose own end is `local` and whose other end
// is `remote` (both IPv4; IPv4-mapped IPv6 sockets are found too). Sockets that are only waiting
// out TIME_WAIT have no owner and are not matched. An error when no such socket exists.
std::expected<std::uint32_t, std::string> tcp_socket_owner(const Ipv4Endpoint& local,
                                                           const Ipv4Endpoint& remote);

}  // namespace velkora::platform
