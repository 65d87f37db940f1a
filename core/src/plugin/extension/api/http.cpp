/*
 * Gives extension scripts HTTP requests, either whole in one call or as a stream read event by
 * event through a handle. Both parse the script's table with parse_http_options. A whole request
 * goes on to read_http_response, which builds the transfer, waits for the head and collects the
 * body up to a limit; a stream passes its options to spawn_http_worker, and later calls fetch its
 * events from the HttpStreamTable. The Lua functions share one HttpShared with the stream table,
 * the stop signal and the lookup budget, and build_http files them under `http` with flat aliases
 * beside it.
 */
#include "plugin/extension/api/http.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "platform/hidapi_support.hpp"  // lossy_utf8
#include "platform/stop_signal.hpp"
#include "plugin/extension/api/http_stream.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/api/lua_support.hpp"
#include "plugin/extension/api/tcp.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkora::plugin::extension::api {

namespace {

// Stands in when the options reach build_http_request with no time-out or with 0, so 0 does not
// mean an unlimited request.
constexpr std::uint64_t kClientDefaultTimeoutMs = 30000;
// Used only when connect_timeout_ms is left out. An explicit 0 takes another path in
// build_http_request.
constexpr std::uint64_t kDefaultConnectTimeoutMs = 10000;
constexpr long kDefaultMaxRedirects = 10;

// Accepts the characters HTTP allows in a method or header name, and at least one of them. "X-Id"
// passes; "X Id", "X:Id" and names with a line break do not, since they would change how the
// request is split up.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Finds bytes that must not stand in a header value. Carriage return and line feed are among them,
// as they would end the header line early; tab is let through. The cast matters where char is
// signed: bytes of 128 and above would be negative there, count as below 32, and make UTF-8 text
// fail.
bool has_control_byte(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && u != '\t') || u == 127;
    });
}

// Makes 0 equal to "not given", so that the caller's fallback applies to both.
std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> value) {
    return value && *value != 0 ? value : std::nullopt;
}

// The cap of 2^40 ms is about 34.8 years. Even in nanoseconds that is roughly 1.1e18, below the
// int64 limit of about 9.2e18, so a huge number from a script does not overflow when the duration
// is converted.
std::chrono::milliseconds capped_ms(std::uint64_t ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
}

// Has two layers of result: an error ends the parsing, while an empty optional means the key was
// absent and leaves the default to the caller. It also reads max_response_bytes and max_redirects,
// which are not times.
std::expected<std::optional<std::uint64_t>, std::string> ms_option(const OptionReader& options, const char* key) {
    auto value = options.integer(key);
    if (!value) return std::unexpected(value.error());
    return non_negative_ms(*value, key);
}

// The text of a header value: strings unchanged, booleans and numbers in words and digits.
std::expected<std::string, std::string> header_value(lua_State* L, const std::string& name) {
    // Expects the value on top of the stack and leaves it there. The switch goes by the actual
    // type, so a number does not pass as a string and is not converted in place inside the
    // script's table traversal.
    switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
        size_t length = 0;
        const char* data = lua_tolstring(L, -1, &length);
        if (!util::is_valid_utf8({data, length}))
            return std::unexpected("error converting Lua string to String for HTTP header '" + name +
                                   "': invalid UTF-8");
        return std::string(data, length);
    }
    case LUA_TBOOLEAN: return std::string(lua_toboolean(L, -1) != 0 ? "true" : "false");
    case LUA_TNUMBER:
        // Integers are split off first so that large ones keep all their digits instead of passing
        // through a double. Infinity and NaN fall through to the error.
        if (lua_isinteger(L, -1)) return std::to_string(lua_tointeger(L, -1));
        if (std::isfinite(lua_tonumber(L, -1))) return fmt::format("{}", lua_tonumber(L, -1));
        [[fallthrough]];
    default: return std::unexpected("Invalid value for HTTP header '" + name + "'");
    }
}

