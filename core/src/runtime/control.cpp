/*
 * Carries both ends of a small request and reply protocol over TCP, with JSON text in between. On
 * the server side an accept loop gives each connection its own coroutine, which reads one line
 * under a time limit, checks the peer, parses, executes the command and writes the reply.
 * Connections share the limits and a count of open connections through shared pointers, so they
 * may outlive the loop. The blocking client connects, checks the listener, sends a line and reads
 * one back; the ping and the probe are built on top of it.
 */
#include "runtime/control.hpp"

#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace velkora::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kControlTarget = "core_lib::runtime::control";
// The probe recognises a refused connection by comparing whole error texts, so the client's
// connect error and the probe's expected text must both start from this constant.
const std::string kConnectFailed = "Failed to connect to core control socket: ";

// What the JSON reader fills in, bound to the wire keys by the schemas below. The parse functions
// copy these records into the public types, so that the header needs no JSON code.
struct ControlRequestRecord {
    ControlCommand command = ControlCommand::ping;
};

struct ControlResponseRecord {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<std::uint16_t> ws_port;
};

// For an address that is not IPv4 the result keeps its default address, while the port is still
// copied.
platform::Ipv4Endpoint to_platform(const tcp::endpoint& e) {
    platform::Ipv4Endpoint out;
    if (e.address().is_v4()) out.address = e.address().to_v4().to_bytes();
    out.port = e.port();
    return out;
}

std::string endpoint_text(const tcp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
}

// When `error` is set, `line` may hold a partial request and must not be parsed.
struct ReadOutcome {
    std::string line;
    std::optional<std::string> error;
};

// Races the read against a timer; the `||` operator cancels the loser and waits for it to finish,
// so nothing still writes to `out.line` afterwards. `as_tuple` turns errors into values, which
// matters here: `||` waits for the first operation that does not throw, so a read that failed by
// exception would leave the caller waiting for the timer.
asio::awaitable<ReadOutcome> read_request_line(tcp::socket& socket, const ControlServerLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    ReadOutcome out;
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(limits.read_timeout);
    auto result = co_await (
        asio::async_read_until(socket, asio::dynamic_buffer(out.line, limits.max_line), '\n',
                               asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer, the second operand. Bytes that had arrived by then are of no use
    // without the end of the line.
    if (result.index() == 1) {
        out.error = "timed out waiting for the control request";
        co_return out;
    }
    auto [ec, n] = std::get<0>(result);
    if (!ec) {
        // `n` counts up to and including the line feed, while the buffer may hold more. For
        // {"command":"ping"} and its line feed `n` is 19, whatever was read after it.
        out.line.resize(n);  // the first line only; what follows is never looked at
    } else if (ec == asio::error::eof) {
        // Up to the end of the stream: the bytes that came are the request.
    } else if (ec == asio::error::not_found) {
        // Asio reports `not_found` once the buffer has reached its maximum size without a line
        // feed. The line feed counts too: with a limit of 8192 a request has room for 8191 bytes
        // before it.
        out.error = "control request line exceeds " + std::to_string(limits.max_line) + " bytes";
    } else {
        out.error = ec.message();
    }
    co_return out;
}

// One request, one reply; the error text for the warning, or none.
asio::awaitable<std::optional<std::string>> serve_connection(tcp::socket& socket, api::RuntimeCommandSender& commands,
                                                             std::uint16_t ws_port, const ControlServerLimits& limits) {
    // Each `co_return` before the reply closes the connection without an answer; the caller logs
    // the text if there is one. The peer check comes before parsing, so a refused peer cannot get
    // a command executed.
    ReadOutcome read = co_await read_request_line(socket, limits);
    if (read.error) co_return read.error;
    if (read.line.empty()) co_return std::nullopt;  // closed before sending anything

    boost::system::error_code ec;
    const auto own = socket.local_endpoint(ec);
    // If the first lookup failed, the second is skipped, as it would overwrite `ec` and hide the
    // error.
    const auto other = ec ? tcp::endpoint{} : socket.remote_endpoint(ec);
    if (ec) co_return ec.message();
    if (limits.peer_check) {
        if (auto allowed = limits.peer_check(to_platform(own), to_platform(other)); !allowed) co_return allowed.error();
    }

    if (!util::is_valid_utf8(read.line)) co_return std::string("stream did not contain valid UTF-8");
    auto request = parse_control_request(util::trim_unicode_whitespace(read.line));
    if (!request) co_return "Invalid control request: " + request.error();

    // The command takes effect before the reply is written. If the write then fails, a queued
    // shutdown stays queued although the client got no confirmation.
    std::string reply = write_control_response(execute_control_command(request->command, commands, ws_port));
    reply.push_back('\n');
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec.message();
    if (written == 0) co_return std::string("failed to write whole buffer");
    socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return std::nullopt;
}

// Runs detached, so everything it needs is taken by value or shared pointer and lives in the
// coroutine frame. `peer` is passed along because the socket may no longer be able to name its far
// end when the warning is logged.
asio::awaitable<void> handle_control_connection(tcp::socket socket, tcp::endpoint peer,
                                                api::RuntimeCommandSender commands, std::uint16_t ws_port,
                                                std::shared_ptr<ControlServerLimits> limits,
                                                std::shared_ptr<std::atomic<std::size_t>> open) {
    auto error = co_await serve_connection(socket, commands, ws_port, *limits);
    if (error)
        VLOG_WARN(kControlTarget, "control connection failed", {{"peer", endpoint_text(peer)}, {"err", *error}});
    boost::system::error_code ignored;
    socket.close(ignored);
    // Gives back the place that `run_control_server` took before spawning this coroutine.
    open->fetch_sub(1);
}

}  // namespace

}  // namespace velkora::runtime

