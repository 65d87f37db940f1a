/*
 * Speaks the HTTP upgrade and the WebSocket framing by hand over blocking loopback sockets. Bytes
 * flow through `read_more` into the connection's `received`, and the head and frame readers take a
 * unit out of it only once the whole unit has arrived, so a time-out loses nothing. `WsClient`
 * joins fragments, answers pings and close frames, and sets events aside in `events`;
 * `RawConnection` hands out each frame as it came. No thread reads in the background: a ping is
 * answered only while some caller is reading text.
 */
#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velkora::test {

namespace {

using Clock = LoopbackConnection::Clock;

// Whole seconds print as seconds and the rest as milliseconds: 20000 ms gives "20 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Four characters come out for every three bytes begun, so a 20-byte SHA-1 digest needs 4 * (22 /
// 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator,
// and returns the length without it.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The Sec-WebSocket-Accept value that a server must answer to `key`.
std::string accept_value(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return base64(digest.data(), digest.size());
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of a header of a response head (names compare without case); none when absent.
std::optional<std::string> header_value(const std::string& head, std::string_view name) {
    const std::string wanted = lower(std::string(name)) + ":";
    // The search starts at the first line break, which skips the status line. Each round then
    // reads the line after `at`, and the size check ends the loop at the break that closes the
    // head.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The colon is part of `wanted`, so a longer header name that merely begins with the same
        // letters does not match.
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

// Reads a response head (up to and including the empty line) into `head`; what follows it stays
// in `connection.received`.
std::expected<std::string, std::string> read_response_head(LoopbackConnection& connection, Clock::time_point until) {
    for (;;) {
        // The search covers the whole buffer each time, since the four closing bytes may be split
        // over two reads.
        if (const auto end = connection.received.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = connection.received.substr(0, end + 4);
            connection.received.erase(0, end + 4);
            return head;
        }
        if (auto more = connection.read_more(until, "the handshake's response"); !more) return std::unexpected(more.error());
    }
}

struct Frame {
    std::uint8_t first = 0;  // FIN and opcode
    std::string payload;
};

// Takes one whole frame from `connection.received`, reading more as needed.
std::expected<Frame, std::string> read_server_frame(LoopbackConnection& connection, Clock::time_point until,
                                                    std::string_view awaited) {
    // Counts from the start of the buffer, not from what is still lacking. Nothing is erased until
    // the frame is complete, so after a time-out the next call parses the same frame again from
    // its first byte.
    auto need = [&](std::size_t count) -> std::expected<void, std::string> {
        while (connection.received.size() < count)
            if (auto more = connection.read_more(until, awaited); !more) return more;
        return {};
    };
    if (auto ok = need(2); !ok) return std::unexpected(ok.error());
    const auto* bytes = reinterpret_cast<const unsigned char*>(connection.received.data());
    if (bytes[1] & 0x80) return std::unexpected("the server sent a masked frame");
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t header = 2;
    // A 7-bit length up to 125 is the length itself; 126 says that two bytes with the real length
    // follow, 127 that eight do.
    if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (auto ok = need(2 + extra); !ok) return std::unexpected(ok.error());
        // Reading more may have moved the string's storage, so the pointer is taken anew.
        bytes = reinterpret_cast<const unsigned char*>(connection.received.data());
        length = 0;
        // The bytes come most significant first: 0x01 0x2C gives 1 << 8 | 0x2C = 300.
        for (std::size_t i = 0; i < extra; ++i) length = length << 8 | bytes[2 + i];
        header += extra;
    }
    // Refused before waiting for the payload: a huge length would otherwise hold the read until
    // its deadline and end in a misleading time-out, or overflow the sum with `header`.
    if (length > (std::uint64_t{1} << 31)) return std::unexpected("the server sent a frame of " + std::to_string(length) + " bytes");
    if (auto ok = need(header + length); !ok) return std::unexpected(ok.error());
    Frame frame{static_cast<std::uint8_t>(connection.received[0]), connection.received.substr(header, length)};
    connection.received.erase(0, header + length);
    return frame;
}

}  // namespace

// ---- LoopbackConnection ------------------------------------------------------------------------

std::expected<LoopbackConnection, std::string> LoopbackConnection::connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(std::string("connect: ") + std::strerror(error));
    }
    // Turns off the delay that gathers small writes, so that short frames leave at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return LoopbackConnection(fd);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : received(std::move(other.received)), closed_by_peer(other.closed_by_peer), fd_(std::exchange(other.fd_, -1)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
    // Without this check a self-move would close the socket that it is meant to keep.
    if (this != &other) {
        close();
        received = std::move(other.received);
        closed_by_peer = other.closed_by_peer;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LoopbackConnection::~LoopbackConnection() { close(); }

// send() may take only a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a write to a
// closed peer into an error return; a SIGPIPE would by default end the whole test process.
bool LoopbackConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LoopbackConnection::shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly: the descriptor becomes -1 with the first call, and later reads and
// writes then fail without touching a descriptor number that the process may have reused.
void LoopbackConnection::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> LoopbackConnection::read_more(Clock::time_point until, std::string_view awaited) {
    if (fd_ < 0 || closed_by_peer) return std::unexpected("the connection ended while waiting for " + std::string(awaited));
    for (;;) {
        // Rounded up, so that a remaining 0.4 ms waits 1 ms and does not count as expired. A
        // deadline already past becomes 0, not a negative value, which poll would take as no
        // limit; bytes that have already arrived are still read.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::unexpected("timed out waiting for " + std::string(awaited));
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a socket error are treated alike. The flag makes later calls fail at
        // once, while bytes already in `received` stay there to be taken.
        if (n <= 0) {
            closed_by_peer = true;
            return std::unexpected("the connection ended while waiting for " + std::string(awaited));
        }
        received.append(buffer, static_cast<std::size_t>(n));
        return {};
    }
}

// The loop ends with the first failed read, be it a time-out or the end of the stream;
// `closed_by_peer` tells which. The result begins with bytes that earlier reads left over, and
// `received` is empty afterwards.
std::string LoopbackConnection::read_until_closed(Clock::time_point until) {
    while (read_more(until, "the end of the connection")) {
    }
    return std::exchange(received, {});
}

// ---- frames ------------------------------------------------------------------------------------

std::string WsFrames::frame(std::uint8_t first_byte, std::string_view payload, std::optional<std::uint64_t> claimed) {
    static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
    // A claimed length changes only the length field and the form it is written in; the payload is
    // appended with its real size. Claiming 300 for a 5-byte payload writes 126, 0x01, 0x2C and
    // then five masked bytes.
    const std::uint64_t length = claimed.value_or(payload.size());
    std::string out;
    // 14 is the largest header: two bytes, eight of extended length and four of mask.
    out.reserve(payload.size() + 14);
    out += static_cast<char>(first_byte);
    if (length < 126) {
        // The top bit of the second byte says that the frame is masked, which the protocol demands
        // of a client.
        out += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    }
    out.append(reinterpret_cast<const char*>(kMask), 4);
    const std::size_t start = out.size();
    out += payload;
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ kMask[i % 4]);
    return out;
}

