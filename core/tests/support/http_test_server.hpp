#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records every request
// (one per connection) and answers with a set status, optionally after a delay.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkora::test {

class HttpHandlerServer;

class HttpTestServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
    };

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // http://127.0.0.1:<port>

    void set_status(unsigned status);
    // Answers only after this long (the request is recorded at once); ending the server ends the wait.
    void set_delay(std::chrono::milliseconds delay);

    std::vector<Request> requests() const;
    // The requests once `count` have arrived, or those there are at the deadline.
    std::vector<Request> wait_for(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    unsigned status_ = 200;
    std::chrono::milliseconds delay_{0};
    bool ending_ = false;
    std::unique_ptr<HttpHandlerServer> server_;  // last: it ends (joining its handlers) first
};

}  // namespace velkora::test
