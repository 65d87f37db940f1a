#pragma once
// The control socket: the core's single-instance guard and local remote control on
// 127.0.0.1:38967. One request line and one reply line of compact JSON per connection.
//
// Server: `bind_control_socket` on the main thread before any runtime exists, then
// `run_control_server` as a task of the core runtime. Only peers owned by this process's user
// are served; a request line is at most 8 KiB and must arrive within 5 s.
// Client: `send_control_command`, `control_request` and `probe_running_core` (blocking); they
// trust only a listener owned by this process's user.
//
// Log target: core_lib::runtime::control.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "api/runtime_command.hpp"
#include "platform/loopback_tcp.hpp"
#include "util/channel.hpp"

namespace velkora::runtime {

inline constexpr platform::Ipv4Endpoint CONTROL_ADDR{{127, 0, 0, 1}, 38967};

enum class ControlCommand : std::uint8_t { ping, open_ui, shutdown };

struct ControlRequest {
    ControlCommand command = ControlCommand::ping;
};

struct ControlResponse {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<std::uint16_t> ws_port;

    friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

std::string_view control_command_name(ControlCommand command);

// Wire forms: compact, keys in declared order, no line feed.
std::string write_control_request(const ControlRequest& request);
std::string write_control_response(const ControlResponse& response);
// The JSON reader's text (with its position) on failure.
std::expected<ControlRequest, std::string> parse_control_request(std::string_view text);
std::expected<ControlResponse, std::string> parse_control_response(std::string_view text);

// Decides whether the other end of a connection may be served (server) or trusted (client).
// `own` is this process's end of the connection, `other` the far end.
using PeerCheck = std::function<std::expected<void, std::string>(const platform::Ipv4Endpoint& own,
                                                                  const platform::Ipv4Endpoint& other)>;

// The far end's socket belongs to this process's effective user: "peer belongs to another user"
// (or the lookup's error) otherwise.
std::expected<void, std::string> check_same_user(const platform::Ipv4Endpoint& own,
                                                 const platform::Ipv4Endpoint& other);

// A listening, non-blocking, close-on-exec socket on `address` (SO_REUSEADDR).
// Errors: "Failed to bind core control socket: …", "Failed to set control socket nonblocking: …".
std::expected<platform::OwnedFd, std::string> bind_control_socket(const platform::Ipv4Endpoint& address = CONTROL_ADDR);

struct ControlServerLimits {
    std::size_t max_line = 8192;
    std::chrono::milliseconds read_timeout{5000};
    std::size_t max_connections = 64;
    PeerCheck peer_check = check_same_user;
};

// The accept loop; every connection is served by a task of its own on the listener's executor.
// Ends on an accept error (error "control server stopped") or when the task is cancelled
// (silently). Connections still open then end on their own.
boost::asio::awaitable<void> run_control_server(boost::asio::ip::tcp::acceptor listener,
                                                api::RuntimeCommandSender commands, std::uint16_t ws_port,
                                                ControlServerLimits limits = {});

// The control server as the core runtime holds it: spawned on a strand of its own, and stopped at
// the shutdown by a terminal cancellation that `stop` posts to that strand, then awaited. The
// posted call shares what it touches, so that `stop` may return, and the handle go, before the
// strand has run it (a server that ended before on an accept error has nothing to wait for).
class ControlServerTask {
public:
    ControlServerTask(boost::asio::io_context& context, boost::asio::awaitable<void> server);
    // Cancels the server and waits until it has ended.
    boost::asio::awaitable<void> stop();

private:
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<boost::asio::cancellation_signal> cancel_;
    std::optional<util::Receiver<bool>> ended_;
};

// The reply to one request; open_ui and shutdown are queued, not carried out.
ControlResponse execute_control_command(ControlCommand command, api::RuntimeCommandSender& commands,
                                        std::uint16_t ws_port);

// Blocking client; `timeout` serves as connect, read and write time-out.
std::expected<ControlResponse, std::string> send_control_command(ControlCommand command, std::chrono::milliseconds timeout,
                                                                 const platform::Ipv4Endpoint& address = CONTROL_ADDR,
                                                                 const PeerCheck& listener_check = check_same_user);

// Pings and returns the core's WebSocket port.
std::expected<std::uint16_t, std::string> control_request(std::chrono::milliseconds timeout,
                                                          const platform::Ipv4Endpoint& address = CONTROL_ADDR,
                                                          const PeerCheck& listener_check = check_same_user);

// How a probe that no core answers ends.
enum class ProbeEnd : std::uint8_t {
    at_deadline,   // it tries again until its deadline, whatever the error
    when_refused,  // also at the first refused connection: nothing listens, and no core can
                   // be starting there (a core listens before it does anything else)
};

// Pings every 120 ms (350 ms per attempt) until a core answers or `deadline` has passed; at
// least one attempt is made.
std::optional<std::uint16_t> probe_running_core(std::chrono::milliseconds deadline,
                                                const platform::Ipv4Endpoint& address = CONTROL_ADDR,
                                                const PeerCheck& listener_check = check_same_user,
                                                ProbeEnd end = ProbeEnd::at_deadline);

}  // namespace velkora::runtime
