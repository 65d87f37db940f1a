/*
 * Checks the 64-bit and 128-bit SipHash hashers against fixed digests, and checks that splitting
 * the input does not change the result. Two helpers build the keys and messages from counting
 * bytes. A hasher is built from two key halves and two round counts, fed through its write calls
 * and read with finish.
 */
#include "util/siphash.hpp"

#include <cstdint>
#include <string>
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
    // Going from the highest byte down puts the first byte lowest, the little-endian order SipHash
    // reads keys in: key_half(0) is 0x0706050403020100 and key_half(8) is 0x0f0e0d0c0b0a0908.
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
    // SipHash works on 8-byte words, so the cuts fall before, on and after a word boundary: 0
    // makes the first piece empty, 8 ends it on a full word, 13 leaves five bytes pending, and 36
    // leaves a single byte for the second piece.
    for (std::size_t cut : {0u, 1u, 3u, 8u, 13u, 36u}) {
        util::SipHasher parts = util::sip13_hasher();
        parts.write(std::span(bytes).first(cut));
        parts.write(std::span(bytes).subspan(cut));
        // finish() is called on the same whole hasher in each round, so it must not alter the
        // state.
        EXPECT_EQ(parts.finish(), whole.finish()) << cut;
    }
    util::SipHasher ints = util::sip13_hasher();
    // Integers count as their little-endian bytes: the first gives 00 to 03, the second 04 to 0b,
    // twelve in all. The second also straddles a word, with four bytes completing the first word
    // and four left over.
    ints.write_u32(0x03020100u);
    ints.write_u64(0x0b0a090807060504ULL);
    util::SipHasher raw = util::sip13_hasher();
    raw.write(counting_bytes(12));
    EXPECT_EQ(ints.finish(), raw.finish());
}

// The 128-bit form. SipHash-2-4-128 against the reference implementation's vectors (key 00..0f,
// message 00..(n-1)); SipHash-1-3-128, for which none are published, against values computed once
// with an independent implementation.
TEST(SipHash128, MatchesTheReferenceVectors) {
    // Lengths 7 and 8 sit on either side of a word boundary: seven bytes are all tail, while eight
    // fill one word and leave the tail empty. 63 is seven words and a seven-byte tail.
    const struct {
        int c, d;
        std::size_t length;
        util::SipHash128 digest;
    } cases[] = {
        {2, 4, 0, {0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL}},
        {2, 4, 1, {0x44af996bd8c187daULL, 0x45fc229b11597634ULL}},
        {2, 4, 7, {0x53c1dbd8beebf1a1ULL, 0x3982f01fa64ab8c0ULL}},
        {2, 4, 8, {0x61f55862baa9623bULL, 0xb49714f364e2830fULL}},
        {2, 4, 15, {0x11a8b03399e99354ULL, 0xd9c3cf970fec087eULL}},
        {2, 4, 63, {0x4a83502f77d15051ULL, 0x7cbd3f979a063e50ULL}},
        {1, 3, 0, {0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL}},
        {1, 3, 15, {0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL}},
    };
    for (const auto& c : cases) {
        util::SipHasher128 h(key_half(0), key_half(8), c.c, c.d);
        h.write(counting_bytes(c.length));
        const auto digest = h.finish();
        EXPECT_EQ(digest.first, c.digest.first) << c.c << "-" << c.d << " over " << c.length << " bytes";
        EXPECT_EQ(digest.second, c.digest.second) << c.c << "-" << c.d << " over " << c.length << " bytes";
    }
    // The asset tables' form: first key half 0, the table's key second.
    const std::string path = "/index.html";
    // The span covers the 11 characters of the path without the terminating zero, which would
    // change the digest.
    const auto digest = util::sip13_128(0, 0x0123456789abcdefULL,
                                        std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    EXPECT_EQ(digest, (util::SipHash128{0x1f0beca239ce646fULL, 0x50d1a7d8ddc964b6ULL}));
}

TEST(SipHash128, PiecesGiveTheDigestOfTheWhole) {
    const auto bytes = counting_bytes(29);
    // The pieces need the same key halves and round counts as the whole, or the digests would
    // differ for that reason alone.
    util::SipHasher128 whole(1, 2, 1, 3);
    whole.write(bytes);
    for (std::size_t cut : {0u, 5u, 8u, 28u}) {
        util::SipHasher128 parts(1, 2, 1, 3);
        parts.write(std::span(bytes).first(cut));
        parts.write(std::span(bytes).subspan(cut));
        EXPECT_EQ(parts.finish(), whole.finish()) << cut;
    }
}
