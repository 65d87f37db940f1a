/*
 * Accepts connections on one thread and serves each on another: the TLS handshake where asked for,
 * then the request's head and body, then the test's handler. The handler answers through a
 * connection object that hides whether bytes pass through OpenSSL or straight to the socket. The
 * accepting thread, the serving threads and the destructor share a list of open sockets under a
 * mutex, through which the destructor wakes threads blocked in a read before it joins them.
 * Handlers can run at the same time, so whatever they capture must allow for that and outlive the
 * server.
 */
#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients, plain or TLS with a self-signed
// certificate made at start. Every connection gets one request, parsed, handed to the test's
// handler on a thread of its own (a handler may hold the connection open), then closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/text.hpp"

namespace velkora::test {

struct HttpTestRequest {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string raw_head;
};

// Borrows the descriptor and the SSL object; serve() releases both after the handler returns, so a
// handler must not keep a reference to the connection.
class HttpConnection {
public:
    HttpConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    bool write(std::string_view bytes) {
        // One call may take only part of the bytes, so the view shrinks until nothing is left.
        // MSG_NOSIGNAL turns a plain send to a client that has gone into false instead of a
        // SIGPIPE.
        while (!bytes.empty()) {
            const int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                          : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    int read(char* buffer, int size) {
        return ssl_ != nullptr ? SSL_read(ssl_, buffer, size) : static_cast<int>(::recv(fd_, buffer, size, 0));
    }
    // Blocks until the client closes or the server stops.
    void hold() {
        char c;
        // Whatever the client still sends is thrown away; the loop ends at 0 (closed) or a
        // negative result (error).
        while (read(&c, 1) > 0) {
        }
    }
    // A whole response with a Content-Length.
    bool respond(int status, std::string_view body, const std::vector<std::string>& headers = {}) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
        // Extra headers come as "Name: value" without a line end, which is added here.
        for (const auto& h : headers) out += h + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        out += body;
        return write(out);
    }

private:
    int fd_;
    SSL* ssl_;
};

using HttpHandler = std::function<void(const HttpTestRequest&, HttpConnection&)>;

class HttpHandlerServer {
public:
    explicit HttpHandlerServer(HttpHandler handler, bool tls = false) : handler_(std::move(handler)) {
        if (tls) make_tls();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one; getsockname below reads back which.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sa;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), length) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
        // Started last, because the accepting thread uses the listener and the TLS context as soon
        // as it runs.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HttpHandlerServer() {
        // Set before any socket is shut down, so a handler that wakes from a read and asks
        // stopping() already sees true.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above makes accept4 fail, which ends the loop. After this join no thread is
        // added to handlers_, so it can be walked below without the lock.
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            // Wakes handlers blocked in a read. The lock is let go before the joins, since serve()
            // needs it to take its descriptor off the list.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : handlers_) t.join();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

    std::string url(std::string_view path) const {
        return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               std::string(path);
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    bool stopping() const { return stopping_.load(); }

private:
    void make_tls() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same name and the key signs its own certificate, which makes
        // it self-signed.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // The context holds its own references to both, so these can go.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            handlers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) <= 0) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        HttpConnection connection(fd, ssl);
        HttpTestRequest request;
        if (read_request(connection, request)) {
            // Counted before the handler runs, so requests() includes one whose handler is still
            // holding its connection.
            ++requests_;
            handler_(request, connection);
        }
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_WR);
        {
            std::lock_guard lock(mutex_);
            // Taken off the list before the close, or the destructor could shut down a new
            // descriptor that reused the number.
            std::erase(open_, fd);
        }
        ::close(fd);
    }

    static bool read_request(HttpConnection& connection, HttpTestRequest& request) {
        std::string data;
        char buffer[4096];
        std::size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = connection.read(buffer, sizeof buffer);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        request.raw_head = data.substr(0, end);
        // A read can run past the blank line; those bytes are the start of the body.
        std::string rest = data.substr(end + 4);
        const auto line_end = request.raw_head.find("\r\n");
        const std::string first = request.raw_head.substr(0, line_end);
        const auto space = first.find(' ');
        request.method = first.substr(0, space);
        // The target lies between the first and last space: in "POST /a HTTP/1.1" these are at 4
        // and 7, giving 2 characters from 5, "/a".
        request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
        std::size_t pos = line_end == std::string::npos ? request.raw_head.size() : line_end + 2;
        while (pos < request.raw_head.size()) {
            auto next = request.raw_head.find("\r\n", pos);
            if (next == std::string::npos) next = request.raw_head.size();
            const std::string line = request.raw_head.substr(pos, next - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A repeated header keeps every value, as the map is a multimap.
                request.headers.emplace(util::ascii_lower(line.substr(0, colon)), value);
            }
            pos = next + 2;
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        // Without a Content-Length the length is 0 and the body stays empty. A client that closes
        // early gives false, and the handler is not called.
        while (rest.size() < length) {
            const int n = connection.read(buffer, sizeof buffer);
            if (n <= 0) return false;
            rest.append(buffer, static_cast<std::size_t>(n));
        }
        request.body = rest.substr(0, length);
        return true;
    }

    HttpHandler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> handlers_;
};

}  // namespace velkora::test