// The index must be absolute, because the loop pushes keys and values above the table. Lua's
// traversal has no fixed order, so the list need not follow the order in the script.
std::expected<platform::HttpHeaderList, std::string> parse_headers(lua_State* L, int table) {
    platform::HttpHeaderList headers;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // The type is tested before lua_tolstring, which would turn a numeric key into a string in
        // place and confuse the next lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 2);
            return std::unexpected(std::string("HTTP headers must use string keys"));
        }
        size_t length = 0;
        const char* key = lua_tolstring(L, -2, &length);
        std::string name(key, length);
        if (!util::is_valid_utf8(name)) {
            lua_pop(L, 2);
            return std::unexpected(std::string("error converting Lua string to String for an HTTP header name: invalid UTF-8"));
        }
        auto value = header_value(L, name);
        // Only the value is popped, as lua_next needs the key to continue. On an error the key
        // goes too, which leaves the stack as it was on entry.
        lua_pop(L, 1);
        if (!value) {
            lua_pop(L, 1);
            return std::unexpected(value.error());
        }
        headers.emplace_back(std::move(name), std::move(*value));
    }
    return headers;
}

// Groups the raw headers by name: sorted names, values joined by ", ".
platform::HttpHeaderList group_headers(const platform::HttpHeaderList& raw) {
    platform::HttpHeaderList sorted = raw;
    // The sort must be stable to keep repeated headers in order of arrival, and it brings equal
    // names together so that comparing with the last entry is enough. For example b: 1, a: 2, b: 3
    // becomes a: 2 and b: 1, 3.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    platform::HttpHeaderList out;
    for (const auto& [name, value] : sorted) {
        const std::string text = platform::lossy_utf8(value);
        if (!out.empty() && out.back().first == name)
            out.back().second += ", " + text;
        else
            out.emplace_back(platform::lossy_utf8(name), text);
    }
    return out;
}

}  // namespace

// Reads the fields in a fixed order and returns the first error. The spelling of the method, URL
// and headers is not judged here but in build_http_request.
std::expected<HttpRequestOptions, std::string> parse_http_options(lua_State* L, int arg,
                                                                  std::uint64_t default_timeout) {
    const OptionReader options(L, arg);
    HttpRequestOptions out;
    auto method = options.string("method");
    if (!method) return std::unexpected(method.error());
    if (*method) out.method = **method;

    auto url = options.string("url");
    if (!url) return std::unexpected(url.error());
    // A missing url is reported like one of the wrong type, as a failed conversion from nil.
    if (!*url) return std::unexpected(options.conversion_error("url", "string", LUA_TNIL));
    out.url = **url;

    auto follow = options.boolean("follow_redirects");
    if (!follow) return std::unexpected(follow.error());
    out.follow_redirects = follow->value_or(true);

    auto timeout = ms_option(options, "timeout_ms");
    if (!timeout) return std::unexpected(timeout.error());
    // Only an absent value takes the caller's default. An explicit 0 is kept and becomes
    // kClientDefaultTimeoutMs in build_http_request.
    out.timeout = *timeout ? *timeout : std::optional<std::uint64_t>(default_timeout);

    auto connect = ms_option(options, "connect_timeout_ms");
    if (!connect) return std::unexpected(connect.error());
    out.connect_timeout = *connect;
    auto max_bytes = ms_option(options, "max_response_bytes");
    if (!max_bytes) return std::unexpected(max_bytes.error());
    auto max_redirects = ms_option(options, "max_redirects");
    if (!max_redirects) return std::unexpected(max_redirects.error());
    out.max_redirects = *max_redirects;
    out.max_response_bytes = max_bytes->value_or(kDefaultMaxResponseBytes);
    // A limit of 0 is an error, so a script cannot use it to ask for an unlimited body.
    if (out.max_response_bytes == 0) return std::unexpected(std::string("max_response_bytes must be greater than 0"));

    {
        OptionReader::Field headers(L, options.index(), "headers");
        if (!headers.absent()) {
            if (headers.type() != LUA_TTABLE)
                return std::unexpected(options.conversion_error("headers", "table", headers.type()));
            // The field's value is on top of the stack at this point, so lua_gettop yields the
            // absolute index that parse_headers needs.
            auto list = parse_headers(L, lua_gettop(L));
            if (!list) return std::unexpected(list.error());
            out.headers = std::move(*list);
        }
    }

    auto body = options.string("body");
    if (!body) return std::unexpected(body.error());
    OptionReader::Field json(L, options.index(), "json");
    if (*body && !json.absent()) return std::unexpected(std::string("HTTP request options cannot include both body and json"));
    if (*body) {
        out.body = std::move(**body);
    } else if (!json.absent()) {
        // The index -1 is the value that `json` placed on the stack, so nothing may be left above
        // it between that declaration and this line.
        auto value = lua_to_json(L, -1);
        if (!value) return std::unexpected(value.error());
        out.body = json::write_compact(*value);
        // Header names ignore case, so a "Content-Type" set by the script is found and kept, and
        // no second one is added. A plain body gets no content type of its own.
        const bool typed = std::any_of(out.headers.begin(), out.headers.end(),
                                       [](const auto& h) { return util::ascii_lower(h.first) == "content-type"; });
        if (!typed) out.headers.emplace_back("content-type", "application/json");
    }
    return out;
}

