#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records every request
// (one per connection) and answers with a set status, optionally after a delay.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::test {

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

    std::uint16_t port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:<port>

    void set_status(unsigned status);
    // Answers only after this long (the request is recorded at once).
    void set_delay(std::chrono::milliseconds delay);

    std::vector<Request> requests() const;
    // The requests once `count` have arrived, or those there are at the deadline.
    std::vector<Request> wait_for(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace velkora::test
