#pragma once
// The byte stream under a WebSocket connection: the TCP socket, with every write made whole and
// one at a time. The WebSocket layer writes its own frames through it (the handshake answer,
// pongs, its close frame) and the connection's writer writes batches of text frames, several
// messages in one gathered write; a write never starts inside another, so no frame is split
// by another's bytes.
//
// Use it from the connection's strand only (the socket's executor).

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velkora::server {

// The longest header of a server's frame: two bytes and a 64-bit length.
inline constexpr std::size_t kMaxFrameHead = 10;

// Writes the header of one final, unmasked text frame of `length` bytes; answers its size.
std::size_t put_text_frame_head(std::uint8_t* out, std::size_t length);

class WsTransport {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    explicit WsTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    ~WsTransport();
    WsTransport(WsTransport&&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    boost::asio::ip::tcp::socket& next_layer() { return socket_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Writes all of `buffers`, after the writes already waiting; completes with their size.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                enqueue({{boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)},
                         WriteHandler(std::move(handler))});
            },
            token, buffers);
    }

    // The writer's fast path: while nothing else is being written, gives the socket what it
    // takes now, without waiting, and answers the rest of `buffers` (which it may change), for
    // `async_write_some`. Needs the socket in non-blocking mode.
    std::span<boost::asio::const_buffer> write_now(std::span<boost::asio::const_buffer> buffers,
                                                   boost::system::error_code& ec);

private:
    struct Pending {
        std::vector<boost::asio::const_buffer> buffers;
        WriteHandler handler;
    };
    // The writes waiting behind the one in flight. The completion of that write owns them, so
    // when the execution context goes with a write in flight they go with it.
    struct Waiting;

    void enqueue(Pending pending);
    void run(Pending pending, std::unique_ptr<Waiting> waiting);

    boost::asio::ip::tcp::socket socket_;
    Waiting* waiting_ = nullptr;  // set while a write is in flight
};

// The WebSocket layer's end of the TCP stream, on the socket.
void teardown(boost::beast::role_type role, WsTransport& transport, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, WsTransport& transport, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, transport.socket(), std::forward<Handler>(handler));
}

}  // namespace velkora::server
