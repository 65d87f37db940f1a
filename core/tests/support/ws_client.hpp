#pragma once
// Clients of the tests on real loopback sockets: a plain TCP connection, a WebSocket client of
// the UI API, and a raw WebSocket connection for frames that a proper client refuses to send.
// Every read ends at a deadline and then fails with a text that names what it waited for, so a
// reply or an event that never comes fails the test in seconds instead of holding it until
// CTest's time-out. A read that ran out of time leaves the connection as it was: a later read
// goes on where it stopped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::test {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1 on a blocking socket; reads wait with poll(2) until a deadline.
class LoopbackConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to 127.0.0.1:`port`; the error says why it could not.
    static std::expected<LoopbackConnection, std::string> connect(std::uint16_t port);
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    ~LoopbackConnection();

    // Writes every byte; false when the connection failed first.
    bool write(std::string_view bytes);
    // Ends the sending direction (the peer reads the end of the stream).
    void shutdown_send();
    void close();

    // Reads at least one more byte into `received`. A time-out when nothing came before `until`;
    // the error names `awaited` then, and says so when the peer ended the stream instead.
    std::expected<void, std::string> read_more(Clock::time_point until, std::string_view awaited);
    // Everything the peer sends until it closes the connection or `until` passes.
    std::string read_until_closed(Clock::time_point until);

    // What was read and not yet taken.
    std::string received;
    // The peer closed the connection (end of stream or reset).
    bool closed_by_peer = false;

private:
    explicit LoopbackConnection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct HandshakeHeaders {
    std::optional<std::string> host;    // none: "127.0.0.1:<port>"
    std::optional<std::string> origin;  // none: no Origin header
    std::string target = "/";
};

// The parts of the WebSocket framing that both clients share.
class WsFrames {
public:
    // A client frame with the given first byte (FIN and opcode) and payload, masked with a fixed
    // key; `claimed` states a payload length other than the real one.
    static std::string frame(std::uint8_t first_byte, std::string_view payload,
                             std::optional<std::uint64_t> claimed = std::nullopt);
};

// A WebSocket client of the UI API. Replies and events are read with the time-out `timeout`
// unless a call gives its own deadline.
class WsClient {
public:
    // Connects and completes the handshake; the error carries the HTTP status when the server
    // answered another one ("403", "400"), or the error text.
    static std::expected<std::unique_ptr<WsClient>, std::string> connect(std::uint16_t port,
                                                                         HandshakeHeaders headers = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);
    void ping(std::string_view payload);

    // The next text message; the error names `awaited` when none came within the time-out, or
    // says why reading failed (the server closed, a broken frame).
    std::expected<std::string, std::string> read_text(std::string_view awaited = "a message");
    std::expected<std::string, std::string> read_text_until(std::chrono::steady_clock::time_point until,
                                                            std::string_view awaited);

    // Sends one request and reads until its reply (events in between are kept in `events`); the
    // error names the request's method when no reply came within the time-out.
    std::expected<std::string, std::string> call(const std::string& request);

    // Waits until the server serves this connection, which it subscribes to the events before it
    // reads the first request: a request's reply (to "get_core_config_dir", which changes
    // nothing) proves that every event published from then on reaches this client. A connection
    // is subscribed only some time after its handshake, so a test that makes something happen
    // and waits for its event calls this first.
    std::expected<void, std::string> await_subscription();

    // The data of the next event named `name` that `accept` takes, first among the `events` that
    // `call` passed over, then as they come (every other message is passed over and dropped); the
    // error names the event when none came before `deadline`.
    std::expected<nlohmann::json, std::string> next_event(
        std::string_view name, const std::function<bool(const nlohmann::json&)>& accept = {},
        std::chrono::milliseconds deadline = 20s);

    // Sends a close frame and waits a little for the server's.
    void close();

    std::vector<std::string> pongs;   // payloads of the pongs read so far
    std::vector<std::string> events;  // events that `call` passed over
    std::chrono::milliseconds timeout = 10s;

private:
    explicit WsClient(LoopbackConnection connection) : connection_(std::move(connection)) {}
    void send_frame(std::uint8_t opcode, std::string_view payload);

    LoopbackConnection connection_;
    std::string message_;  // the fragments of a message being read
    bool binary_ = false;  // that message is a binary one
    int next_id_ = 1'000'000;
    bool closed_ = false;
};

// A TCP connection that speaks the upgrade by hand and then sends frames byte for byte.
class RawConnection {
public:
    // Connects to 127.0.0.1:`port`; throws when it cannot.
    explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = 10s);

    void write(const std::string& bytes);

    // Sends an upgrade request and reads the response head; answers its status line.
    std::string upgrade(std::uint16_t port);
    // The status line of the response head; empty when none came.
    std::string read_head();

    static std::string frame(std::uint8_t opcode, const std::string& payload,
                             std::optional<std::uint64_t> claimed = std::nullopt) {
        return WsFrames::frame(static_cast<std::uint8_t>(0x80 | opcode), payload, claimed);
    }

    // The next server frame (servers do not mask): its first byte and its payload; none when
    // the stream ends first or nothing comes in time.
    std::optional<std::pair<std::uint8_t, std::string>> read_frame();
    std::optional<std::string> read_exact(std::size_t count);

    // Everything the server sends until it closes the connection (or the time-out).
    std::string read_until_closed();
    void close() { connection_.close(); }

    bool closed_by_peer = false;

private:
    LoopbackConnection connection_;
    std::chrono::milliseconds timeout_;
};

}  // namespace velkora::test
