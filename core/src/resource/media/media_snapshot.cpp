/*
 * Decides which events a new media reading calls for, fingerprints album art and scales it down
 * for extensions. The fingerprint lets two snapshots be compared without their pixels.
 * snapshot_with_artwork checks the art, has scale_album_art sample it and puts the result into a
 * copy, leaving the stored snapshot as it was.
 */
#include "resource/media/media_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace velkora::resource::media {

std::vector<std::string_view> media_events_between(const MediaSessionSnapshot* previous,
                                                   const MediaSessionSnapshot* next) {
    if (previous == nullptr && next == nullptr) return {};
    if (previous == nullptr || next == nullptr) return {kMediaChanged, kMediaPlaybackChanged, kMediaTimelineChanged};
    std::vector<std::string_view> events;
    // Compares by reference, without copying the strings. The artwork pixels are left out;
    // artwork_hash stands for them, so it must be set for a change of image alone to be noticed.
    auto described = [](const MediaSessionSnapshot& s) {
        return std::tie(s.title, s.artist, s.album_title, s.album_artist, s.source_app_id, s.has_artwork, s.artwork_hash);
    };
    if (described(*previous) != described(*next)) events.push_back(kMediaChanged);
    if (previous->playback_status != next->playback_status) events.push_back(kMediaPlaybackChanged);
    // Position is part of the timeline. A new title with an unchanged status and a new position
    // gives changed and timeline_changed, but not playback_changed.
    if (previous->timeline != next->timeline) events.push_back(kMediaTimelineChanged);
    return events;
}

namespace {

// Writes the lowest byte first whatever the machine's byte order: 300 in 4 bytes becomes 44, 1, 0,
// 0.
void append_le(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

std::uint64_t album_art_hash(const AlbumArt& art) {
    std::vector<unsigned char> header;
    append_le(header, art.width, 4);
    append_le(header, art.height, 4);
    append_le(header, art.bgra.size(), 8);

    std::array<unsigned char, 16> key{};
    std::array<unsigned char, 8> digest{};
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    // Requests an 8-byte result, which fits the 64-bit return value; OpenSSL's SipHash otherwise
    // produces 16 bytes. The parameter array points at these locals, so they must outlive the
    // EVP_MAC_init call.
    std::size_t size = digest.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    std::size_t written = 0;
    // The chain stops at the first failure, including a missing algorithm or context, and the
    // function then returns 0. Both free calls below accept null, so they need no condition.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, header.data(), header.size()) == 1 &&
                    EVP_MAC_update(ctx, art.bgra.data(), art.bgra.size()) == 1 &&
                    EVP_MAC_final(ctx, digest.data(), &written, digest.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::uint64_t hash = 0;
    if (ok)
        for (std::size_t i = 0; i < written; ++i) hash |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
    return hash;
}

namespace {

// round() of a non-negative float, as an unsigned integer of at least 1.
std::uint32_t scaled_side(float value) {
    const float rounded = std::round(value);
    // Written as a negation so that NaN also ends up as 1.
    if (!(rounded > 0.0f)) return 1;
    // The float constant is really 4294967296, the nearest value a float can hold. Converting such
    // a value to 32 bits would be undefined, hence the early return.
    if (rounded >= 4294967295.0f) return 4294967295u;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(rounded), 1);
}

// The source position of output cell `i` of `count`, mapped onto 0..source-1.
std::uint64_t source_index(std::uint32_t i, std::uint32_t count, std::uint32_t source) {
    // Samples at the cell's centre; a single cell takes the middle of the source. With 2 cells
    // over 4 source pixels, the centres 0.25 and 0.75 times 3 give 0.75 and 2.25, so pixels 1 and
    // 2 are used. source must not be 0, or source - 1 would wrap.
    const float f = count > 1 ? (static_cast<float>(i) + 0.5f) / static_cast<float>(count) : 0.5f;
    return static_cast<std::uint64_t>(std::round(std::min(f, 1.0f) * static_cast<float>(source - 1)));
}

}  // namespace

MediaArtwork scale_album_art(const AlbumArt& art, bool has_max_size, std::uint32_t max_size) {
    MediaArtwork out;
    // Returning here also protects the division by the longer side and the source - 1 in
    // source_index.
    if (art.width == 0 || art.height == 0) return out;
    const float bound = has_max_size ? static_cast<float>(std::max<std::uint32_t>(max_size, 1)) : 192.0f;
    // Art of 600 by 300 with the default bound gets scale 0.32 and becomes 192 by 96. For 1000 by
    // 2 the scale is 0.192; the short side of 0.384 rounds to 0 and is raised to 1.
    const float scale = std::min(bound / static_cast<float>(std::max(art.width, art.height)), 1.0f);
    out.width = scaled_side(scale * static_cast<float>(art.width));
    out.height = scaled_side(scale * static_cast<float>(art.height));
    out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
    const std::uint64_t bytes = art.bgra.size();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint64_t sy = source_index(y, out.height, art.height);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint64_t i = sy * art.width + source_index(x, out.width, art.width);
            std::uint32_t value = 0;
            // A buffer shorter than width times height yields 0 for the pixels it lacks. The test
            // stops at the third byte because alpha is not read.
            if (4 * i + 2 < bytes)
                value = art.bgra[4 * i] | static_cast<std::uint32_t>(art.bgra[4 * i + 1]) << 8 |
                        static_cast<std::uint32_t>(art.bgra[4 * i + 2]) << 16;
            out.pixels.push_back(value);
        }
    }
    return out;
}

MediaSessionSnapshot snapshot_with_artwork(const MediaSessionSnapshot& snapshot, const AlbumArt* art,
                                           bool has_max_size, std::uint32_t max_size) {
    MediaSessionSnapshot copy = snapshot;
    // Artwork already in the snapshot is cleared first, so the result depends on art alone.
    // artwork_hash keeps its copied value.
    copy.artwork.reset();
    copy.has_artwork = false;
    if (art == nullptr || art->width == 0 || art->height == 0 || art->bgra.empty()) return copy;
    copy.artwork = scale_album_art(*art, has_max_size, max_size);
    copy.has_artwork = true;
    return copy;
}

}  // namespace velkora::resource::media
