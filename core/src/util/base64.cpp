/*
 * Decodes base64 text in blocks of four characters, each block giving three bytes, or one or two
 * when it is the padded last one. A table built at compile time turns each character into six
 * bits, which are packed into a 24-bit group and checked before the bytes are appended. The first
 * fault ends the call with a message, and the bytes decoded so far are dropped.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velkora::util {
namespace {

// Lies outside the values 0 to 63, so no real digit can equal it.
constexpr std::uint8_t kNone = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNone);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kTable = decoding_table();

std::string shown_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", byte);
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> base64_decode_strict(std::string_view text) {
    // Empty text passes and gives an empty vector.
    if (text.size() % 4 != 0)
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    std::vector<std::byte> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t block = 0; block < text.size(); block += 4) {
        const bool last = block + 4 == text.size();
        // "=" may fill the last one or two places of the final block only.
        std::size_t padding = 0;
        // A lone "=" in the third place, as in "AA=A", leaves padding at 0 and fails the table
        // lookup below.
        if (last && text[block + 3] == '=') padding = text[block + 2] == '=' ? 2 : 1;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[block + i];
            if (i >= 4 - padding) continue;
            const std::uint8_t value = kTable[static_cast<unsigned char>(c)];
            if (value == kNone) {
                if (c == '=') return std::unexpected(fmt::format("invalid padding at offset {}", block + i));
                return std::unexpected(fmt::format("invalid character {} at offset {}", shown_char(c), block + i));
            }
            // "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000, so one byte, 0x4D; "TR==" sets bit
            // 0x1000 as well and is refused.
            bits |= std::uint32_t{value} << (18 - 6 * i);
        }
        // The bits that the padding leaves over must be zero, or two texts would give one value.
        const std::uint32_t unused = padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u;
        if ((bits & unused) != 0)
            return std::unexpected(fmt::format("non-zero trailing bits at offset {}", block + 3 - padding));
        out.push_back(static_cast<std::byte>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<std::byte>((bits >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<std::byte>(bits & 0xFF));
    }
    return out;
}

}  // namespace velkora::util
