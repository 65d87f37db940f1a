/*
 * Runs nlohmann's parser with a callback that records object keys as they are read, since the
 * parser by itself accepts a repeated key. The callback only notes a repeat and lets the parse go
 * on, so a syntax error anywhere in the text is reported ahead of a duplicate. The results are
 * judged once the parser has returned: first a NUL byte, then the noted duplicate. Parser
 * exceptions become error texts here.
 */
#include "api/strict_json.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace velkora::shell {

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
    // One set of keys per object still open, innermost last, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using event_t = nlohmann::json::parse_event_t;
        if (event == event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == event_t::key && !open_objects.empty() && value.is_string()) {
            if (!open_objects.back().insert(value.get<std::string>()).second && !duplicate)
                duplicate = value.get<std::string>();
        }
        return true;
    };
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch);
        // The parser takes a NUL byte outside a string for the end of the input, so a value that
        // parses can only be followed by one: that is text after the value like any other.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            const auto line_start = text.rfind('\n', nul);
            const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
            const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
            return std::unexpected("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                                   ": syntax error while parsing value - unexpected NUL byte; expected end of input");
        }
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& error) {
        std::string message = error.what();
        // Cuts the library's bracketed exception tag and keeps the readable rest.
        if (const auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos)
            message.erase(0, end + 2);
        return std::unexpected(std::move(message));
    }
}

std::string json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    default: return "a value";
    }
}

}  // namespace velkora::shell
