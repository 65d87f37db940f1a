#pragma once
// HTTP requests of an extension script: the options that requests and streams share, the URL
// rule (http and https only), the exchange itself and the response table. `register_http_api`
// adds `ext.net.http` (request, stream, open, read, close) and the flat names http_request,
// http_open, http_read and http_close; streams are http_stream.hpp's.
//
// Method and header names must be HTTP tokens and header values may hold no control byte but
// tab, so a script cannot split a request; a redirect never leaves http and https.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_transfer.hpp"
#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

class HttpStreamTable;

inline constexpr std::uint64_t kRequestTimeoutMs = 30000;
inline constexpr std::uint64_t kStreamTimeoutMs = 60000;
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 4194304;

struct HttpRequestOptions {
    std::optional<std::uint64_t> timeout;          // ms; 0: the client's 30 s
    std::optional<std::uint64_t> connect_timeout;  // ms; absent: 10 s; 0: none
    std::optional<std::uint64_t> max_redirects;    // absent: 10
    std::string method = "GET";
    std::string url;
    platform::HttpHeaderList headers;
    std::optional<std::string> body;
    std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
    bool follow_redirects = true;
};

// The response head as scripts see it: one entry per header name, names in ascending byte
// order, the values of a name joined by ", ", invalid UTF-8 replaced.
struct HttpHead {
    std::string url;
    platform::HttpHeaderList headers;
    std::uint16_t status = 0;
    bool ok = false;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// Reads the options table at argument `arg`.
std::expected<HttpRequestOptions, std::string> parse_http_options(lua_State* L, int arg, std::uint64_t default_timeout);

// The serialised URL, or "Invalid URL '…': …" / "Unsupported URL scheme '…' for '…'. …".
std::expected<std::string, std::string> parse_http_url(std::string_view url);

// Checks the method and headers and starts the exchange (nothing is sent before the first wait);
// the lookup of the URL's host counts against `lookups`.
std::expected<std::unique_ptr<platform::HttpTransfer>, std::string> build_http_request(
    const HttpRequestOptions& options, std::shared_ptr<platform::LookupBudget> lookups = nullptr);

// Waits for the head: "HTTP request failed: …".
std::expected<HttpHead, std::string> wait_http_head(platform::HttpTransfer& transfer);

// The whole exchange of `request`; `stop` ends its waits, the name lookup's included.
std::expected<HttpResponse, std::string> read_http_response(const HttpRequestOptions& options,
                                                            platform::StopSignal* stop = nullptr,
                                                            std::shared_ptr<platform::LookupBudget> lookups = nullptr);

// Pushes the fields `ok`, `status`, `url` and `headers` into the table on the top of the stack.
void set_http_head_fields(lua_State* L, const HttpHead& head);

std::expected<std::shared_ptr<HttpStreamTable>, std::string> register_http_api(lua_State* L, int net_index,
                                                                               const ExtensionHostContext& context);

}  // namespace velkora::plugin::extension::api