// ---- WsClient ----------------------------------------------------------------------------------

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::connect(std::uint16_t port, HandshakeHeaders headers) {
    auto connection = LoopbackConnection::connect(port);
    if (!connection) return std::unexpected(connection.error());
    // The client owns the connection before the handshake is read, because the server's first
    // frames may arrive together with the response head and must stay in the same `received`. The
    // constructor is private, hence no make_unique.
    auto client = std::unique_ptr<WsClient>(new WsClient(std::move(*connection)));
    const std::string key = "dmVsa29yYS10ZXN0LWtleQ==";
    std::string request = "GET " + headers.target + " HTTP/1.1\r\nHost: " +
                          headers.host.value_or("127.0.0.1:" + std::to_string(port)) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    if (headers.origin) request += "Origin: " + *headers.origin + "\r\n";
    request += "\r\n";
    if (!client->connection_.write(request)) return std::unexpected(std::string("the upgrade request could not be sent"));
    auto head = read_response_head(client->connection_, Clock::now() + client->timeout);
    if (!head) return std::unexpected(head.error());
    // "HTTP/1.1 101 Switching Protocols"
    const std::string status = head->substr(9, 3);
    if (!head->starts_with("HTTP/1.1 ") || status.size() != 3) return std::unexpected("not an HTTP response: " + *head);
    // The bare code is the whole error text, so that a test can compare it with "403".
    if (status != "101") return std::unexpected(status);
    // An absent header yields an empty optional, which never equals a string, so it fails here
    // too.
    if (header_value(*head, "Sec-WebSocket-Accept") != accept_value(key))
        return std::unexpected("the server's Sec-WebSocket-Accept does not match the key: " + *head);
    return client;
}

