/*
 * Reads single request parameters out of a JSON object, with one lookup that the typed readers
 * share. Each reader checks the JSON type before taking a typed pointer, so no text or number is
 * converted into another type. Readers differ in how they report a bad value: an error text, an
 * empty optional or the caller's fallback.
 */
#include "api/params.hpp"

#include <algorithm>

namespace velkora::api {

// The pointer refers into `params`, so it must not outlive that value. A member holding JSON null
// is still found, which lets callers tell null from absent.
const nlohmann::json* find_param(const nlohmann::json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    const auto& object = *params.get_ptr<const nlohmann::json::object_t*>();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

std::expected<std::string, std::string> require_string_param(const nlohmann::json& params, std::string_view key) {
    const auto* value = find_param(params, key);
    if (value == nullptr || !value->is_string()) return std::unexpected("Missing param: " + std::string(key));
    return *value->get_ptr<const std::string*>();
}

std::optional<std::string> optional_string_param(const nlohmann::json& params, std::string_view key) {
    const auto* value = find_param(params, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return *value->get_ptr<const std::string*>();
}

bool flag_param(const nlohmann::json& params, std::string_view key, bool fallback) {
    const auto* value = find_param(params, key);
    if (value == nullptr || !value->is_boolean()) return fallback;
    return *value->get_ptr<const bool*>();
}

// The unsigned test comes first because is_number_integer() also holds for unsigned numbers; read
// as signed, 2^63 would turn negative and be refused. The signed branch accepts non-negative
// values stored as signed, such as 5 assigned from an int.
std::optional<std::uint64_t> unsigned_param(const nlohmann::json& params, std::string_view key) {
    const auto* value = find_param(params, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return *value->get_ptr<const std::uint64_t*>();
    if (value->is_number_integer()) {
        const auto i = *value->get_ptr<const std::int64_t*>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::expected<ScopeParams, std::string> read_scope_params(const nlohmann::json& params) {
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(port.error());
    return ScopeParams{std::move(*port), optional_string_param(params, "outputId"),
                       optional_string_param(params, "segmentId")};
}

// Absent and null both succeed with an empty optional, so a caller that must tell them apart needs
// find_param.
std::expected<std::optional<std::string>, std::string> nullable_string_param(const nlohmann::json& params,
                                                                             std::string_view key,
                                                                             std::string_view error) {
    const auto* value = find_param(params, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) return std::unexpected(std::string(error));
    return *value->get_ptr<const std::string*>();
}

std::optional<std::uint8_t> brightness_param(const nlohmann::json& params) {
    const auto value = unsigned_param(params, "brightness");
    if (!value) return std::nullopt;
    // The limit is applied at 64 bits, before narrowing: 300 becomes 100, not 44.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(*value, 100));
}

}  // namespace velkora::api
