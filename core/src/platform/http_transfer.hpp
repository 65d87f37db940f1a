#pragma once
// One HTTP or HTTPS exchange on libcurl (OpenSSL, the system's CA bundle), read at the caller's
// pace: wait for the response head, then pull the body piece by piece. Only http and https are
// spoken, also after a redirect; server certificates and host names are always verified; gzip is
// announced and decoded before the body is handed out.
//
// `timeout` bounds the wait for the head and each later wait for body data. `cancel` (from any
// thread) ends every wait at once with the error "cancelled". Error texts are curl's.
//
// No wait and no clean-up waits for a name lookup: the URL's host is looked up first through a
// `NameLookup` (left when the exchange is cancelled or dropped) and handed to curl with its
// addresses, so curl connects to them and still names the host in TLS and in the Host header; a
// name that curl looks up itself (the host of a redirect, a proxy from the environment, for whose
// sake the URL's host is then not looked up first) runs on curl's resolver thread, which a
// cancelled or dropped exchange leaves to end on its own instead of joining it. A failed lookup of
// the URL's host is curl's "Could not resolve host: <host>".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::platform {

class LookupBudget;

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // sent as written
    std::string url;
    HttpHeaderList headers;  // sent in order, a repeated name once per value
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> connect_timeout;  // none: no limit of its own
    std::chrono::milliseconds timeout{30000};
    bool follow_redirects = true;
    long max_redirects = 10;  // when following; one more fails the exchange
    // Once more than this many body bytes have arrived, nothing more is taken.
    std::uint64_t body_limit = UINT64_MAX;
    // The budget of the lookup of the URL's host (none: only the process-wide bound).
    std::shared_ptr<LookupBudget> lookup_budget;
};

struct HttpResponseHead {
    std::string url;  // of the final response
    std::uint16_t status = 0;
    HttpHeaderList headers;  // names in lower case, in the order received
};

inline constexpr std::string_view kHttpCancelledText = "cancelled";

class HttpTransfer {
public:
    // Sets the exchange up; nothing is sent before the first wait.
    static std::expected<std::unique_ptr<HttpTransfer>, std::string> start(const HttpRequest& request);
    ~HttpTransfer();

    std::expected<HttpResponseHead, std::string> wait_head();
    // At most `size` bytes of body; 0 once the body has ended.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
    void cancel();

    struct State;

private:
    explicit HttpTransfer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velkora::platform