// Ends the TCP connection through the member's destructor and sends no close frame; `close` does
// the orderly ending.
WsClient::~WsClient() = default;

// Sets FIN, so each message goes out as a single frame. A failed write is not reported to the
// caller.
void WsClient::send_frame(std::uint8_t opcode, std::string_view payload) {
    (void)connection_.write(WsFrames::frame(static_cast<std::uint8_t>(0x80 | opcode), payload));
}

void WsClient::send_text(std::string_view text) { send_frame(0x1, text); }
void WsClient::send_binary(std::string_view bytes) { send_frame(0x2, bytes); }
void WsClient::ping(std::string_view payload) { send_frame(0x9, payload); }

// Fixes the deadline once, so pings and fragments that arrive meanwhile do not extend it.
std::expected<std::string, std::string> WsClient::read_text(std::string_view awaited) {
    return read_text_until(Clock::now() + timeout, awaited);
}

// `message_` and `binary_` are members so that a time-out between two fragments keeps what has
// come, and the next call goes on with it. Control frames may arrive between fragments and leave
// both untouched.
std::expected<std::string, std::string> WsClient::read_text_until(Clock::time_point until, std::string_view awaited) {
    if (closed_) return std::unexpected("the server closed the connection before " + std::string(awaited));
    for (;;) {
        auto frame = read_server_frame(connection_, until, awaited);
        if (!frame) return std::unexpected(frame.error());
        const std::uint8_t opcode = frame->first & 0x0F;
        const bool last = (frame->first & 0x80) != 0;
        switch (opcode) {
            case 0x9:  // ping
                send_frame(0xA, frame->payload);
                continue;
            case 0xA:  // pong
                pongs.push_back(std::move(frame->payload));
                continue;
            case 0x8:  // close
                closed_ = true;
                // Echoes only the status code, the first two bytes, without the reason text; an
                // empty payload gives an empty answer.
                send_frame(0x8, frame->payload.substr(0, 2));
                connection_.shutdown_send();
                return std::unexpected("the server closed the connection before " + std::string(awaited));
            case 0x1:
            case 0x2:
                // A new message replaces whatever `message_` held. "Hel" with first byte 0x01 is
                // stored and read on; "lo" with 0x80 is then appended below and "Hello" returned.
                binary_ = opcode == 0x2;
                message_ = std::move(frame->payload);
                if (!last) continue;
                if (binary_) continue;  // binary messages carry no replies or events
                return std::exchange(message_, {});
            case 0x0:  // a continuation
                message_ += frame->payload;
                if (!last) continue;
                // A continuation frame does not carry the message's type, so the one remembered
                // from the first fragment decides.
                if (binary_) {
                    message_.clear();
                    continue;
                }
                return std::exchange(message_, {});
            default:
                return std::unexpected("the server sent a frame with opcode " + std::to_string(opcode));
        }
    }
}

std::expected<std::string, std::string> WsClient::call(const std::string& request) {
    // Parsing without exceptions lets a test send broken JSON on purpose; the error text then
    // stays general, and the request goes out unchanged.
    const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
    std::string awaited = "the reply to the request";
    if (parsed.is_object() && parsed.contains("method") && parsed["method"].is_string())
        awaited = "the reply to " + parsed["method"].get<std::string>();
    awaited += " (" + seconds_text(timeout) + ")";
    send_text(request);
    const auto until = Clock::now() + timeout;
    for (;;) {
        auto text = read_text_until(until, awaited);
        if (!text) return text;
        // Events are told apart by their exact opening text, so this relies on the server's key
        // order and spacing. Any other text counts as the reply; its id is not compared.
        if (text->starts_with(R"({"jsonrpc":"2.0","method":"event")")) {
            events.push_back(*text);
            continue;
        }
        return text;
    }
}

std::expected<void, std::string> WsClient::await_subscription() {
    // Each call takes a fresh id, 1000000 first and 1000001 next, so a late reply to an earlier
    // attempt is not taken for this one.
    const int id = next_id_++;
    send_text(R"({"id":)" + std::to_string(id) + R"(,"method":"get_core_config_dir","params":{}})");
    const auto until = Clock::now() + timeout;
    const std::string awaited = "the reply that shows the connection subscribed (" + seconds_text(timeout) + ")";
    for (;;) {
        auto text = read_text_until(until, awaited);
        if (!text) return std::unexpected(text.error());
        const nlohmann::json message = nlohmann::json::parse(*text, nullptr, false);
        if (message.is_object() && message.value("id", 0) == id) return {};
        // Events that come before the reply are kept for `next_event`; other messages are dropped.
        if (message.is_object() && message.value("method", "") == "event") events.push_back(*text);
    }
}

