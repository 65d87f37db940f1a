/*
 * Records incoming requests and answers them from a handler that runs inside HttpHandlerServer.
 * The handler stores a request, signals changed_ and then sits out the delay on that same
 * condition variable, so wait_for can return before the answer goes out. One mutex guards the
 * records, the settings and ending_.
 */
#include "support/http_test_server.hpp"

#include "support/http_handler_server.hpp"

namespace velkora::test {

HttpTestServer::HttpTestServer() {
    server_ = std::make_unique<HttpHandlerServer>([this](const HttpTestRequest& request, HttpConnection& connection) {
        std::unique_lock lock(mutex_);
        const auto type = request.headers.find("content-type");
        requests_.push_back(Request{request.method, request.target,
                                    type != request.headers.end() ? type->second : std::string(), request.body});
        // Read before the delay, so a set_status during the wait does not change this answer.
        const unsigned status = status_;
        changed_.notify_all();
        // Waiting gives up the mutex, so other requests are recorded meanwhile; their notify_all
        // does not cut the delay short, as the predicate looks at ending_ alone.
        changed_.wait_for(lock, delay_, [this] { return ending_; });
        if (ending_) return;
        lock.unlock();
        connection.respond(static_cast<int>(status), "{}", {"Content-Type: application/json"});
    });
}

HttpTestServer::~HttpTestServer() {
    {
        // Under the mutex, so that a handler cannot find ending_ false and then miss the
        // notification before it sleeps.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    server_.reset();
}

std::uint16_t HttpTestServer::port() const { return server_->port(); }

std::string HttpTestServer::url() const { return server_->url(""); }

void HttpTestServer::set_status(unsigned status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void HttpTestServer::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HttpTestServer::Request> HttpTestServer::wait_for(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
    return requests_;
}

}  // namespace velkora::test
