/*
 * Round-trips byte strings through the logging encoder and the strict decoder, then feeds the
 * decoder malformed text and compares each error message word for word. Both tests assert success
 * or failure before they touch the decoded value or the error.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "logging/log_line.hpp"

namespace velkora::util {
namespace {

std::string text_of(const std::vector<std::byte>& bytes) {
    // The size is passed explicitly because the data holds zero bytes, the first one included.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Base64, DecodesEveryCanonicalEncoding) {
    std::string bytes;
    for (int n = 0; n < 260; ++n) {
        const std::string encoded = logging::base64_encode(bytes);
        const auto decoded = base64_decode_strict(encoded);
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), bytes) << encoded;
        // Growing the input after the check covers lengths 0 to 259, so every padding form recurs.
        // As 37 is odd, the first 256 bytes appended are all different: 0, 37, 74 and so on, with
        // 7 * 37 = 259 wrapping to 3.
        bytes.push_back(static_cast<char>(n * 37 % 256));
    }
}

TEST(Base64, RefusesEverythingElse) {
    // The length is judged first: the newline in the third case is reported as length 5, not as a
    // bad character. In QR== the R is 17, binary 010001, and its low four bits lie beyond the one
    // decoded byte, so they have to be zero.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"QQ", "invalid length 2 (not a multiple of 4)"},
        {"QUJDRA", "invalid length 6 (not a multiple of 4)"},
        {"QUJD\n", "invalid length 5 (not a multiple of 4)"},
        {"QR==", "non-zero trailing bits at offset 1"},
        {"QUJ=", "non-zero trailing bits at offset 2"},
        {"Q===", "invalid padding at offset 1"},
        {"====", "invalid padding at offset 0"},
        {"Q=Q=", "invalid padding at offset 1"},
        {"QQ==QUJD", "invalid padding at offset 2"},  // padding only at the very end
        {"QU I", "invalid character 0x20 at offset 2"},
        {"QUJ\t", "invalid character 0x09 at offset 3"},
        {"QU-_", "invalid character '-' at offset 2"},  // the URL-safe alphabet is not taken
        {"QUJ\xC3", "invalid character 0xc3 at offset 3"},
    };
    for (const auto& [text, message] : cases) {
        const auto decoded = base64_decode_strict(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), message) << text;
    }
}

}  // namespace
}  // namespace velkora::util
