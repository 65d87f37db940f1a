#pragma once
// The web interface carried inside a shell's program file: every file of the web build,
// Brotli-compressed one by one, in a read-only perfect-hash table keyed by its absolute path
// ("/index.html", "/assets/index-<hash>.js"). The build generates one table per shell; at run
// time the page requests of the "velkora" scheme are answered from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::shell {

struct AssetEntry {
    std::string_view path;                  // "/" + the path in the build output
    std::span<const std::uint8_t> stored;   // one Brotli stream
};

struct ScriptDigest {
    enum class Kind { script, style };
    Kind kind = Kind::script;
    std::string_view source;  // "'sha256-<base64>'", 53 characters
};

// A perfect-hash map: SipHash-1-3 (128-bit) of the key, one displacement pair per five entries.
struct PerfectHashMap {
    std::uint64_t hash_key = 0;
    std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::span<const AssetEntry> entries;

    // The entry stored for `path` (compared in full), or none.
    const AssetEntry* find(std::string_view path) const;
    // The one position that a lookup of `path` looks at (none for an empty map).
    std::optional<std::size_t> slot(std::string_view path) const;
};

class AssetTable {
public:
    AssetTable(PerfectHashMap assets, std::span<const ScriptDigest> script_digests);

    // The uncompressed content of `path`: none when absent, an error when the stored stream
    // does not decode. Decodes again on every call; nothing is cached.
    std::expected<std::optional<std::string>, std::string> get(std::string_view path) const;
    // Every entry as stored, in table order.
    std::span<const AssetEntry> entries() const;
    // The perfect-hash map behind `get` and `entries`.
    const PerfectHashMap& asset_map() const;
    // The digests of the table's scripts, in ascending path order (no page has inline scripts).
    std::vector<ScriptDigest> script_digests(std::string_view page_path) const;

private:
    PerfectHashMap assets_;
    std::span<const ScriptDigest> digests_;
};

// One answered page request of the "velkora" scheme.
struct ServedAsset {
    std::string key;        // the table key that answered ("/index.html" for the fallback)
    std::string mime_type;  // from the key's extension
    std::string body;
    // The fallbacks looked up, in order, when the key itself named no entry (the host logs each).
    std::vector<std::string> fallbacks;
};

// Resolves a request path as the scheme serves it: one trailing "/" dropped, percent-decoded,
// empty = index.html; then the key, key + ".html", key + "/index.html", "/index.html".
// Fails when a present entry does not decode or when index.html itself is absent.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

// The table generated from this program's web build (defined by the generated code that each
// shell links).
const AssetTable& embedded_asset_table();

}  // namespace velkora::shell
