#pragma once
// SipHash with a chosen number of compression and finalisation rounds, fed incrementally.
// SipHash-1-3 (one compression round per block, three finalisation rounds) is the fast variant
// used to recognise repeated data; SipHash-2-4 is the original.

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

private:
    void compress(std::uint64_t block);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // bytes not yet forming a block, little-endian
    std::size_t tail_length_ = 0;
    std::uint64_t total_ = 0;
    int c_rounds_;
    int d_rounds_;
};

// SipHash-1-3 with both keys 0.
inline SipHasher sip13_hasher() { return SipHasher(0, 0, 1, 3); }

}  // namespace velkora::util
