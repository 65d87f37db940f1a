// The shells' asset table reader on a damaged table: a copy of the table that the real generator
// made of the shells' fixture folder, with some of its streams, displacements, keys and names
// changed as the input says, then asked for the input's request path as the "velkora" scheme
// asks, and for every entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <fstream>
#include <map>

#include "shell/context/asset_table.hpp"
#include "support.hpp"

using namespace velkora;
using shell::AssetEntry;
namespace fs = std::filesystem;

namespace {

// The fixture folder's files by table key.
const std::map<std::string, std::string>& fixture_files() {
    static const std::map<std::string, std::string> files = [] {
        std::map<std::string, std::string> out;
        const fs::path dist = VELKORA_FUZZ_ASSET_DIST;
        for (const auto& entry : fs::recursive_directory_iterator(dist)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            out["/" + entry.path().lexically_relative(dist).generic_string()] = {std::istreambuf_iterator<char>(in), {}};
        }
        return out;
    }();
    return files;
}

void require_error_text(const std::string& error) {
    fuzz::require(error.starts_with("Failed to decompress asset ") || error.starts_with("Failed to serve "),
                  "an asset error without its text", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const shell::PerfectHashMap& original = shell::embedded_asset_table().asset_map();
    std::uint64_t hash_key = original.hash_key;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements(original.displacements.begin(),
                                                                       original.displacements.end());
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint8_t>> streams;
    for (const AssetEntry& entry : original.entries) {
        paths.emplace_back(entry.path);
        streams.emplace_back(entry.stored.begin(), entry.stored.end());
    }

    FuzzedDataProvider input(data, size);
    const int changes = input.ConsumeIntegralInRange(0, 6);
    for (int n = 0; n < changes; ++n) {
        const std::size_t i = input.ConsumeIntegralInRange<std::size_t>(0, streams.size() - 1);
        switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0: {  // one byte of a stream changed
            if (streams[i].empty()) break;
            const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, streams[i].size() - 1);
            streams[i][at] ^= input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
            break;
        }
        case 1:  // a stream cut short
            streams[i].resize(input.ConsumeIntegralInRange<std::size_t>(0, streams[i].size()));
            break;
        case 2:  // a stream replaced
            streams[i] = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 64));
            break;
        case 3: {  // a displacement changed
            auto& pair = displacements[input.ConsumeIntegralInRange<std::size_t>(0, displacements.size() - 1)];
            pair = {input.ConsumeIntegral<std::uint32_t>(), input.ConsumeIntegral<std::uint32_t>()};
            break;
        }
        case 4:
            hash_key = input.ConsumeIntegral<std::uint64_t>();
            break;
        case 5:
            paths[i] = input.ConsumeRandomLengthString(40);
            break;
        }
    }
    const std::string request = input.ConsumeRemainingBytesAsString();

    std::vector<AssetEntry> entries;
    for (std::size_t i = 0; i < paths.size(); ++i) entries.push_back({paths[i], streams[i]});
    const shell::AssetTable table(shell::PerfectHashMap{hash_key, displacements, entries}, {});

    const auto served = shell::serve_asset(table, request);
    if (!served) {
        require_error_text(served.error());
    } else if (changes == 0) {
        // The table as generated: whatever is served is the file of the key that answered.
        const auto file = fixture_files().find(served->key);
        fuzz::require(file != fixture_files().end() && file->second == served->body,
                      "an asset served with other content", served->key);
    }
    for (const std::string& path : paths) {
        const auto content = table.get(path);
        if (!content) require_error_text(content.error());
    }
    return 0;
}
