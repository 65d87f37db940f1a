/*
 * Computes SipHash over bytes that arrive in pieces of any size. `write` gathers them into 8-byte
 * little-endian blocks and `compress` mixes each block into the four state words, while leftover
 * bytes wait in `tail_`. Both finish methods work on a copy of that state, so more bytes can be
 * written after a digest is taken.
 */
#include "util/siphash.hpp"

#include <bit>

namespace velkora::util {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
};

// The order of the steps is part of the algorithm: each one reads what the previous ones wrote, so
// swapping lines changes the digests.
inline void sip_round(State& s) {
    s.v0 += s.v1;
    s.v1 = std::rotl(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = std::rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = std::rotl(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = std::rotl(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = std::rotl(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = std::rotl(s.v2, 32);
}

// Built byte by byte from the highest index down, which gives the same value on hosts of either
// byte order.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The state after the last block: the bytes left over and the low byte of the total length.
State last_block(State s, std::uint64_t tail, std::uint64_t total, int c_rounds) {
    // At most seven bytes are left over, so the top byte is free for the length: after 10 bytes it
    // holds 0x0A above two tail bytes. Only the low 8 bits count, so 256 bytes give 0.
    const std::uint64_t last = tail | ((total & 0xff) << 56);
    s.v3 ^= last;
    for (int i = 0; i < c_rounds; ++i) sip_round(s);
    s.v0 ^= last;
    return s;
}

}  // namespace

SipHasher::SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

SipHasher::SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds, Wide)
    : SipHasher(key0, key1, compression_rounds, finalization_rounds) {
    v1_ ^= 0xee;
}

void SipHasher::compress(std::uint64_t block) {
    State s{v0_, v1_, v2_, v3_};
    s.v3 ^= block;
    for (int i = 0; i < c_rounds_; ++i) sip_round(s);
    s.v0 ^= block;
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

// The digest depends on the bytes alone and not on how the calls divide them.
void SipHasher::write(std::span<const std::uint8_t> bytes) {
    total_ += bytes.size();
    std::size_t i = 0;
    // Complete a pending partial block first.
    while (tail_length_ != 0 && i < bytes.size()) {
        tail_ |= std::uint64_t{bytes[i++]} << (8 * tail_length_);
        if (++tail_length_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_length_ = 0;
        }
    }
    // If bytes remain here, the tail is empty, so whole blocks can be read straight from the
    // input.
    for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
    for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * tail_length_++);
}

void SipHasher::write_u32(std::uint32_t value) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(b);
}

void SipHasher::write_u64(std::uint64_t value) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(b);
}

std::uint64_t SipHasher::finish() const {
    State s = last_block({v0_, v1_, v2_, v3_}, tail_, total_, c_rounds_);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds_; ++i) sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void SipHasher::finish_wide(std::uint64_t& first, std::uint64_t& second) const {
    State s = last_block({v0_, v1_, v2_, v3_}, tail_, total_, c_rounds_);
    // A different constant from the 0xff in `finish`.
    s.v2 ^= 0xee;
    for (int i = 0; i < d_rounds_; ++i) sip_round(s);
    first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    // The second half continues from the state that produced the first, so the two must be
    // computed in this order.
    s.v1 ^= 0xdd;
    for (int i = 0; i < d_rounds_; ++i) sip_round(s);
    second = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace velkora::util
