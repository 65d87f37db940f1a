/*
 * Runs tables of JSON values through the two readers of plugin match numbers and compares each
 * result with the expected number or nullopt. Both readers take JSON integers and strings, and
 * refuse floats, booleans and containers, even a whole float such as 6790.0. They differ in range
 * and in how freely a string may be hexadecimal.
 */
#include "plugin/core/match_numbers.hpp"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace velkora::plugin::core {
namespace {

using nlohmann::json;

// A string without a prefix may still be hex: "1a86" has a hex letter and gives 0x1A86 = 6790,
// while "+10" stays decimal 10. The plus sign may also follow the prefix.
TEST(MatchNumbers, VendorAndProductIds) {
    const std::pair<std::optional<json>, std::optional<std::uint16_t>> cases[] = {
        {json(6790), 6790},       {json("6790"), 6790},     {json("0x1A86"), 6790},  {json("0X1a86"), 6790},
        {json("1a86"), 6790},     {json("+10"), 10},        {json(" 0x+1A86 "), 6790}, {json("65535"), 65535},
        {json("0x"), std::nullopt}, {json(65536), std::nullopt}, {json(-1), std::nullopt}, {json("12g"), std::nullopt},
        {json(true), std::nullopt}, {json(6790.0), std::nullopt}, {json("-5"), std::nullopt}, {json("0x10000"), std::nullopt},
        {json(""), std::nullopt}, {json("+"), std::nullopt},   {json(nullptr), std::nullopt}, {json::array({1}), std::nullopt},
        {std::nullopt, std::nullopt}, {json("99999999999999999999999"), std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(match_number_u16(value), expected) << (value ? value->dump() : "absent");
}

// Here hex needs its 0x prefix, so "ff" is refused. The signed 32-bit bounds are inclusive.
TEST(MatchNumbers, InterfaceNumbers) {
    const std::pair<std::optional<json>, std::optional<std::int32_t>> cases[] = {
        {json("-1"), -1},          {json("0x10"), 16},           {json("ff"), std::nullopt},
        {json(2147483648ULL), std::nullopt}, {json(3.0), std::nullopt}, {json(2), 2},
        {json(-2147483648LL), -2147483648}, {json("-2147483648"), -2147483648}, {json("2147483648"), std::nullopt},
        {json("0x7fffffff"), 2147483647}, {json("0x80000000"), std::nullopt}, {json(" +7 "), 7},
        {json("-"), std::nullopt}, {json("+"), std::nullopt}, {json("0x-1"), std::nullopt}, {json(false), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(match_interface_number(value), expected) << (value ? value->dump() : "absent");
}

}  // namespace
}  // namespace velkora::plugin::core
