#pragma once
// Readers of UI API method parameters. A parameter is a member of the request's `params`
// looked up by key; when `params` is not an object every parameter counts as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::server {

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

}  // namespace velkora::server
