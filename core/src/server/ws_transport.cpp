/*
 * Builds text frame heads and puts writes on the socket one after another. A write that finds none
 * in flight starts at once, and its completion owns the queue of those that come meanwhile; each
 * completion starts the next one before it calls its own handler. The direct path, `write_now`,
 * touches the socket only while no write is in flight. Transport and queue point at each other,
 * and whichever goes first clears the other's pointer.
 */
#include "server/ws_transport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace velkora::server {

namespace asio = boost::asio;

std::size_t put_text_frame_head(std::uint8_t* out, std::size_t length) {
    out[0] = 0x81;  // final, text
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    // Lengths from 126 to 65535 take two bytes, high byte first: 300 is sent as 126, 0x01, 0x2C.
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    const auto wide = static_cast<std::uint64_t>(length);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(wide >> (56 - 8 * i));
    return kMaxFrameHead;
}

struct WsTransport::Waiting {
    explicit Waiting(WsTransport* o) : owner(o) {}
    ~Waiting() {
        // First: destroying the handlers below may end the transport itself.
        if (owner != nullptr) owner->waiting_ = nullptr;
    }
    WsTransport* owner;
    std::deque<Pending> writes;
};

WsTransport::~WsTransport() {
    // The write in flight may outlive the transport; with no owner its completion starts nothing
    // more and only calls its own handler.
    if (waiting_ != nullptr) waiting_->owner = nullptr;
}

void WsTransport::enqueue(Pending pending) {
    if (waiting_ != nullptr) {
        waiting_->writes.push_back(std::move(pending));
        return;
    }
    auto waiting = std::make_unique<Waiting>(this);
    waiting_ = waiting.get();
    run(std::move(pending), std::move(waiting));
}

void WsTransport::run(Pending pending, std::unique_ptr<Waiting> waiting) {
    // The buffers live in the completion with the handler; the write copies the list it is given.
    auto buffers = pending.buffers;
    asio::async_write(socket_, std::move(buffers),
                      [pending = std::move(pending), waiting = std::move(waiting)](boost::system::error_code ec,
                                                                                   std::size_t written) mutable {
                          WriteHandler handler = std::move(pending.handler);
                          // The queue is settled before the handler runs, because the handler may
                          // write again or destroy the transport. With nothing waiting, the reset
                          // clears `waiting_`, so that a new write starts directly.
                          if (WsTransport* owner = waiting->owner) {
                              if (waiting->writes.empty()) {
                                  waiting.reset();
                              } else {
                                  Pending next = std::move(waiting->writes.front());
                                  waiting->writes.pop_front();
                                  owner->run(std::move(next), std::move(waiting));
                              }
                          }
                          std::move(handler)(ec, written);
                      });
}

std::span<asio::const_buffer> WsTransport::write_now(std::span<asio::const_buffer> buffers,
                                                     boost::system::error_code& ec) {
    ec = {};
    if (waiting_ != nullptr) return buffers;  // behind the write in flight
    while (!buffers.empty()) {
        std::size_t written = socket_.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            break;
        }
        if (ec) break;
        // A partial write may end inside a buffer: with 10 and 100 bytes given and 30 written, the
        // first is dropped and the second advanced by 20.
        while (!buffers.empty() && written >= buffers.front().size()) {
            written -= buffers.front().size();
            buffers = buffers.subspan(1);
        }
        if (!buffers.empty()) buffers.front() += written;
    }
    return buffers;
}

void teardown(boost::beast::role_type role, WsTransport& transport, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, transport.socket(), ec);
}

}  // namespace velkora::server
