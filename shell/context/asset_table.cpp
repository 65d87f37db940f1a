/*
 * Serves the web interface from a table of Brotli-compressed files built into the program.
 * serve_asset turns a request path into a key and tries a short list of candidates; each goes
 * through AssetTable::get, which finds the entry with a perfect hash and decompresses it. Nothing
 * is cached, so each hit is decompressed anew. Not found and failed to decompress stay separate
 * results all the way up: the first moves on to the next candidate, the second ends the request.
 */
#include "shell/context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/siphash.hpp"

namespace velkora::shell {

namespace {

constexpr std::size_t io_buffer_size = 4096;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Feeds the stored stream through fixed buffers until the decoder reports its end. The stream must
// end exactly where the stored bytes do: both a cut-off stream and surplus bytes are errors, and
// the output gathered so far is then discarded.
std::expected<std::string, std::string> decompress(const AssetEntry& entry) {
    const auto fail = [&](std::string_view cause) {
        return std::unexpected("Failed to decompress asset " + std::string(entry.path) + ": " + std::string(cause));
    };
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return fail("out of memory");

    std::string out;
    // Only a first guess, as the unpacked size is not known here; the string grows as needed.
    out.reserve(entry.stored.size());
    std::array<std::uint8_t, io_buffer_size> input_buffer;
    std::array<std::uint8_t, io_buffer_size> output_buffer;
    std::size_t consumed = 0;  // bytes of the stored stream moved into the input buffer
    std::size_t available_in = 0;
    const std::uint8_t* next_in = input_buffer.data();
    for (;;) {
        // Refills only when the decoder has used up the buffer, because it may stop with input
        // left over when its output is full, and overwriting that would lose bytes.
        if (available_in == 0 && consumed < entry.stored.size()) {
            available_in = std::min(io_buffer_size, entry.stored.size() - consumed);
            std::copy_n(entry.stored.begin() + static_cast<std::ptrdiff_t>(consumed), available_in, input_buffer.begin());
            consumed += available_in;
            next_in = input_buffer.data();
        }
        std::size_t available_out = output_buffer.size();
        std::uint8_t* next_out = output_buffer.data();
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(output_buffer.data()), output_buffer.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Surplus bytes can sit in the input buffer or still be waiting in the entry,
                // hence the two checks.
                if (available_in != 0 || consumed != entry.stored.size()) return fail("data after the end of the stream");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The output buffer was emptied above, so the next round simply continues.
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // With the entry used up there is nothing left to feed, and looping on would never
                // end.
                if (consumed == entry.stored.size()) return fail("the stream ends early");
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes become their byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// `bytes` as UTF-8, each invalid sequence (its longest valid-looking start) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const auto continuation = [&](std::size_t k) { return k < bytes.size() && (byte(k) & 0xC0) == 0x80; };
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        // The second byte's range is narrowed for some lead bytes: E0 and F0 would otherwise allow
        // overlong forms, ED surrogates, and F4 values above U+10FFFF.
        unsigned char second_min = 0x80, second_max = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_min = 0xA0;
            if (lead == 0xED) second_max = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_min = 0x90;
            if (lead == 0xF4) second_max = 0x8F;
        }
        // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, C0, C1,
        // or F5 and above.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        if (length > 1) {
            if (i + 1 < bytes.size() && byte(i + 1) >= second_min && byte(i + 1) <= second_max) {
                valid = 2;
                while (valid < length && continuation(i + valid)) ++valid;
            }
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        // Skips only the bytes that fitted, so the byte that broke the sequence is read again as a
        // new start: E2 82 41 gives one U+FFFD and then "A".
        i += valid;
    }
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"},      {"js", "text/javascript"},   {"css", "text/css"},
        {"svg", "image/svg+xml"},   {"png", "image/png"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},     {"json", "application/json"}, {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},    {"webp", "image/webp"},      {"txt", "text/plain"},
    };
    // The extension is looked for in the last path segment only, so the dot in "/v1.2/readme" does
    // not count and the type is the generic one.
    const auto slash = key.rfind('/');
    const auto name = key.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot + 1));
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        for (const auto& [ext, type] : types)
            if (ext == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace

// Hashes the path once and splits the result: the upper half of the first word picks a
// displacement pair, and the lower halves of both words are combined with it. With 2 pairs and 5
// entries, g = 7 picks pair 1; if that is (3, 4), f1 = 10 and f2 = 20 give 4 + 30 + 20 = 54, so
// slot 4. The formula and key must match those the table was built with, or lookups miss.
std::optional<std::size_t> PerfectHashMap::slot(std::string_view path) const {
    if (displacements.empty() || entries.empty()) return std::nullopt;
    const auto h = util::sip13_128(0, hash_key, bytes_of(path));
    const auto g = static_cast<std::uint32_t>(h.first >> 32);
    const auto f1 = static_cast<std::uint32_t>(h.first);
    const auto f2 = static_cast<std::uint32_t>(h.second);
    const auto [d1, d2] = displacements[g % displacements.size()];
    const auto candidate = static_cast<std::uint32_t>(d2 + f1 * d1 + f2);  // wraps at 2^32
    return candidate % entries.size();
}

const AssetEntry* PerfectHashMap::find(std::string_view path) const {
    const auto position = slot(path);
    if (!position) return nullptr;
    const AssetEntry& entry = entries[*position];
    // A path that is not in the table still lands on some slot, so the stored path has to be
    // compared.
    return entry.path == path ? &entry : nullptr;
}

AssetTable::AssetTable(PerfectHashMap assets, std::span<const ScriptDigest> script_digests)
    : assets_(assets), digests_(script_digests) {}

// Has three outcomes: an error when decompression fails, an empty optional when the path is
// unknown, and the content otherwise. An empty file is present content, not a missing one.
std::expected<std::optional<std::string>, std::string> AssetTable::get(std::string_view path) const {
    const AssetEntry* entry = assets_.find(path);
    if (!entry) return std::optional<std::string>{};
    auto content = decompress(*entry);
    if (!content) return std::unexpected(content.error());
    return std::optional<std::string>(std::move(*content));
}

std::span<const AssetEntry> AssetTable::entries() const { return assets_.entries; }

const PerfectHashMap& AssetTable::asset_map() const { return assets_; }

std::vector<ScriptDigest> AssetTable::script_digests(std::string_view) const {
    // The pages carry no inline scripts, so no page adds digests of its own.
    return {digests_.begin(), digests_.end()};
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view path = request_path;
    // Drops a single trailing slash, and does so before decoding, so an escaped "%2F" at the end
    // stays. "/" becomes empty here and ends up as index.html.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = utf8_lossy(percent_decode(path));
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);
    std::string key = "/" + decoded;
    // Runs after decoding, so an escaped backslash is turned into a slash as well.
    std::replace(key.begin(), key.end(), '\\', '/');

    std::vector<std::string> fallbacks;
    // For "/settings" the order is "/settings", "/settings.html", "/settings/index.html",
    // "/index.html"; an unknown path therefore gets the start page.
    for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        // Records each candidate tried beyond the key itself, including the one finally served: if
        // "/settings.html" is the hit, the list holds just that name.
        if (candidate != key) fallbacks.push_back(candidate);
        auto content = table.get(candidate);
        if (!content) return std::unexpected(content.error());
        if (!*content) continue;
        // Taken from the candidate that was found, not from the request, so "/settings" served by
        // "/settings.html" is text/html. It must come before the candidate is moved out below.
        const std::string_view type = mime_type_for(candidate);
        return ServedAsset{std::move(candidate), std::string(type), std::move(**content), std::move(fallbacks)};
    }
    // Reached only when the table lacks "/index.html" too, since that is the last candidate for
    // each request.
    return std::unexpected("Failed to serve " + std::string(request_path) + ": asset not found");
}

}  // namespace velkora::shell
