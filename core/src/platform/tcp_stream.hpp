#pragma once
// Blocking TCP client streams for extension scripts: name resolution through the system
// resolver, connect with an optional time-out, TCP_NODELAY, and sends and receives whose every
// wait has an optional time-out and ends when a `StopSignal` is set. Sends never raise SIGPIPE.
//
// Error texts are the system's, written as "<text> (os error <n>)": a peer that closed gives
// "Broken pipe (os error 32)", a time-out of a send or receive
// "Resource temporarily unavailable (os error 11)", a connect time-out "connection timed out".

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_tcp.hpp"

namespace velkora::platform {

class StopSignal;

// One resolved socket address.
struct TcpAddress {
    std::array<unsigned char, 128> storage{};
    unsigned length = 0;
    // "127.0.0.1:80", "[::1]:80"
    std::string text() const;
};

// The addresses of `host` (a name or a literal, IPv6 without brackets) and `port`, in the
// resolver's order. The error is the resolver's text.
std::expected<std::vector<TcpAddress>, std::string> resolve_tcp(const std::string& host, std::uint16_t port);

using OptionalTimeout = std::optional<std::chrono::milliseconds>;  // none: wait without limit

class TcpStream {
public:
    static std::expected<TcpStream, std::string> connect(const TcpAddress& address, OptionalTimeout timeout,
                                                         const StopSignal* stop);

    std::expected<void, std::string> set_no_delay(bool on);

    // One send: the number of bytes the system accepted.
    std::expected<std::size_t, std::string> send_some(std::string_view bytes, OptionalTimeout timeout,
                                                      const StopSignal* stop);
    // Sends until every byte is sent; each wait has the time-out.
    std::expected<void, std::string> send_all(std::string_view bytes, OptionalTimeout timeout,
                                              const StopSignal* stop);
    // One receive of at most `size` bytes; 0 when the peer closed (or `size` is 0).
    std::expected<std::size_t, std::string> receive_some(char* buffer, std::size_t size, OptionalTimeout timeout,
                                                         const StopSignal* stop);
    // Fills the buffer; the peer closing first is "failed to fill whole buffer".
    std::expected<void, std::string> receive_exact(char* buffer, std::size_t size, OptionalTimeout timeout,
                                                   const StopSignal* stop);

    int native_handle() const { return fd_.get(); }

private:
    explicit TcpStream(OwnedFd fd) : fd_(std::move(fd)) {}
    OwnedFd fd_;
};

}  // namespace velkora::platform
