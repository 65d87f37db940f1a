// asset_table_gen: turns the build output of a web interface into the asset table that a shell
// embeds (see shell/context/asset_table.hpp).
//
//   asset_table_gen <dist folder> <table .cpp> <blob> <symbol prefix> [--quality 0-11]
//
// Every regular file under the folder becomes one entry, keyed by "/" and its path there, stored
// as one Brotli stream. The streams go one after another into the blob, which the generated .cpp
// pulls in with `.incbin`; the .cpp holds the entries (in the positions of the perfect-hash
// lookup), the displacements, the hash key and the SHA-256 digests of the scripts, and defines
// `velkora::shell::embedded_asset_table()`. Both outputs are written atomically, and only when
// their content changes, so an unchanged web build rebuilds nothing.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "util/siphash.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view usage =
    "Usage: asset_table_gen <dist folder> <table .cpp> <blob> <symbol prefix> [--quality 0-11]";

struct Options {
    fs::path dist;
    fs::path table_cpp;
    fs::path blob;
    std::string prefix;
    int quality = BROTLI_MAX_QUALITY;
};

struct Asset {
    std::string key;      // "/" + the path under the dist folder
    fs::path file;
    std::string content;  // as read
    std::string stored;   // one Brotli stream
};

// Where each asset goes: entry i of the table is assets[order[i]].
struct Layout {
    std::uint64_t hash_key = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::vector<std::size_t> order;
};

bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::expected<Options, std::string> parse_options(std::span<char*> args) {
    std::vector<std::string_view> positional;
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--quality") {
            if (i + 1 == args.size()) return std::unexpected(std::string(usage));
            const std::string_view value = args[++i];
            int quality = -1;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), quality);
            if (ec != std::errc{} || end != value.data() + value.size() || quality < BROTLI_MIN_QUALITY ||
                quality > BROTLI_MAX_QUALITY)
                return std::unexpected("Invalid Brotli quality: " + std::string(value));
            options.quality = quality;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 4) return std::unexpected(std::string(usage));
    options.dist = positional[0];
    options.table_cpp = positional[1];
    options.blob = positional[2];
    options.prefix = positional[3];
    if (!is_identifier(options.prefix)) return std::unexpected("Invalid symbol prefix: " + options.prefix);
    return options;
}

std::expected<std::string, std::string> read_file(const fs::path& file) {
    const auto fail = [&](int err) {
        return std::unexpected("Failed to read asset " + file.string() + ": " + std::strerror(err));
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) return fail(errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get());
        content.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    if (std::ferror(in.get())) return fail(errno);
    return content;
}

// Every regular file under `dist`, sorted by key, with its content.
std::expected<std::vector<Asset>, std::string> read_assets(const fs::path& dist) {
    std::error_code ec;
    const auto status = fs::status(dist, ec);
    if (!fs::exists(status)) return std::unexpected("Asset folder not found: " + dist.string());
    if (!fs::is_directory(status)) return std::unexpected("Asset folder is not a directory: " + dist.string());

    std::vector<Asset> assets;
    fs::recursive_directory_iterator it(dist, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        Asset asset;
        asset.file = it->path();
        asset.key = "/" + it->path().lexically_relative(dist).generic_string();
        assets.push_back(std::move(asset));
    }
    if (ec) return std::unexpected("Failed to list asset folder " + dist.string() + ": " + ec.message());

    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.key == "/index.html"; }))
        return std::unexpected("Asset folder has no index.html: " + dist.string());
    for (auto& asset : assets) {
        auto content = read_file(asset.file);
        if (!content) return std::unexpected(content.error());
        asset.content = std::move(*content);
    }
    return assets;
}

// Pictures and fonts are compressed already: above quality 5 Brotli gains next to nothing on them
// (measured on 22 MB of PNG data: the same stored size at 5 and 11) and takes five times as long.
int quality_for(std::string_view key, int quality) {
    static constexpr std::string_view packed[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".woff", ".woff2"};
    for (std::string_view extension : packed)
        if (key.ends_with(extension)) return std::min(quality, 5);
    return quality;
}