namespace velkora::json {
// These specialisations must stand before the parse functions below, whose `json::read` calls use
// them. The command names must match `control_command_name`, which the client uses for writing
// requests.
template <>
inline constexpr auto variants<runtime::ControlCommand> = enumeration<runtime::ControlCommand>(
    {{"ping", runtime::ControlCommand::ping},
     {"open_ui", runtime::ControlCommand::open_ui},
     {"shutdown", runtime::ControlCommand::shutdown}});
template <>
inline constexpr auto schema<runtime::ControlRequestRecord> =
    record("ControlRequest", required("command", &runtime::ControlRequestRecord::command));
template <>
inline constexpr auto schema<runtime::ControlResponseRecord> =
    record("ControlResponse", required("ok", &runtime::ControlResponseRecord::ok),
           optional("message", &runtime::ControlResponseRecord::message),
           optional("wsPort", &runtime::ControlResponseRecord::ws_port));
}  // namespace velkora::json

namespace velkora::runtime {

std::string_view control_command_name(ControlCommand command) {
    switch (command) {
    case ControlCommand::ping: return "ping";
    case ControlCommand::open_ui: return "open_ui";
    case ControlCommand::shutdown: return "shutdown";
    }
    // Reached only by a value outside the enumerators.
    return "ping";
}

std::string write_control_request(const ControlRequest& request) {
    std::string out = "{\"command\":";
    json::append_escaped_string(out, control_command_name(request.command));
    out.push_back('}');
    return out;
}

// Absent fields are left out rather than written as null. A ping answered with port 40123 gives
// {"ok":true,"wsPort":40123}, and a queued command gives {"ok":true}.
std::string write_control_response(const ControlResponse& response) {
    std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
    if (response.message) {
        out += ",\"message\":";
        json::append_escaped_string(out, *response.message);
    }
    if (response.ws_port) {
        out += ",\"wsPort\":";
        out += std::to_string(*response.ws_port);
    }
    out.push_back('}');
    return out;
}

std::expected<ControlRequest, std::string> parse_control_request(std::string_view text) {
    auto record = json::read<ControlRequestRecord>(text);
    if (!record) return std::unexpected(record.error());
    return ControlRequest{record->command};
}

std::expected<ControlResponse, std::string> parse_control_response(std::string_view text) {
    auto record = json::read<ControlResponseRecord>(text);
    if (!record) return std::unexpected(record.error());
    return ControlResponse{record->ok, std::move(record->message), record->ws_port};
}

// Works for either side, as the caller passes its own end first. On a server at port 38967 with a
// client at port 50000, the lookup is for the socket whose local port is 50000 and whose remote
// port is 38967.
std::expected<void, std::string> check_same_user(const platform::Ipv4Endpoint& own, const platform::Ipv4Endpoint& other) {
    // The far end's socket is the one whose own end is `other` and whose far end is us.
    auto owner = platform::tcp_socket_owner(other, own);
    if (!owner) return std::unexpected(owner.error());
    if (*owner != platform::effective_uid()) return std::unexpected(std::string("peer belongs to another user"));
    return {};
}

std::expected<platform::OwnedFd, std::string> bind_control_socket(const platform::Ipv4Endpoint& address) {
    auto listener = platform::bind_tcp_listener(address);
    if (!listener) return std::unexpected("Failed to bind core control socket: " + listener.error());
    if (auto nb = platform::set_nonblocking(listener->get()); !nb)
        return std::unexpected("Failed to set control socket nonblocking: " + nb.error());
    return std::move(*listener);
}

asio::awaitable<void> run_control_server(tcp::acceptor listener, api::RuntimeCommandSender commands,
                                         std::uint16_t ws_port, ControlServerLimits limits) {
    // Shared with the connection coroutines, which may still be running after this one has
    // returned and its frame is gone.
    auto shared_limits = std::make_shared<ControlServerLimits>(std::move(limits));
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A cancelled accept also arrives as an error; the cancellation state tells a
            // requested stop from a real failure, and only the latter is logged.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() == asio::cancellation_type::none)
                VLOG_ERROR("VelkoraCore", "control server stopped", {{"err", ec.message()}});
            co_return;
        }
        (void)platform::set_close_on_exec(socket.native_handle());
        boost::system::error_code pec;
        const tcp::endpoint peer = socket.remote_endpoint(pec);
        // Only this loop raises the count, so between this test and the increment it can only
        // fall, and the limit holds. With a limit of 64 and 64 open, the next connection is closed
        // without a reply.
        if (open->load() >= shared_limits->max_connections) {
            VLOG_WARN(kControlTarget, "control connection failed",
                      {{"peer", endpoint_text(peer)}, {"err", std::string("too many open control connections")}});
            socket.close(pec);
            continue;
        }
        // Counted before the spawn, so that the next accept already sees this connection even if
        // its coroutine has not started.
        open->fetch_add(1);
        asio::co_spawn(listener.get_executor(),
                       handle_control_connection(std::move(socket), peer, commands, ws_port, shared_limits, open),
                       asio::detached);
    }
}

