#pragma once
// SipHash with a chosen number of compression and finalisation rounds, fed incrementally.
// SipHash-1-3 (one compression round per block, three finalisation rounds) is the fast variant
// used to recognise repeated data; SipHash-2-4 is the original. `SipHasher128` is the variant
// with a 128-bit output (the lookup hash of the shells' asset tables).

#include <cstddef>
#include <cstdint>
#include <span>

namespace velkora::util {

class SipHasher {
public:
    SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds);

    void write(std::span<const std::uint8_t> bytes);
    void write_u32(std::uint32_t value);  // little-endian
    void write_u64(std::uint64_t value);  // little-endian
    // The digest of everything written so far; the hasher is left unchanged.
    std::uint64_t finish() const;

protected:
    struct Wide {};
    // The 128-bit form: its state starts with v1 ^ 0xee.
    SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds, Wide);
    // Both halves of the 128-bit form's output.
    void finish_wide(std::uint64_t& first, std::uint64_t& second) const;

private:
    void compress(std::uint64_t block);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // bytes not yet forming a block, little-endian
    std::size_t tail_length_ = 0;
    std::uint64_t total_ = 0;
    int c_rounds_;
    int d_rounds_;
};

// The two 64-bit halves of a 128-bit SipHash output: the output's bytes are `first` then
// `second`, each little-endian.
struct SipHash128 {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

class SipHasher128 : private SipHasher {
public:
    SipHasher128(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds)
        : SipHasher(key0, key1, compression_rounds, finalization_rounds, Wide{}) {}

    using SipHasher::write;
    using SipHasher::write_u32;
    using SipHasher::write_u64;
    // The digest of everything written so far; the hasher is left unchanged.
    SipHash128 finish() const {
        SipHash128 out;
        finish_wide(out.first, out.second);
        return out;
    }
};

// SipHash-1-3 with both keys 0.
inline SipHasher sip13_hasher() { return SipHasher(0, 0, 1, 3); }

// SipHash-1-3 with 128-bit output over `bytes`.
inline SipHash128 sip13_128(std::uint64_t key0, std::uint64_t key1, std::span<const std::uint8_t> bytes) {
    SipHasher128 h(key0, key1, 1, 3);
    h.write(bytes);
    return h.finish();
}

}  // namespace velkora::util
