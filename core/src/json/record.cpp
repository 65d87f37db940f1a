/*
 * Builds the insertion-ordered copies of JSON values that the pretty writer needs, and the
 * expected-length text used when a record is read from an array.
 */
#include "json/record.hpp"

namespace velkora::json::detail {

// Recurses once per nesting level. A Value iterates its keys sorted, so the copy holds them in
// that order.
OrderedValue to_ordered(const Value& v) {
    switch (v.type()) {
        case Value::value_t::array: {
            OrderedValue arr = OrderedValue::array();
            for (const auto& e : v) arr.push_back(to_ordered(e));
            return arr;
        }
        case Value::value_t::object: {
            OrderedValue obj = OrderedValue::object();
            for (auto it = v.begin(); it != v.end(); ++it) obj[it.key()] = to_ordered(it.value());
            return obj;
        }
        case Value::value_t::boolean: return OrderedValue(v.get<bool>());
        case Value::value_t::number_unsigned: return OrderedValue(v.get<std::uint64_t>());
        case Value::value_t::number_integer: return OrderedValue(v.get<std::int64_t>());
        case Value::value_t::number_float: return OrderedValue(v.get<double>());
        case Value::value_t::string: return OrderedValue(v.get_ref<const std::string&>());
        // Null lands here, as does binary data, which becomes null.
        default: return OrderedValue(nullptr);
    }
}

// Size 1 gives "struct X with 1 element".
std::string struct_expected(std::string_view name, std::size_t size) {
    return "struct " + std::string(name) + " with " + std::to_string(size) + (size == 1 ? " element" : " elements");
}

}  // namespace velkora::json::detail