ControlServerTask::ControlServerTask(asio::io_context& context, asio::awaitable<void> server)
    : strand_(asio::make_strand(context)), cancel_(std::make_shared<asio::cancellation_signal>()) {
    auto [ended_tx, ended_rx] = util::oneshot<bool>();
    ended_.emplace(std::move(ended_rx));
    // The completion handler ignores the exception pointer and sends in either case, so `stop` is
    // released whether the server returned or threw.
    asio::co_spawn(strand_, std::move(server),
                   asio::bind_cancellation_slot(cancel_->slot(), [tx = std::move(ended_tx)](std::exception_ptr) mutable {
                       (void)std::move(tx).send(true);
                   }));
}

asio::awaitable<void> ControlServerTask::stop() {
    // A cancellation signal may not be emitted while the coroutine is running on another thread,
    // so the emit goes through the server's strand. The type is `terminal` because that is the one
    // a coroutine started by `co_spawn` reacts to by default.
    asio::post(strand_, [cancel = cancel_] { cancel->emit(asio::cancellation_type::terminal); });
    (void)co_await ended_->async_receive();
}

// Only a ping reply carries the port. For the other two commands `ok` means that the command was
// queued, and a failed send names it, as in "failed to queue shutdown: " and the reason.
ControlResponse execute_control_command(ControlCommand command, api::RuntimeCommandSender& commands,
                                        std::uint16_t ws_port) {
    switch (command) {
    case ControlCommand::ping: return ControlResponse{true, std::nullopt, ws_port};
    case ControlCommand::open_ui:
    case ControlCommand::shutdown: {
        const api::RuntimeCommand queued =
            command == ControlCommand::open_ui ? api::RuntimeCommand::open_ui : api::RuntimeCommand::shutdown;
        if (auto sent = commands.send(queued); !sent)
            return ControlResponse{false,
                                   "failed to queue " + std::string(control_command_name(command)) + ": " +
                                       std::string(util::to_text(sent.error())),
                                   std::nullopt};
        return ControlResponse{true, std::nullopt, std::nullopt};
    }
    }
    return ControlResponse{};
}

