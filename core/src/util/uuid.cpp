#include "util/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace velkora::util {
namespace {

using Bytes = std::array<unsigned char, 16>;

Bytes random_bytes() {
    Bytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system's generator is the fallback when OpenSSL's cannot be seeded.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    return bytes;
}

std::string format(Bytes bytes, unsigned version) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string uuid_v4() { return format(random_bytes(), 4); }

std::string uuid_v7(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto stamp = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    Bytes bytes = random_bytes();
    for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(stamp >> (40 - 8 * i));
    return format(bytes, 7);
}

}  // namespace velkora::util
