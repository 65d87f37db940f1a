#include "support/http_test_server.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velkora::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct HttpTestServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Request> requests;
    unsigned status = 200;
    std::chrono::milliseconds delay{0};

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            co_await http::async_read(socket, buffer, request, asio::use_awaitable);
            unsigned answer = 200;
            std::chrono::milliseconds wait{0};
            {
                std::lock_guard lock(mutex);
                requests.push_back(Request{std::string(request.method_string()), std::string(request.target()),
                                           std::string(request[http::field::content_type]), request.body()});
                answer = status;
                wait = delay;
            }
            arrived.notify_all();
            if (wait.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), wait);
                co_await timer.async_wait(asio::use_awaitable);
            }
            http::response<http::string_body> response(static_cast<http::status>(answer), request.version());
            response.set(http::field::content_type, "application/json");
            response.keep_alive(false);
            response.body() = "{}";
            response.prepare_payload();
            co_await http::async_write(socket, response, asio::use_awaitable);
        } catch (const std::exception&) {
            // The client went away.
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpTestServer::~HttpTestServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string HttpTestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::set_status(unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
}

void HttpTestServer::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->delay = delay;
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<HttpTestServer::Request> HttpTestServer::wait_for(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->mutex);
    impl_->arrived.wait_for(lock, deadline, [&] { return impl_->requests.size() >= count; });
    return impl_->requests;
}

}  // namespace velkora::test
