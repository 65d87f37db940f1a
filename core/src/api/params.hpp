#pragma once
// Readers of UI API method parameters. A parameter is a member of the request's `params`
// looked up by key; when `params` is not an object every parameter counts as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::api {

// The member, or null when `params` is not an object or lacks it.
const nlohmann::json* find_param(const nlohmann::json& params, std::string_view key);

// A copy of the member's text; "Missing param: <key>" when it is absent or not a text.
std::expected<std::string, std::string> require_string_param(const nlohmann::json& params, std::string_view key);

// The member's text, only when it is a JSON text.
std::optional<std::string> optional_string_param(const nlohmann::json& params, std::string_view key);

// The member when it is JSON true or false, else `fallback`.
bool flag_param(const nlohmann::json& params, std::string_view key, bool fallback = false);

// The member when it is a JSON integer from 0 to 2^64 - 1 (5.0, -1 and "5" are not).
std::optional<std::uint64_t> unsigned_param(const nlohmann::json& params, std::string_view key);

// The scope a request addresses: `port` (required), then `outputId` and `segmentId` (optional
// texts; anything else counts as not given). The ids are handed on as given: building the scope
// from them, and refusing a segment without an output, is the lighting engine's.
struct ScopeParams {
    std::string port;
    std::optional<std::string> output_id;
    std::optional<std::string> segment_id;
};
std::expected<ScopeParams, std::string> read_scope_params(const nlohmann::json& params);

// A text that may be cleared: the member's text, none when it is absent or null, and `error`
// for any other JSON type.
std::expected<std::optional<std::string>, std::string> nullable_string_param(const nlohmann::json& params,
                                                                             std::string_view key,
                                                                             std::string_view error);

// The `brightness` of a request (an unsigned integer) held in 0..100, the range the interfaces
// send and the global brightness steps keep: a larger value is full brightness rather than its
// low 8 bits (256 would be black).
std::optional<std::uint8_t> brightness_param(const nlohmann::json& params);

}  // namespace velkora::api
