/*
 * Pins the exact text a LocalizedText becomes as JSON: compact turns the record into a json::Value
 * and then into a string, which is compared whole, first for single records and then for a vector
 * of them.
 */
#include "api/localized_text.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace velkora::api {
namespace {

std::string compact(const LocalizedText& text) { return json::write_compact(localized_text_to_value(text)); }

TEST(LocalizedTextWriter, WritesRawAloneOrWithSortedTranslations) {
    // The translations name zh-CN before de, yet de is written first. A slash and the byte 0x7f
    // stay unescaped, while quote and newline are escaped.
    const std::pair<LocalizedText, std::string_view> cases[] = {
        {{"Rainbow", {}}, R"({"raw":"Rainbow"})"},
        {{"", {}}, R"({"raw":""})"},
        {{"effect.name", {{"zh-CN", "彩虹"}, {"de", "Regenbogen"}}},
         R"({"byLocale":{"de":"Regenbogen","zh-CN":"彩虹"},"raw":"effect.name"})"},
        {{"q\"\n", {{"en", "/\x7f"}}}, "{\"byLocale\":{\"en\":\"/\x7f\"},\"raw\":\"q\\\"\\n\"}"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(compact(text), expected) << text.raw;
}

TEST(LocalizedTextWriter, NestsInsideOtherRecordsThroughTheSameForm) {
    const std::vector<LocalizedText> texts{{"a", {}}, {"b", {{"fr", "bé"}}}};
    EXPECT_EQ(json::write_compact(json::to_value(texts)), R"([{"raw":"a"},{"byLocale":{"fr":"bé"},"raw":"b"}])");
}

}  // namespace
}  // namespace velkora::api
