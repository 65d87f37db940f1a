#include "api/strict_json.hpp"

#include <set>
#include <vector>

namespace velkora::shell {

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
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
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& error) {
        std::string message = error.what();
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
