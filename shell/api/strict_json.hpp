#pragma once
// JSON text read the strict way the shell's files and peers are read: one value, white space
// around it allowed (a leading UTF-8 byte-order mark too), and no key twice in one object.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::shell {

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// "a string", "an integer", ... for error texts.
std::string json_type_name(const nlohmann::json& value);

}  // namespace velkora::shell
