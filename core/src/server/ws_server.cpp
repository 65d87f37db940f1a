#include "server/ws_server.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "logging/log.hpp"
#include "platform/loopback_tcp.hpp"
#include "server/feature_telemetry.hpp"
#include "server/request_handler.hpp"
#include "server/server_context.hpp"
#include "server/ws_transport.hpp"
#include "util/blocking.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"

namespace velkora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view kWsServerTarget = "core_lib::server";
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxHandshakeHeaderBytes = 16 * 1024;
constexpr std::size_t kKeptReadBuffer = 1 << 20;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using WsStream = websocket::stream<WsTransport>;

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The connection's span, entered around each stretch of work between two waits: records made
// there carry it, whichever worker thread runs the stretch.
struct ConnectionSpan {
    explicit ConnectionSpan(const std::string& peer) : span("ws.connection", {{"peer_addr", peer}}) {}
    logging::Span span;
};

// g++ 12 reports a false -Wmaybe-uninitialized for integer log fields once the field's
// variant is inlined here (logging::FieldValue assigns integers after default construction).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void log_lag(std::uint64_t dropped) {
    logging::warn(kWsServerTarget, "websocket client lagged behind event stream", {{"dropped_event_count", dropped}});
}
#pragma GCC diagnostic pop

// Completes a task's "ended" signal whatever way the task ends.
struct EndedSignal {
    util::OneshotSender<bool> sender;
    void operator()(std::exception_ptr) { (void)std::move(sender).send(true); }
};

// The frames of one batch: a header of its own and the text as it is for each message.
class BatchFrames {
public:
    explicit BatchFrames(std::size_t max) : heads_(max) { buffers_.reserve(2 * max); }

    std::span<asio::const_buffer> frame(const std::vector<std::string_view>& messages) {
        buffers_.clear();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto& head = heads_[i];
            const std::size_t size = put_text_frame_head(head.data(), messages[i].size());
            buffers_.emplace_back(head.data(), size);
            buffers_.emplace_back(messages[i].data(), messages[i].size());
        }
        return buffers_;
    }

private:
    std::vector<std::array<std::uint8_t, kMaxFrameHead>> heads_;
    std::vector<asio::const_buffer> buffers_;
};

asio::awaitable<void> run_ws_writer(std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueue> queue) {
    auto batch = queue->make_batch();
    BatchFrames frames(batch.messages().capacity());
    for (;;) {
        const auto taken = queue->take(batch);
        if (taken.skipped != 0) log_lag(taken.skipped);
        if (batch.empty()) {
            if (taken.done) break;
            co_await queue->async_wait_ready(asio::use_awaitable);
            continue;
        }
        // Once the WebSocket layer has begun its closing handshake, no message follows its close frame.
        if (!ws->is_open()) break;
        // What the socket takes at once costs no completion; only the rest is awaited.
        auto& transport = ws->next_layer();
        boost::system::error_code ec;
        const auto rest = transport.write_now(frames.frame(batch.messages()), ec);
        if (!ec && !rest.empty()) std::tie(ec, std::ignore) = co_await transport.async_write_some(rest, kTuple);
        batch.clear();
        if (ec) break;  // the peer is gone; the read side finds out on its own
    }
    queue->close();
}

// Reads and checks the upgrade request, then completes the handshake. Error: the text to log.
asio::awaitable<std::expected<void, std::string>> run_handshake(WsStream& ws,
                                                               const std::vector<std::string>& allowed_origins) {
    auto& transport = ws.next_layer();
    auto& socket = transport.socket();
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHandshakeHeaderBytes);
    auto [read_ec, read_bytes] = co_await http::async_read(transport, buffer, parser, kTuple);
    (void)read_bytes;
    if (read_ec) co_return std::unexpected(read_ec.message());
    auto request = parser.release();

    if (websocket::is_upgrade(request)) {
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        std::optional<std::string> refusal;
        if (ec) {
            refusal = ec.message();
        } else if (request.count(http::field::host) != 1 || request.count(http::field::origin) > 1) {
            refusal = "Ambiguous Host or Origin header";
        } else {
            std::optional<std::string_view> origin;
            if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
            refusal = ws_peer_refusal(request[http::field::host], origin, local.port(), allowed_origins);
        }
        if (refusal) {
            http::response<http::string_body> response{http::status::forbidden, request.version()};
            response.set(http::field::content_type, "text/plain");
            response.keep_alive(false);
            response.body() = "Forbidden\n";
            response.prepare_payload();
            (void)co_await http::async_write(transport, response, kTuple);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return std::unexpected(*refusal);
        }
    }
    // Beast answers a request that is no valid upgrade with 400 and fails.
    auto [accept_ec] = co_await ws.async_accept(request, kTuple);
    if (accept_ec) co_return std::unexpected(accept_ec.message());
    co_return std::expected<void, std::string>{};
}

