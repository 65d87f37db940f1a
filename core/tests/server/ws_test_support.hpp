#pragma once
// Helpers of the server tests: a recording telemetry, a WebSocket client on a real loopback
// socket (Boost.Beast, blocking, with a read time-out so that a fault fails instead of hanging),
// a raw connection for frames that a proper client refuses to send, and a running server on its
// own io_context.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "manager/device_manager.hpp"
#include "server/feature_telemetry.hpp"
#include "server/request_handler.hpp"
#include "server/server_context.hpp"
#include "server/ws_server.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"

namespace velkora::server::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The log of this test program: installed once (files only, debug level for the server), read
// back from core.log. A watch sees the lines written after it was made.
class LogWatch {
public:
    LogWatch() : start_(text().size()) {}

    // Waits up to five seconds for a line with `message` (records come from the server's threads).
    bool saw(std::string_view message) const {
        for (int i = 0; i < 250; ++i) {
            if (text().find(message, start_) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool has(std::string_view message) const { return text().find(message, start_) != std::string::npos; }

private:
    static const std::filesystem::path& dir() {
        static const velkora::test::TempDir logs;
        static const bool installed = [] {
            logging::LogConfig config;
            config.log_dir = logs.path();
            config.console = false;
            config.default_filter = "info,core_lib::server=debug";
            return logging::init_logging(config).has_value();
        }();
        (void)installed;
        return logs.path();
    }
    static std::string text() { return velkora::test::read_file(dir() / "core.log"); }

    std::size_t start_;
};

class RecordingTelemetry final : public FeatureTelemetry {
public:
    struct Event {
        std::string name;
        nlohmann::json properties;
        bool operator==(const Event&) const = default;
    };

    std::atomic<bool> on{true};
    mutable std::atomic<int> enabled_reads{0};
    std::map<std::string, nlohmann::json, std::less<>> devices;  // by port
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> param_kinds;

    bool enabled() const override {
        ++enabled_reads;
        return on;
    }
    void track_event(std::string_view event, nlohmann::json properties) override {
        if (!on) return;
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(properties)});
    }
    std::optional<nlohmann::json> device_view(const ServerContext&, std::string_view port) const override {
        const auto it = devices.find(port);
        return it == devices.end() ? std::nullopt : std::optional(it->second);
    }
    std::size_t device_count(const ServerContext&) const override { return devices.size(); }
    std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect,
                                                                                 std::string_view key) const override {
        const auto it = param_kinds.find({std::string(effect), std::string(key)});
        return it == param_kinds.end() ? std::nullopt : std::optional(it->second);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

inline void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct HandshakeHeaders {
    std::optional<std::string> host;    // none: "127.0.0.1:<port>"
    std::optional<std::string> origin;  // none: no Origin header
    std::string target = "/";
};

// A blocking WebSocket client; each read gives up after the time-out.
class WsClient {
public:
    // Connects and completes the handshake; the error carries the HTTP status when the server
    // answered one ("403", "400") or the error text.
    static std::expected<std::unique_ptr<WsClient>, std::string> connect(std::uint16_t port,
                                                                         HandshakeHeaders headers = {}) {
        auto client = std::unique_ptr<WsClient>(new WsClient());
        boost::system::error_code ec;
        client->ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (ec) return std::unexpected("connect: " + ec.message());
        set_receive_timeout(client->ws_.next_layer(), 5s);
        client->ws_.read_message_max(std::size_t{64} << 20);
        if (headers.origin) {
            client->ws_.set_option(websocket::stream_base::decorator(
                [origin = *headers.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
        }
        websocket::response_type response;
        const std::string host = headers.host.value_or("127.0.0.1:" + std::to_string(port));
        client->ws_.handshake(response, host, headers.target, ec);
        if (ec) {
            if (response.result_int() != 0) return std::unexpected(std::to_string(response.result_int()));
            return std::unexpected(ec.message());
        }
        client->ws_.control_callback([c = client.get()](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) c->pongs.emplace_back(payload);
        });
        return client;
    }

    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(asio::buffer(bytes));
    }
    void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

    // The next text message; the error text when reading failed (time-out, closed).
    std::expected<std::string, std::string> read_text() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::unexpected(ec.message());
        return beast::buffers_to_string(buffer.data());
    }

    // Sends one request and reads until its reply (events in between are kept in `events`).
    std::expected<std::string, std::string> call(const std::string& request) {
        send_text(request);
        for (;;) {
            auto text = read_text();
            if (!text) return text;
            if (text->starts_with(R"({"jsonrpc":"2.0","method":"event")")) {
                events.push_back(*text);
                continue;
            }
            return text;
        }
    }

    void close() {
        boost::system::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

    std::vector<std::string> pongs;
    std::vector<std::string> events;

private:
    WsClient() : ws_(io_) {}
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

// A TCP connection that speaks the upgrade by hand and then sends frames byte for byte.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        set_receive_timeout(socket_, 5s);
    }

    void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Sends an upgrade request and reads the response head; answers its status line.
    std::string upgrade(std::uint16_t port) {
        write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        return read_head();
    }

    std::string read_head() {
        std::string head;
        char c;
        boost::system::error_code ec;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (asio::read(socket_, asio::buffer(&c, 1), ec) != 1) break;
            head += c;
        }
        return head.substr(0, head.find("\r\n"));
    }

    // A client frame (masked with a zero key) with the given opcode and payload; `claimed` states
    // a payload length other than the real one.
    static std::string frame(std::uint8_t opcode, const std::string& payload,
                             std::optional<std::uint64_t> claimed = std::nullopt) {
        const std::uint64_t length = claimed.value_or(payload.size());
        std::string out;
        out += static_cast<char>(0x80 | opcode);
        if (length < 126) {
            out += static_cast<char>(0x80 | length);
        } else if (length <= 0xFFFF) {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>(length >> 8);
            out += static_cast<char>(length & 0xFF);
        } else {
            out += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
        }
        out += std::string(4, '\0');  // masking key 0: the payload goes as it is
        out += payload;
        return out;
    }

    // The next server frame (servers do not mask): its first byte and its payload; none when
    // the stream ends first.
    std::optional<std::pair<std::uint8_t, std::string>> read_frame() {
        auto head = read_exact(2);
        if (!head) return std::nullopt;
        std::uint64_t length = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
        if (length >= 126) {
            auto extended = read_exact(length == 126 ? 2 : 8);
            if (!extended) return std::nullopt;
            length = 0;
            for (char c : *extended) length = length << 8 | static_cast<std::uint8_t>(c);
        }
        auto payload = read_exact(length);
        if (!payload) return std::nullopt;
        return std::pair{static_cast<std::uint8_t>((*head)[0]), std::move(*payload)};
    }

    std::optional<std::string> read_exact(std::size_t count) {
        std::string bytes(count, '\0');
        boost::system::error_code ec;
        if (asio::read(socket_, asio::buffer(bytes), ec) != count) return std::nullopt;
        return bytes;
    }

    // Everything the server sends until it closes the connection (or the time-out).
    std::string read_until_closed() {
        std::string all;
        char buffer[4096];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
            all.append(buffer, n);
            if (ec) {
                closed_by_peer = ec == asio::error::eof || ec == asio::error::connection_reset;
                return all;
            }
        }
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    bool closed_by_peer = false;

private:
    asio::io_context io_;
    tcp::socket socket_;
};

// A server on its own io_context with worker threads, sharing one ServerContext.
class RunningServer {
public:
    explicit RunningServer(unsigned threads = 2) : telemetry(std::make_shared<RecordingTelemetry>()) {
        context = std::make_shared<ServerContext>();
        context->manager = manager::preload_device_configs(dir.path());
        context->broadcaster = broadcaster_new(1024);
        context->telemetry = telemetry;
        auto started = start_ws_server(io_.get_executor(), context);
        if (!started) throw std::runtime_error(started.error());
        port = *started;
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~RunningServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::expected<std::unique_ptr<WsClient>, std::string> connect(HandshakeHeaders headers = {}) const {
        return WsClient::connect(port, std::move(headers));
    }

    velkora::test::TempDir dir;
    std::shared_ptr<RecordingTelemetry> telemetry;
    std::shared_ptr<ServerContext> context;
    std::uint16_t port = 0;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

// A request text, and what its reply text says: the result, or {"error": message}.
inline std::string request_text(int id, std::string_view method, const nlohmann::json& params) {
    return nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
}
inline nlohmann::json result_or_error(std::string_view reply_text) {
    const nlohmann::json reply = nlohmann::json::parse(reply_text);
    if (reply.contains("error")) return nlohmann::json{{"error", reply["error"]["message"]}};
    return reply["result"];
}

// Calls methods through `handle_ws_request`.
class MethodCaller {
public:
    explicit MethodCaller(ServerContext& context) : context_(context) {}
    nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
        return result_or_error(handle_ws_request(context_, request_text(1, method, params)));
    }

private:
    ServerContext& context_;
};

// The events published since the receiver subscribed (or last read), as (name, data).
inline std::vector<std::pair<std::string, nlohmann::json>> take_events(EventReceiver& receiver) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto text = receiver.try_receive()) {
        const auto event = nlohmann::json::parse(**text);
        out.emplace_back(event["params"]["event"], event["params"]["data"]);
    }
    return out;
}
inline std::vector<std::string> event_names(EventReceiver& receiver) {
    std::vector<std::string> out;
    for (auto& [name, data] : take_events(receiver)) out.push_back(name);
    return out;
}