// The time-out is not a budget for the whole call: connecting gets it, and reading and writing are
// then given the same value again. The listener is checked before a byte is sent, and its refusal
// is reported as a connect failure.
std::expected<ControlResponse, std::string> send_control_command(ControlCommand command, std::chrono::milliseconds timeout,
                                                                 const platform::Ipv4Endpoint& address,
                                                                 const PeerCheck& listener_check) {
    auto stream = platform::BlockingTcpStream::connect(address, timeout);
    if (!stream) return std::unexpected(kConnectFailed + stream.error());
    if (listener_check) {
        if (auto trusted = listener_check(stream->local(), stream->peer()); !trusted)
            return std::unexpected(kConnectFailed + trusted.error());
    }
    if (auto r = stream->set_read_timeout(timeout); !r)
        return std::unexpected("Failed to set control read timeout: " + r.error());
    if (auto r = stream->set_write_timeout(timeout); !r)
        return std::unexpected("Failed to set control write timeout: " + r.error());
    if (auto r = stream->write_all(write_control_request(ControlRequest{command})); !r)
        return std::unexpected("Failed to write control request: " + r.error());
    // The server reads up to a line feed or the end of the stream. As this side keeps the stream
    // open, a request without the line feed would sit there until the server's read time-out.
    if (auto r = stream->write_all("\n"); !r)
        return std::unexpected("Failed to write control request newline: " + r.error());

    std::string line;
    char buffer[8192];
    for (;;) {
        auto n = stream->read_some(buffer, sizeof buffer);
        if (!n) return std::unexpected("Failed to read control response: " + n.error());
        // End of stream: a reply that came without a line feed is still parsed below.
        if (*n == 0) break;
        line.append(buffer, *n);
        if (const auto lf = line.find('\n'); lf != std::string::npos) {
            line.resize(lf + 1);
            break;
        }
        // Tested after the search for the line feed, so a line completed by the latest read
        // passes. The longest accepted is 65536 + 8192 = 73728 bytes.
        if (line.size() > 65536) return std::unexpected(std::string("Failed to read control response: line too long"));
    }
    // What a client may see when the server closes without replying, for instance after a failed
    // peer check or an invalid request.
    if (line.empty()) return std::unexpected(std::string("Core control socket closed without response"));
    if (!util::is_valid_utf8(line))
        return std::unexpected(std::string("Failed to read control response: stream did not contain valid UTF-8"));
    auto response = parse_control_response(util::trim_unicode_whitespace(line));
    if (!response) return std::unexpected("Invalid control response: " + response.error());
    return response;
}

// Turns a ping reply into a port or an error text. An `ok` reply without a port counts as a
// failure, and a refusal passes on the server's message if it has one.
std::expected<std::uint16_t, std::string> control_request(std::chrono::milliseconds timeout,
                                                          const platform::Ipv4Endpoint& address,
                                                          const PeerCheck& listener_check) {
    auto response = send_control_command(ControlCommand::ping, timeout, address, listener_check);
    if (!response) return std::unexpected(response.error());
    if (response->ok) {
        if (response->ws_port) return *response->ws_port;
        return std::unexpected(std::string("control ping response missing wsPort"));
    }
    return std::unexpected(response->message.value_or("control ping failed"));
}

std::optional<std::uint16_t> probe_running_core(std::chrono::milliseconds deadline, const platform::Ipv4Endpoint& address,
                                                const PeerCheck& listener_check, ProbeEnd end) {
    const auto start = std::chrono::steady_clock::now();
    // Must equal the client's error text exactly. A listener that fails the check shares the
    // prefix but not the reason, so it is retried like a time-out.
    const std::string refused = kConnectFailed + platform::error_text(ECONNREFUSED);
    for (;;) {
        auto port = control_request(std::chrono::milliseconds(350), address, listener_check);
        if (port) return *port;
        if (end == ProbeEnd::when_refused && port.error() == refused) return std::nullopt;
        // Tested after an attempt, so even a zero deadline allows one, and an attempt begun just
        // before the deadline may run past it. With 600 ms and attempts that fail at once, they
        // start at about 0, 120, 240, 360, 480 and 600 ms, and the last one ends the probe.
        if (std::chrono::steady_clock::now() - start >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
}

}  // namespace velkora::runtime