// Handles the request in `frame` off the connection's strand. The job owns what it reads (the
// frame's bytes, the context), so it never reaches into the connection, whichever ends first.
// The error is the text of an exception that escaped the handling.
using RequestOutcome = std::expected<std::string, std::string>;
std::function<RequestOutcome()> request_job(std::shared_ptr<ServerContext> context,
                                            std::shared_ptr<const beast::flat_buffer> frame, std::string peer) {
    return [context = std::move(context), frame = std::move(frame), peer = std::move(peer)]() -> RequestOutcome {
        try {
            ConnectionSpan span(peer);
            const auto data = frame->cdata();
            return handle_ws_request(*context, std::string_view(static_cast<const char*>(data.data()), data.size()));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

asio::awaitable<void> accept_connections(tcp::acceptor listener, std::shared_ptr<ServerContext> context,
                                         std::shared_ptr<const std::vector<std::string>> origins) {
    const asio::any_io_executor requests = context->blocking ? context->blocking : listener.get_executor();
    for (;;) {
        asio::any_io_executor strand = asio::make_strand(listener.get_executor());
        auto [ec, socket] = co_await listener.async_accept(strand, kTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
            VLOG_ERROR(kWsServerTarget, "websocket accept failed", {{"err", ec.message()}});
            asio::steady_timer pause(listener.get_executor(), kAcceptRetryPause);
            auto [waited] = co_await pause.async_wait(kTuple);
            if (waited == asio::error::operation_aborted) co_return;
            continue;
        }
        (void)platform::set_close_on_exec(socket.native_handle());
        // Events go out as they are made: without this, the tail of one event waits for the
        // peer's delayed acknowledgement of the one before (tens of milliseconds).
        boost::system::error_code no_delay_ec;
        socket.set_option(tcp::no_delay(true), no_delay_ec);
        VLOG_INFO(kWsServerTarget, "accepted websocket connection", {{"peer_addr", peer_text(socket)}});
        asio::co_spawn(strand, handle_ws_connection(std::move(socket), context, requests, origins), asio::detached);
    }
}

}  // namespace

namespace {

// "ext-page://ext-" and 16 lowercase hexadecimal digits: an extension page under its token.
bool is_extension_page_token_origin(std::string_view origin) {
    constexpr std::string_view prefix = "ext-page://ext-";
    if (origin.size() != prefix.size() + 16 || !origin.starts_with(prefix)) return false;
    for (char c : origin.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::vector<std::string> allowed_ws_origins() {
    std::vector<std::string> origins{std::string(kShellOrigin), std::string(kExtensionPageOrigin)};
    const char* extra = std::getenv("VELKORA_WS_ALLOWED_ORIGINS");
    if (extra == nullptr) return origins;
    std::string_view rest(extra);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = trim_blanks(rest.substr(0, comma));
        if (!item.empty()) origins.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return origins;
}

std::optional<std::string> ws_peer_refusal(std::string_view host, std::optional<std::string_view> origin,
                                           std::uint16_t port, const std::vector<std::string>& allowed_origins) {
    const std::string host_text = util::ascii_lower(trim_blanks(host));
    const std::string suffix = ":" + std::to_string(port);
    if (host_text != "127.0.0.1" + suffix && host_text != "localhost" + suffix)
        return "Host not allowed: " + std::string(host);
    if (origin) {
        const std::string_view value = trim_blanks(*origin);
        bool allowed = is_extension_page_token_origin(value);
        for (const auto& o : allowed_origins) allowed = allowed || o == value;
        if (!allowed) return "Origin not allowed: " + std::string(*origin);
    }
    return std::nullopt;
}

std::expected<std::uint16_t, std::string> start_ws_server(asio::any_io_executor executor,
                                                          std::shared_ptr<ServerContext> context) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    const auto resolved = resolver.resolve("127.0.0.1", "0", asio::ip::resolver_base::numeric_host |
                                                                 asio::ip::resolver_base::numeric_service, ec);
    if (!ec && resolved.empty()) ec = asio::error::host_not_found;
    tcp::endpoint bind_at;
    if (!ec) bind_at = resolved.begin()->endpoint();
    if (!ec) listener.open(bind_at.protocol(), ec);
    if (!ec) (void)platform::set_close_on_exec(listener.native_handle());
    if (!ec) listener.bind(bind_at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t port = 0;
    if (!ec) port = listener.local_endpoint(ec).port();
    if (ec) return std::unexpected("Failed to bind WS server: " + ec.message());
    VLOG_INFO(kWsServerTarget, "websocket server listening", {{"bind_port", port}, {"bind_addr", "127.0.0.1"}});
    asio::co_spawn(executor, run_ws_accept_loop(std::move(listener), std::move(context)), asio::detached);
    return port;
}

asio::awaitable<void> run_ws_accept_loop(tcp::acceptor listener, std::shared_ptr<ServerContext> context) {
    // The allowed origins are read when the loop is made, not when it first runs.
    return accept_connections(std::move(listener), std::move(context),
                              std::make_shared<const std::vector<std::string>>(allowed_ws_origins()));
}

asio::awaitable<void> handle_ws_connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
                                           asio::any_io_executor requests,
                                           std::shared_ptr<const std::vector<std::string>> allowed_origins,
                                           OutgoingLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string peer = peer_text(socket);
    auto ws = std::make_shared<WsStream>(std::move(socket));

    // Named before the await: g++ 12 mishandles temporaries inside a co_await expression.
    if (!allowed_origins) allowed_origins = std::make_shared<const std::vector<std::string>>(allowed_ws_origins());
    auto handshake = co_await run_handshake(*ws, *allowed_origins);
    if (!handshake) {
        ConnectionSpan span(peer);
        VLOG_ERROR(kWsServerTarget, "websocket handshake failed", {{"err", handshake.error()}});
        co_return;
    }
    ws->read_message_max(kMaxRequestBytes);
    // The writer gives the socket what it takes at once and waits only for the rest.
    boost::system::error_code non_blocking_ec;
    ws->next_layer().socket().non_blocking(true, non_blocking_ec);

    {
        ConnectionSpan span(peer);
        if (context->telemetry && context->manager)
            on_ws_client_connected(context->manager->config_dir(), *context->telemetry);
    }

    // From here on this client gets every event; earlier ones never reach it.
    auto queue = std::make_shared<OutgoingQueue>(executor, subscribe_events(*context->broadcaster), limits);
    auto [writer_tx, writer_ended] = util::oneshot<bool>();
    asio::co_spawn(executor, run_ws_writer(ws, queue), EndedSignal{std::move(writer_tx)});

    auto buffer = std::make_shared<beast::flat_buffer>();
    try {
        for (;;) {
            // Replies are never dropped: a client that does not take them is not read from.
            if (!co_await queue->wait_reply_room()) break;
            buffer->clear();
            auto [ec, read] = co_await ws->async_read(*buffer, kTuple);
            (void)read;
            if (ec) {
                if (!is_end_of_stream(ec)) {
                    ConnectionSpan span(peer);
                    VLOG_WARN(kWsServerTarget, "websocket read failed", {{"err", ec.message()}});
                }
                break;
            }
            if (!ws->got_text()) continue;  // binary frames carry no requests
            // The request runs off this strand, so the writer goes on sending the events meanwhile,
            // those the request itself publishes included. The next frame is read only once this
            // one is answered: one request at a time, replies in the order of the requests, and a
            // client that sends more waits in TCP instead of in the core.
            auto outcome = co_await util::run_blocking(requests, request_job(context, buffer, peer));
            // A large request (a plugin package) does not keep its buffer for the connection's life.
            if (buffer->capacity() > kKeptReadBuffer) *buffer = beast::flat_buffer();
            if (!outcome) break;  // the pool dropped the job unrun: the runtime is ending
            if (!*outcome) {
                ConnectionSpan span(peer);
                VLOG_ERROR(kWsServerTarget, "websocket connection failed", {{"err", outcome->error()}});
                break;
            }
            if (!queue->push_reply(std::move(**outcome))) break;  // the writer has ended
        }
    } catch (const std::exception& e) {
        ConnectionSpan span(peer);
        VLOG_ERROR(kWsServerTarget, "websocket connection failed", {{"err", e.what()}});
    }

    // Teardown: the subscription ends at once; the writer ends after the replies still queued.
    queue->finish();
    (void)co_await writer_ended.async_receive();
    ConnectionSpan span(peer);
    VLOG_INFO(kWsServerTarget, "websocket connection closed");
}

}  // namespace velkora::server
