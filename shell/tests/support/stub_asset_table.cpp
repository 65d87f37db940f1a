// STAND-IN for trees without the web build: a minimal reader of the asset-table contract
// (context/asset_table.hpp) whose entries hold their files uncompressed. It is compiled only when
// the build has no `asset_table` library; the real reader (Brotli streams, perfect-hash lookup)
// replaces it as soon as the web build is part of the tree.

#include <algorithm>

#include "context/asset_table.hpp"

namespace velkora::shell {

// Compares the path with the entries one by one, exactly and with its leading slash. The pointer
// leads to the table's own entry and is null when none matches.
const AssetEntry* PerfectHashMap::find(std::string_view path) const {
    for (const auto& entry : entries)
        if (entry.path == path) return &entry;
    return nullptr;
}

AssetTable::AssetTable(PerfectHashMap assets, std::span<const ScriptDigest> script_digests)
    : assets_(assets), digests_(script_digests) {}

// An unknown path is an empty optional, not an error; serve_asset relies on this to go on to its
// next candidate. This reader itself returns no errors.
std::expected<std::optional<std::string>, std::string> AssetTable::get(std::string_view path) const {
    const AssetEntry* entry = assets_.find(path);
    if (!entry) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(entry->stored.begin(), entry->stored.end()));
}

std::span<const AssetEntry> AssetTable::entries() const { return assets_.entries; }

// The path is ignored: the whole list of digests is returned for any of them.
std::vector<ScriptDigest> AssetTable::script_digests(std::string_view) const {
    return {digests_.begin(), digests_.end()};
}

namespace {

// "%41" becomes 4 * 16 + 1 = 65, the letter A. A "%" without two hex digits after it stays as it
// is, and the text is decoded once, so "%2541" gives "%41".
std::string percent_decoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Goes by the text after the last dot, in lower case as written here; a key with no dot or another
// extension is sent as plain bytes.
std::string mime_for(std::string_view key) {
    const auto dot = key.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (extension == "html") return "text/html";
    if (extension == "js") return "application/javascript";
    if (extension == "css") return "text/css";
    if (extension == "svg") return "image/svg+xml";
    if (extension == "png") return "image/png";
    return "application/octet-stream";
}

}  // namespace

// Turns a request into a table key and tries it with fallbacks: "/docs/" looks for "/docs",
// "/docs.html", "/docs/index.html" and finally "/index.html". An empty path or "/" goes straight
// to "/index.html". An unknown page therefore gets the index page instead of an error.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view path = request_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decoded(path);
    if (decoded.starts_with('/')) decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    const std::string key = "/" + decoded;
    std::vector<std::string> fallbacks;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        // Holds the candidates tried after the key itself, including the one that is served:
        // "/docs" found as "/docs.html" leaves just "/docs.html" here.
        if (candidate != key) fallbacks.push_back(candidate);
        auto content = table.get(candidate);
        if (!content) return std::unexpected(content.error());
        if (*content) return ServedAsset{candidate, mime_for(candidate), std::move(**content), std::move(fallbacks)};
    }
    // Reached when the table has no "/index.html" either, as that is the last candidate.
    return std::unexpected(std::string("asset not found: index.html"));
}

}  // namespace velkora::shell