std::expected<nlohmann::json, std::string> WsClient::next_event(std::string_view name,
                                                                const std::function<bool(const nlohmann::json&)>& accept,
                                                                std::chrono::milliseconds deadline) {
    // Gives a copy of the event's data, since the parsed message ends with the lambda. An empty
    // `accept` takes the first event of that name.
    const auto wanted = [&](const std::string& text) -> std::optional<nlohmann::json> {
        const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object() || message.value("method", "") != "event") return std::nullopt;
        const nlohmann::json& params = message["params"];
        if (params.value("event", "") == name && (!accept || accept(params["data"]))) return params["data"];
        return std::nullopt;
    };
    // First the events that came before the replies of earlier calls.
    while (!events.empty()) {
        // The text leaves the queue whether it matches or not. With A, B and C queued, asking for
        // B drops A, returns B and leaves C for the next call.
        const std::string text = std::move(events.front());
        events.erase(events.begin());
        if (auto data = wanted(text)) return *data;
    }
    // The deadline starts only once the queue is used up, and covers all the messages read from
    // here on together.
    const auto until = Clock::now() + deadline;
    const std::string awaited = "the event \"" + std::string(name) + "\" (" + seconds_text(deadline) + ")";
    for (;;) {
        auto text = read_text_until(until, awaited);
        if (!text) return std::unexpected(text.error());
        if (auto data = wanted(*text)) return *data;
    }
}

void WsClient::close() {
    // Nothing is sent when the server closed first, as its close frame was already answered while
    // reading; the destructor then frees the socket.
    if (closed_) return;
    closed_ = true;
    send_frame(0x8, std::string("\x03\xe8", 2));  // 1000: normal closure
    // The server answers with its own close frame and waits for the end of this side's stream
    // before it ends its own.
    connection_.shutdown_send();
    (void)connection_.read_until_closed(Clock::now() + 2s);
    // Done even if the server did not end its side within the two seconds.
    connection_.close();
}

// ---- RawConnection -----------------------------------------------------------------------------

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : connection_([port] {
          // LoopbackConnection has no default constructor, so the member must be connected in the
          // initializer list; the lambda makes room there to turn the error into an exception. It
          // moves the connection out because the type cannot be copied.
          auto connection = LoopbackConnection::connect(port);
          if (!connection) throw std::runtime_error(connection.error());
          return std::move(*connection);
      }()),
      timeout_(timeout) {}

void RawConnection::write(const std::string& bytes) { (void)connection_.write(bytes); }

// `port` goes only into the Host header; the connection already exists. Neither the status nor the
// accept value is checked, so the caller judges the returned line.
std::string RawConnection::upgrade(std::uint16_t port) {
    write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return read_head();
}

// Empty after a time-out as well as after an early end; `closed_by_peer` tells them apart. Frames
// that came along with the head wait for `read_frame`.
std::string RawConnection::read_head() {
    auto head = read_response_head(connection_, Clock::now() + timeout_);
    closed_by_peer = connection_.closed_by_peer;
    if (!head) return {};
    return head->substr(0, head->find("\r\n"));
}

// Control frames and fragments are returned like any other, and pings get no answer. A masked or
// oversized server frame also yields none.
std::optional<std::pair<std::uint8_t, std::string>> RawConnection::read_frame() {
    auto frame = read_server_frame(connection_, Clock::now() + timeout_, "a frame");
    closed_by_peer = connection_.closed_by_peer;
    if (!frame) return std::nullopt;
    return std::pair{frame->first, std::move(frame->payload)};
}

// When the bytes do not all come, those that did stay in `received` for a later read.
std::optional<std::string> RawConnection::read_exact(std::size_t count) {
    const auto until = Clock::now() + timeout_;
    while (connection_.received.size() < count)
        if (!connection_.read_more(until, "more bytes")) return std::nullopt;
    std::string bytes = connection_.received.substr(0, count);
    connection_.received.erase(0, count);
    return bytes;
}

// Returns what has come even when the time ran out, so a test that needs the server to hang up
// must look at `closed_by_peer`.
std::string RawConnection::read_until_closed() {
    std::string all = connection_.read_until_closed(Clock::now() + timeout_);
    closed_by_peer = connection_.closed_by_peer;
    return all;
}

}  // namespace velkora::test