std::expected<std::string, std::string> compress(const Asset& asset, int quality) {
    quality = quality_for(asset.key, quality);
    std::size_t size = BrotliEncoderMaxCompressedSize(asset.content.size());
    if (size == 0) return std::unexpected("Failed to compress asset " + asset.key + ": too large");
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, asset.content.size(),
                               reinterpret_cast<const std::uint8_t*>(asset.content.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return std::unexpected("Failed to compress asset " + asset.key);
    out.resize(size);
    return out;
}

// Compresses every asset, on up to four threads (the large pictures take most of the time).
std::expected<void, std::string> compress_all(std::vector<Asset>& assets, int quality) {
    std::vector<std::optional<std::string>> errors(assets.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < assets.size();) {
            auto stored = compress(assets[i], quality);
            if (stored)
                assets[i].stored = std::move(*stored);
            else
                errors[i] = stored.error();
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    pool.clear();
    for (auto& error : errors)
        if (error) return std::unexpected(*error);
    return {};
}

std::string digest_bytes(const EVP_MD* md, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct KeyHash {
    std::uint32_t g, f1, f2;
};

KeyHash hash_path(std::uint64_t hash_key, std::string_view path) {
    const auto h = velkora::util::sip13_128(
        0, hash_key, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    return {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
            static_cast<std::uint32_t>(h.second)};
}

std::uint32_t position(const KeyHash& h, std::pair<std::uint32_t, std::uint32_t> d, std::uint32_t entry_count) {
    return static_cast<std::uint32_t>(d.second + h.f1 * d.first + h.f2) % entry_count;
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Displacement with buckets: the keys fall into one bucket per five keys by g; the fullest
// buckets are placed first, each with the first pair (d1, d2) that sends all its keys to free
// positions. A hash key for which some bucket finds no pair is dropped for the next one. The
// keys come from a fixed sequence, so the same paths always give the same table.
std::optional<Layout> place(std::span<const Asset> assets) {
    const auto n = static_cast<std::uint32_t>(assets.size());
    const std::uint32_t bucket_count = (n + 4) / 5;
    std::uint64_t seed = 0x76656c6b6f7261ULL;
    std::vector<KeyHash> hashes(n);
    std::vector<std::int64_t> taken(n);  // the try that took the position, -1 for a placed key
    std::vector<std::size_t> owner(n);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Layout layout;
        layout.hash_key = splitmix64(seed);
        for (std::uint32_t i = 0; i < n; ++i) hashes[i] = hash_path(layout.hash_key, assets[i].key);
        std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
        for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
        std::vector<std::uint32_t> bucket_order(bucket_count);
        for (std::uint32_t b = 0; b < bucket_count; ++b) bucket_order[b] = b;
        std::stable_sort(bucket_order.begin(), bucket_order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

        std::fill(taken.begin(), taken.end(), 0);
        std::int64_t try_id = 0;
        layout.displacements.assign(bucket_count, {0, 0});
        bool placed_all = true;
        for (std::uint32_t b : bucket_order) {
            bool placed = false;
            for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    ++try_id;
                    bool fits = true;
                    for (std::uint32_t key : buckets[b]) {
                        const std::uint32_t pos = position(hashes[key], {d1, d2}, n);
                        if (taken[pos] < 0 || taken[pos] == try_id) {
                            fits = false;
                            break;
                        }
                        taken[pos] = try_id;
                    }
                    if (!fits) continue;
                    for (std::uint32_t key : buckets[b]) {
                        const std::uint32_t pos = position(hashes[key], {d1, d2}, n);
                        taken[pos] = -1;
                        owner[pos] = key;
                    }
                    layout.displacements[b] = {d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (!placed_all) continue;
        layout.order.assign(owner.begin(), owner.end());
        return layout;
    }
    return std::nullopt;
}

// A C++ string literal holding `bytes` exactly.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    return out + "\"";
}

// A string of the assembler, for `.incbin`.
std::string asm_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string render_table(const Options& options, std::span<const Asset> assets, const Layout& layout,
                         const std::string& blob_sha256, std::size_t blob_size) {
    const std::string blob_symbol = options.prefix + "_asset_blob";
    std::string out;
    out += "// Generated by asset_table_gen: the embedded asset table \"" + options.prefix + "\". Do not edit.\n";
    out += "#include \"shell/context/asset_table.hpp\"\n\n";
    out += "#include <cstdint>\n#include <span>\n#include <string_view>\n#include <utility>\n\n";
    out += "using namespace std::string_view_literals;\n\n";
    // The digest of the blob is part of the assembler text, so a compiler cache that hashes this
    // file sees every change of the blob.
    const std::string asm_text = "/* " + std::to_string(blob_size) + " bytes, SHA-256 " + blob_sha256 + " */\n" +
                                 ".pushsection .rodata." + blob_symbol + ",\"a\"\n" + ".balign 16\n" + blob_symbol +
                                 ":\n" + ".incbin " + asm_string(fs::absolute(options.blob).string()) + "\n" +
                                 ".popsection\n";
    out += "__asm__(" + cpp_literal(asm_text) + ");\n\n";
    out += "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " + blob_symbol + "[];\n\n";
    out += "namespace velkora::shell {\n\n";
    out += "const AssetTable& embedded_asset_table() {\n";
    out += "    static constexpr std::pair<std::uint32_t, std::uint32_t> displacements[] = {\n";
    for (const auto& [d1, d2] : layout.displacements)
        out += "        {" + std::to_string(d1) + "u, " + std::to_string(d2) + "u},\n";
    out += "    };\n";
    out += "    static const AssetEntry entries[] = {\n";
    std::size_t offset = 0;
    std::vector<std::size_t> offsets(assets.size());
    for (std::size_t index : layout.order) {
        offsets[index] = offset;
        offset += assets[index].stored.size();
    }
    for (std::size_t index : layout.order) {
        const Asset& asset = assets[index];
        out += "        {" + cpp_literal(asset.key) + "sv, {" + blob_symbol + " + " + std::to_string(offsets[index]) +
               ", " + std::to_string(asset.stored.size()) + "}},  // " + std::to_string(asset.content.size()) +
               " bytes\n";
    }
    out += "    };\n";
    std::vector<std::string> digests;
    for (const Asset& asset : assets)  // in ascending key order
        if (asset.key.ends_with(".js"))
            digests.push_back("'sha256-" + base64(digest_bytes(EVP_sha256(), asset.content)) + "'");
    if (digests.empty()) {
        out += "    static constexpr std::span<const ScriptDigest> script_digests{};\n";
    } else {
        out += "    static constexpr ScriptDigest script_digests[] = {\n";
        for (const auto& d : digests) out += "        {ScriptDigest::Kind::script, " + cpp_literal(d) + "sv},\n";
        out += "    };\n";
    }
    char key[32];
    std::snprintf(key, sizeof key, "0x%016llxULL", static_cast<unsigned long long>(layout.hash_key));
    out += "    static const AssetTable table(PerfectHashMap{" + std::string(key) +
           ", displacements, entries}, script_digests);\n";
    out += "    return table;\n}\n\n}  // namespace velkora::shell\n";
    return out;
}

std::expected<void, std::string> write_if_changed(const fs::path& target, std::string_view content) {
    std::error_code ec;
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == content.size()) {
        std::ifstream in(target, std::ios::binary);
        std::string current{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in && current == content) return {};
    }
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    auto written = velkora::platform::write_file_atomic(target, content);
    if (!written)
        return std::unexpected("Failed to write " + target.string() + ": " + std::string(written.error().step_name()) +
                               " " + written.error().path.string() + ": " + written.error().message);
    return {};
}

std::expected<void, std::string> run(const Options& options) {
    auto assets = read_assets(options.dist);
    if (!assets) return std::unexpected(assets.error());
    if (auto done = compress_all(*assets, options.quality); !done) return done;
    const auto layout = place(*assets);
    if (!layout) return std::unexpected("Failed to find a perfect hash for " + std::to_string(assets->size()) + " assets");

    std::string blob;
    for (std::size_t index : layout->order) blob += (*assets)[index].stored;
    const std::string table = render_table(options, *assets, *layout, hex(digest_bytes(EVP_sha256(), blob)), blob.size());
    // The blob first: a table on disk never names streams that are not there yet.
    if (auto done = write_if_changed(options.blob, blob); !done) return done;
    return write_if_changed(options.table_cpp, table);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!options) {
        std::fprintf(stderr, "asset_table_gen: %s\n", options.error().c_str());
        return 2;
    }
    if (auto done = run(*options); !done) {
        std::fprintf(stderr, "asset_table_gen: %s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