// Returns the parser's form of the URL and not the script's text, so the address requested is the
// one whose scheme was checked.
std::expected<std::string, std::string> parse_http_url(std::string_view url) {
    auto parsed = util::parse_url(url);
    if (!parsed) return std::unexpected(fmt::format("Invalid URL '{}': {}", url, parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(fmt::format(
            "Unsupported URL scheme '{}' for '{}'. Only http and https are allowed.", parsed->scheme, url));
    return parsed->href;
}

// Checks the URL, method and headers before HttpTransfer::start, so a refused request never starts
// a transfer.
std::expected<std::unique_ptr<platform::HttpTransfer>, std::string> build_http_request(
    const HttpRequestOptions& options, std::shared_ptr<platform::LookupBudget> lookups) {
    platform::HttpRequest request;
    request.lookup_budget = std::move(lookups);
    // There are three cases: absent gives 10000 ms, 0 leaves the field as HttpRequest initialises
    // it, and another value is used up to the cap.
    if (!options.connect_timeout)
        request.connect_timeout = std::chrono::milliseconds(kDefaultConnectTimeoutMs);
    else if (*options.connect_timeout != 0)
        request.connect_timeout = capped_ms(*options.connect_timeout);
    request.follow_redirects = options.follow_redirects;
    // The cap of 2^30 fits a long of 32 bits, which some platforms have. An explicit 0 stays 0 and
    // does not become the default.
    request.max_redirects = options.max_redirects
                             ? static_cast<long>(std::min<std::uint64_t>(*options.max_redirects, 1u << 30))
                             : kDefaultMaxRedirects;
    request.timeout = capped_ms(nonzero(options.timeout).value_or(kClientDefaultTimeoutMs));
    request.body_limit = options.max_response_bytes;

    auto url = parse_http_url(options.url);
    if (!url) return std::unexpected(url.error());
    request.url = std::move(*url);
    if (!is_token(options.method))
        return std::unexpected(fmt::format("Invalid HTTP method '{}': invalid HTTP method", options.method));
    request.method = options.method;
    for (const auto& [name, value] : options.headers) {
        if (!is_token(name))
            return std::unexpected(fmt::format("Invalid HTTP header name '{}': invalid HTTP header name", name));
        if (has_control_byte(value))
            return std::unexpected(fmt::format("Invalid value for HTTP header '{}': failed to parse header value", name));
    }
    request.headers = options.headers;
    request.body = options.body;
    auto transfer = platform::HttpTransfer::start(request);
    if (!transfer) return std::unexpected("Failed to build HTTP client: " + transfer.error());
    return transfer;
}

std::expected<HttpHead, std::string> wait_http_head(platform::HttpTransfer& transfer) {
    auto head = transfer.wait_head();
    if (!head) return std::unexpected("HTTP request failed: " + head.error());
    HttpHead out;
    out.url = platform::lossy_utf8(head->url);
    out.headers = group_headers(head->headers);
    out.status = head->status;
    // A status such as 404 is still a successful call, with `ok` false; an error is returned only
    // when the transfer itself yields no head.
    out.ok = head->status >= 200 && head->status <= 299;
    return out;
}

std::expected<HttpResponse, std::string> read_http_response(const HttpRequestOptions& options,
                                                            platform::StopSignal* stop,
                                                            std::shared_ptr<platform::LookupBudget> lookups) {
    auto built = build_http_request(options, std::move(lookups));
    if (!built) return std::unexpected(built.error());
    platform::HttpTransfer& transfer = **built;
    // Declared after `built` and so destroyed before it. The callback refers to the transfer, and
    // in the other order a stop could reach it when it no longer exists.
    platform::StopSignal::Subscription subscription;
    if (stop != nullptr) subscription = stop->subscribe([&transfer] { transfer.cancel(); });
    // Swaps the cancelled wording at the end of an error for the stop's wording and keeps the
    // prefix. Both conditions are needed: other failures keep their own text even while the
    // extension is stopping.
    const auto interrupted = [&](std::string error) {
        if (stop != nullptr && stop->requested() && error.ends_with(platform::kHttpCancelledText))
            error.replace(error.size() - platform::kHttpCancelledText.size(), std::string::npos,
                          platform::kInterruptedText);
        return std::unexpected(std::move(error));
    };

    auto head = wait_http_head(transfer);
    if (!head) return interrupted(head.error());
    HttpResponse response{std::move(*head), {}};
    // At most the limit plus one byte, so that one byte more is seen and refused.
    const std::uint64_t limit = options.max_response_bytes;
    char buffer[16384];
    // The comparison includes equality because a body of exactly the limit needs one more read to
    // show whether it ends there. If that read returns 0, the body is accepted.
    while (response.body.size() <= limit) {
        auto got = transfer.read(buffer, sizeof buffer);
        if (!got) {
            if (response.body.size() > limit) break;
            return interrupted("Failed to read HTTP response body: " + got.error());
        }
        if (*got == 0) break;
        // With a limit of 10 and 8 bytes collected, a read of 500 bytes keeps min(500, 11 - 8) =
        // 3. The body is then 11 bytes long, which ends the loop and is refused below.
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(*got, limit + 1 - response.body.size()));
        response.body.append(buffer, keep);
    }
    if (response.body.size() > limit)
        return std::unexpected(fmt::format("HTTP response exceeded max_response_bytes ({})", limit));
    return response;
}

// Works on the table on top of the stack and leaves it there, so a whole response and a stream's
// headers event get the same fields.
void set_http_head_fields(lua_State* L, const HttpHead& head) {
    lua_pushboolean(L, head.ok ? 1 : 0);
    lua_setfield(L, -2, "ok");
    lua_pushinteger(L, head.status);
    lua_setfield(L, -2, "status");
    lua_pushlstring(L, head.url.data(), head.url.size());
    lua_setfield(L, -2, "url");
    lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(head.headers.size(), 1024)));
    for (const auto& [name, value] : head.headers) {
        lua_pushlstring(L, value.data(), value.size());
        // Setting a name twice would replace the first value, which is why group_headers joins
        // repeated headers beforehand.
        lua_setfield(L, -2, name.c_str());
    }
    lua_setfield(L, -2, "headers");
}

