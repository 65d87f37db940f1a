#include "util/siphash.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace util = velkora::util;

namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

std::uint64_t key_half(int first) {
    std::uint64_t k = 0;
    for (int i = 7; i >= 0; --i) k = (k << 8) | static_cast<std::uint64_t>(first + i);
    return k;
}

}  // namespace

// The published vectors: key 00..0f, message 00..(n-1).
TEST(SipHash, MatchesThePublishedVectors) {
    const struct {
        int c, d;
        std::size_t length;
        std::uint64_t digest;
    } cases[] = {
        {2, 4, 0, 0x726fdb47dd0e0e31ULL},
        {2, 4, 15, 0xa129ca6149be45e5ULL},
        {1, 3, 0, 0xabac0158050fc4dcULL},
    };
    for (const auto& c : cases) {
        util::SipHasher h(key_half(0), key_half(8), c.c, c.d);
        h.write(counting_bytes(c.length));
        EXPECT_EQ(h.finish(), c.digest) << c.c << "-" << c.d << " over " << c.length << " bytes";
    }
}

TEST(SipHash, PiecesGiveTheDigestOfTheWhole) {
    const auto bytes = counting_bytes(37);
    util::SipHasher whole = util::sip13_hasher();
    whole.write(bytes);
    for (std::size_t cut : {0u, 1u, 3u, 8u, 13u, 36u}) {
        util::SipHasher parts = util::sip13_hasher();
        parts.write(std::span(bytes).first(cut));
        parts.write(std::span(bytes).subspan(cut));
        EXPECT_EQ(parts.finish(), whole.finish()) << cut;
    }
    util::SipHasher ints = util::sip13_hasher();
    ints.write_u32(0x03020100u);
    ints.write_u64(0x0b0a090807060504ULL);
    util::SipHasher raw = util::sip13_hasher();
    raw.write(counting_bytes(12));
    EXPECT_EQ(ints.finish(), raw.finish());
}
