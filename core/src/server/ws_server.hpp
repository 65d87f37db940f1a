#pragma once
// The UI API's WebSocket server: a listener on 127.0.0.1 with a port the system chooses, and
// for every connection the opening handshake, a read loop that answers each text frame through
// `handle_ws_request`, and a writer that sends the replies and the connection's events. The
// writer takes whatever is ready at once and sends it in one gathered write of whole frames, so a
// client that is behind gets several events per write, and events cost no copy and no task of
// their own per connection.
//
// Requests run on the pool for blocking work (`ServerContext::blocking`), not on the
// connection's strand where its writer runs: a client's events go on flowing while its own
// request (a plugin refresh, a scan, a package import) runs for seconds. The read loop reads the
// next frame only once a request is answered, so one connection has one request at a time and
// its replies leave in the order of its requests.
//
// Peers: the handshake accepts only a `Host` of "127.0.0.1:<port>" or "localhost:<port>" and an
// `Origin` that is absent (native clients), "velkora://app" (the shells' pages),
// "ext-page://localhost" or "ext-page://ext-" with 16 lowercase hexadecimal digits (extension
// pages, which the shells serve on their own scheme, each page folder under a token of its own)
// or listed in VELKORA_WS_ALLOWED_ORIGINS (comma-separated, for development servers and browser tests).
// Anything else is answered 403 and logged as "websocket handshake failed", so a web page in the
// user's browser cannot drive the core.
//
// Frames: text frames carry one request each (at most 64 MiB, valid UTF-8, else the connection
// ends); binary and pong frames are ignored; pings are answered by the WebSocket layer with the
// same payload. The server sends text frames only, never a ping or a close of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/outgoing_queue.hpp"

namespace velkora::server {

struct ServerContext;

inline constexpr std::string_view kShellOrigin = "velkora://app";
inline constexpr std::string_view kExtensionPageOrigin = "ext-page://localhost";
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// The origins a handshake may carry besides none: the shells' own and those of
// VELKORA_WS_ALLOWED_ORIGINS.
std::vector<std::string> allowed_ws_origins();

// Why a handshake with these headers is refused (none: accepted). `host` is the Host header,
// `origin` the Origin header when present, `port` the listener's port.
std::optional<std::string> ws_peer_refusal(std::string_view host, std::optional<std::string_view> origin,
                                           std::uint16_t port, const std::vector<std::string>& allowed_origins);

// Binds the listener, logs "websocket server listening", starts the accept loop on `executor`
// and answers the port. Error: "Failed to bind WS server: <cause>".
std::expected<std::uint16_t, std::string> start_ws_server(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<ServerContext> context);

// Accepts connections until the listener is closed; each runs on a strand of its own. After a
// failed accept it waits 100 ms, so a lasting failure (no descriptors left) does not spin.
boost::asio::awaitable<void> run_ws_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                std::shared_ptr<ServerContext> context);

// One connection, from the handshake to the teardown; run it on a strand (the socket's
// executor), as the accept loop does. Its requests run on `requests`, never on that strand.
boost::asio::awaitable<void> handle_ws_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<ServerContext> context,
                                                  boost::asio::any_io_executor requests,
                                                  std::shared_ptr<const std::vector<std::string>> allowed_origins,
                                                  OutgoingLimits limits = {});

}  // namespace velkora::server
