#pragma once
// JSON-RPC 2.0 request handling: one text frame in, exactly one reply text out.
//
// Replies are compact JSON with the keys of every object in ascending byte order:
//   success  {"id":<id>,"jsonrpc":"2.0","result":<value>}
//   error    {"error":{"code":<code>,"message":<text>},"id":<id>,"jsonrpc":"2.0"}
// Codes: -32700 "Parse error" (id null), -32600 "Invalid Request: missing method", -1 for every
// method failure (an unknown method and every parameter error included). A request without `id`
// is answered with a null id. Texts that are not valid UTF-8 are written as U+FFFD, so a reply
// always keeps its id.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::server {

struct ServerContext;

// The reply when a reply cannot be written at all; its keys keep this fixed order.
inline constexpr std::string_view kSerializeErrorReply =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"serialize error"},"id":null})";

inline constexpr std::int32_t kParseErrorCode = -32700;
inline constexpr std::int32_t kInvalidRequestCode = -32600;
inline constexpr std::int32_t kMethodErrorCode = -1;

std::string build_error_response(const nlohmann::json& id, std::int32_t code, std::string_view message);
std::string build_success_response(const nlohmann::json& id, const nlohmann::json& result);

// Parses, routes and answers one request; reports feature use after a success. The WebSocket
// server calls it on the pool for blocking work, one request of a connection after another.
std::string handle_ws_request(ServerContext& context, std::string_view text);

}  // namespace velkora::server