namespace {

// Whole requests and streams are given the same budget object, so their lookups count together.
struct HttpShared {
    std::shared_ptr<HttpStreamTable> streams;
    std::shared_ptr<platform::StopSignal> stop;
    std::shared_ptr<platform::LookupBudget> lookups;
};

int push_response(lua_State* L, const HttpResponse& response) {
    lua_createtable(L, 0, 5);
    set_http_head_fields(L, response.head);
    lua_pushlstring(L, response.body.data(), response.body.size());
    lua_setfield(L, -2, "body");
    return 1;
}

int l_request(lua_State* L) {
    arg_table(L, 1);
    auto& shared = shared_upvalue<HttpShared>(L);
    return call_host(
        L,
        [&]() -> std::expected<HttpResponse, std::string> {
            // Parsed inside the callback, so the strings of the options belong to it and not to
            // the frame of the Lua function. The same holds in l_stream.
            auto options = parse_http_options(L, 1, kRequestTimeoutMs);
            if (!options) return std::unexpected(options.error());
            return read_http_response(*options, shared.stop.get(), shared.lookups);
        },
        push_response);
}

int l_stream(lua_State* L) {
    arg_table(L, 1);
    auto& shared = shared_upvalue<HttpShared>(L);
    return call_host(
        L,
        [&]() -> std::expected<std::int64_t, std::string> {
            auto options = parse_http_options(L, 1, kStreamTimeoutMs);
            if (!options) return std::unexpected(options.error());
            // The worker takes over the options, and the number returned is the handle that `read`
            // and `close` expect.
            return spawn_http_worker(*shared.streams, std::move(*options));
        },
        push_integer);
}

int push_event(lua_State* L, const std::optional<HttpStreamEvent>& event) {
    // No event is nil and not an error, so a script can tell it from an event of type "error",
    // which arrives as a table.
    if (!event) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    switch (event->kind) {
    case HttpStreamEvent::Kind::headers:
        lua_pushliteral(L, "headers");
        lua_setfield(L, -2, "type");
        set_http_head_fields(L, event->head);
        break;
    case HttpStreamEvent::Kind::chunk:
        lua_pushliteral(L, "chunk");
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, event->text.data(), event->text.size());
        lua_setfield(L, -2, "data");
        break;
    case HttpStreamEvent::Kind::done:
        lua_pushliteral(L, "done");
        lua_setfield(L, -2, "type");
        break;
    case HttpStreamEvent::Kind::error:
        lua_pushliteral(L, "error");
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, event->text.data(), event->text.size());
        lua_setfield(L, -2, "message");
        break;
    }
    return 1;
}

