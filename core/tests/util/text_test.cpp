#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velkora::util {
namespace {

TEST(TextRules, TrimsUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xE2\x80\xA8\xC2\x85 a b\t\xE2\x81\x9F", "a b"},
        {"\xC2\xA0\xE3\x80\x80x\r\n", "x"},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not White_Space
        {" \xC2\xA0 ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},                 // invalid bytes are content
        {"a \xC2", "a \xC2"},               // a cut-off character at the end stays
        {"\xC0\xA0" "a", "\xC0\xA0" "a"},   // an overlong space is not a space
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_whitespace(text), trimmed) << text;
}

TEST(TextRules, ChecksUtf8CountsCharactersAndChangesAsciiCaseOnly) {
    EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF0\x9F\x92\xA1"));
    EXPECT_TRUE(is_valid_utf8(""));
    for (const char* bad : {"\xC3", "\xED\xA0\x80" /* a surrogate */, "\xC0\xAF" /* overlong */,
                            "\xF4\x90\x80\x80" /* past U+10FFFF */, "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(count_characters("a\xC3\xA9\xE3\x80\x80"), 3u);
    EXPECT_EQ(ascii_lower("ÄB"), "Äb");
    EXPECT_EQ(ascii_upper("äb"), "äB");
}

}  // namespace
}  // namespace velkora::util