// A file manager `xdg-open` in `bin_dir`, first in PATH while this lives, that records its
// arguments (one a line) beside itself.
class RecordingOpener {
public:
    explicit RecordingOpener(const std::filesystem::path& bin_dir)
        : program_(bin_dir / "xdg-open"), path_("PATH", bin_dir.string() + ":" + std::getenv("PATH")) {
        std::filesystem::create_directories(bin_dir);
        velkora::test::write_script(program_, "printf '%s\\n' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    }

    // The arguments of the next run, once it has run (none after five seconds); read once.
    std::optional<std::string> args() const {
        const std::filesystem::path file = program_.string() + ".args";
        for (int i = 0; i < 250; ++i) {
            if (std::filesystem::exists(file)) {
                std::string text = velkora::test::read_file(file);
                std::filesystem::remove(file);
                return text;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool ran() const { return std::filesystem::exists(program_.string() + ".args"); }

private:
    std::filesystem::path program_;
    velkora::testing::ScopedEnv path_;
};

// Runs the core on `root` and talks to it; stops it (and checks its clean exit) at the end.
class RunningCore {
public:
    explicit RunningCore(const std::filesystem::path& root) : core(root) {
        const auto port = core.read_port();
        if (!port) throw std::runtime_error("no port: " + core.stderr_text());
        auto connected = WsClient::connect(*port);
        if (!connected) throw std::runtime_error(connected.error());
        client = std::move(*connected);
    }
    ~RunningCore() {
        client->close();
        core.process.signal(SIGINT);
        EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    }

    // The method's result, or {"error": message}.
    nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
        auto reply = client->call(request_text(++id_, method, params));
        if (!reply) return nlohmann::json{{"error", "no reply: " + reply.error()}};
        return result_or_error(*reply);
    }

    velkora::test::CoreUnderTest core;
    std::unique_ptr<WsClient> client;

private:
    int id_ = 0;
};

// The JSON text of a file that its writer renames into place, once it is there.
inline std::optional<nlohmann::json> wait_for_json(const std::filesystem::path& path, std::chrono::milliseconds deadline) {
    const auto text = velkora::test::wait_for_file(path, deadline);
    return text ? std::optional<nlohmann::json>(nlohmann::json::parse(*text)) : std::nullopt;
}

}  // namespace velkora::server::test_support