int l_http_read(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    // A time-out of 0 is treated like an omitted one.
    const auto timeout = nonzero(opt_unsigned(L, 2));
    auto& shared = shared_upvalue<HttpShared>(L);
    return call_host(L, [&] { return recv_http_stream_chunk(*shared.streams, handle, timeout); }, push_event);
}

int l_http_close(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    auto& shared = shared_upvalue<HttpShared>(L);
    return call_host(L, [&] { return close_http_stream(*shared.streams, handle); }, push_nothing);
}

void build_http(lua_State* L, void* data) {
    constexpr int net = 1;
    push_shared(L, static_cast<const std::shared_ptr<HttpShared>*>(data));
    const int shared = lua_gettop(L);
    lua_createtable(L, 0, 5);
    const int http = lua_gettop(L);
    set_closure(L, http, "request", &l_request, shared);
    // The last argument leaves the closure on the stack, and the next line stores it as `open`.
    // Both names therefore call the same function.
    set_closure(L, http, "stream", &l_stream, shared, true);
    lua_setfield(L, http, "open");
    set_closure(L, http, "read", &l_http_read, shared);
    set_closure(L, http, "close", &l_http_close, shared);
    // lua_setfield pops what it stores, so a copy is pushed to keep the table at its index for the
    // loop below.
    lua_pushvalue(L, http);
    lua_setfield(L, net, "http");
    const std::pair<const char*, const char*> aliases[] = {
        {"http_request", "request"}, {"http_open", "stream"}, {"http_read", "read"}, {"http_close", "close"}};
    // Has to come after the functions are set, because each alias copies the finished closure:
    // http_open on the outer table is the same function as `stream` in `http`.
    for (const auto& [alias, name] : aliases) {
        lua_getfield(L, http, name);
        lua_setfield(L, net, alias);
    }
}

}  // namespace

std::expected<std::shared_ptr<HttpStreamTable>, std::string> register_http_api(lua_State* L, int net_index,
                                                                               const ExtensionHostContext& context) {
    auto shared = std::make_shared<HttpShared>(
        HttpShared{std::make_shared<HttpStreamTable>(context.stop, context.lookups), context.stop, context.lookups});
    if (auto built = protected_build(L, net_index, &build_http, &shared); !built) return std::unexpected(built.error());
    // The caller receives only the stream table, the same one that the Lua functions use.
    return shared->streams;
}

}  // namespace velkora::plugin::extension::api
