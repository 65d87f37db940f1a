/*
 * Compares the asset table embedded in this program with the folder it was generated from, and
 * checks how a request path leads to a stored file. The expected contents are read from that
 * folder at run time, so it must still exist and be unchanged since the build. Plain lookups go
 * through get, which knows stored keys only; serve_asset adds decoding, fallbacks and the type on
 * top. For failures the tests copy the embedded entries, change one and build a new table around
 * the same hash data.
 */
#include "shell/context/asset_table.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::string_literals;
using velkora::shell::AssetEntry;
using velkora::shell::AssetTable;
using velkora::shell::PerfectHashMap;
using velkora::shell::ScriptDigest;
using velkora::shell::embedded_asset_table;
using velkora::shell::serve_asset;

namespace {

// The fixture folder that the build turned into this program's embedded table.
const fs::path fixture_dist = VELKORA_ASSET_FIXTURE_DIST;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the fixture folder by its key.
std::map<std::string, std::string> fixture_files() {
    // Keys are the paths below the folder with forward slashes and a leading one, as the table
    // stores them: help/index.html becomes /help/index.html.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(fixture_dist))
        if (entry.is_regular_file())
            files["/" + entry.path().lexically_relative(fixture_dist).generic_string()] = read_file(entry.path());
    return files;
}

// Builds the quoted source expression of a content security policy independently of the generator,
// so that the stored digests are checked against a second computation.
std::string sha256_source(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    // The 32 digest bytes become 44 Base64 characters and a terminating zero, which fit in the 64
    // bytes.
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

std::vector<std::uint8_t> brotli(const std::string& content) {
    // The size goes in as the room available and comes back as the length written, hence the
    // resize after the call; without it the stream would carry spare bytes behind its end.
    std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// These names must match files of the fixture folder, as several tests look them up without
// checking for a missing entry.
const std::string js_main = "/assets/index-Q1w2E3r4.js";
const std::string js_window = "/assets/window-T5y6U7i8.js";
const std::string style = "/assets/index-O9p0A1s2.css";
const std::string unknown_picture = "/assets/Unknown-Zk81_mPq.png";

}  // namespace

TEST(AssetTable, HoldsEveryFileOfTheFolderByteForByte) {
    const AssetTable& table = embedded_asset_table();
    const auto files = fixture_files();
    ASSERT_EQ(files.size(), 8u);
    // Equal counts, together with the lookup of each file below, show that the table holds no
    // entry beyond those of the folder.
    EXPECT_EQ(table.entries().size(), files.size());
    EXPECT_EQ(table.asset_map().displacements.size(), 2u);  // one pair per five entries, rounded up
    for (const auto& [key, content] : files) {
        // The result has two layers: the outer one holds an error when the stored stream does not
        // decode, the inner one is empty when the path is not stored. Hence the double dereference
        // for the content.
        const auto got = table.get(key);
        ASSERT_TRUE(got.has_value()) << key << ": " << got.error();
        ASSERT_TRUE(got->has_value()) << key;
        EXPECT_EQ(**got, content) << key;
    }
    // Each entry sits at the position that its lookup computes.
    for (std::size_t i = 0; i < table.entries().size(); ++i)
        EXPECT_EQ(table.asset_map().slot(table.entries()[i].path), i) << table.entries()[i].path;
}

TEST(AssetTable, KeepsTheJpegUnderItsPngName) {
    // The content is a JPEG although the key ends in .png. The bytes must come out unchanged,
    // while the type served for this file follows its name and is image/png.
    const auto got = embedded_asset_table().get(unknown_picture);
    ASSERT_TRUE(got.has_value() && got->has_value());
    ASSERT_GE((*got)->size(), 3u);
    EXPECT_EQ((*got)->substr(0, 3), "\xFF\xD8\xFF");  // JPEG start-of-image marker
}

TEST(AssetTable, FindsNoPathButTheStoredOnes) {
    const AssetTable& table = embedded_asset_table();
    // A plain lookup does no resolving, so even "/" is absent here although serve_asset answers it
    // with the page. The last path needs its s suffix: it keeps all 13 characters, where a plain
    // literal would stop at the zero byte and equal the stored /index.html.
    const std::string absent[] = {
        "/INDEX.HTML", "/Index.html", "index.html",  "assets/index-Q1w2E3r4.js", "/assets/INDEX-Q1W2E3R4.JS",
        "/index.html/", "//index.html", "/index.htm", "/",                        "",
        "/assets",      "/help",        "/index.html\0x"s,
    };
    for (const auto& path : absent) {
        EXPECT_EQ(table.asset_map().find(path), nullptr) << path;
        const auto got = table.get(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_FALSE(got->has_value()) << path;
    }
}

TEST(AssetTable, ComparesTheWholePathAtTheLookedUpPosition) {
    // Paths of the same length as a stored one, one byte changed, that the lookup sends to the
    // position of that very entry: only the full comparison tells them apart.
    const AssetTable& table = embedded_asset_table();
    int found = 0;
    for (const AssetEntry& entry : table.entries()) {
        const auto own = table.asset_map().slot(entry.path);
        // Starts at 1 to keep the leading slash.
        for (std::size_t at = 1; at < entry.path.size(); ++at) {
            std::string foreign(entry.path);
            // A q becomes r and anything else becomes q, so the byte always changes and the
            // foreign path can never equal the stored one.
            foreign[at] = foreign[at] == 'q' ? 'r' : 'q';
            if (table.asset_map().slot(foreign) != own) continue;
            ASSERT_EQ(foreign.size(), entry.path.size());
            EXPECT_EQ(table.asset_map().find(foreign), nullptr) << foreign << " at the slot of " << entry.path;
            ++found;
            break;
        }
    }
    // Guards against passing without having compared anything. The break above allows one hit per
    // entry, so 8 is the most that can be found.
    EXPECT_GE(found, 3) << "too few foreign paths landed on a stored path's position";
}

TEST(AssetTable, ServesRequestPathsAsTheSchemeResolvesThem) {
    const AssetTable& table = embedded_asset_table();
    const auto files = fixture_files();
    // The key tells which file answered, which the status alone would not: a missing script is
    // served successfully, as the page. For /help the path itself and /help.html are absent, so
    // /help/index.html answers. Percent codes are decoded before backslashes become slashes, which
    // is why %5C reaches the script just as a plain backslash does.
    const struct {
        std::string request;
        std::string key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/index", "/index.html"},           // + ".html"
        {"/about", "/about.html"},           // + ".html"
        {"/help", "/help/index.html"},       // + "/index.html"
        {"/help/", "/help/index.html"},      // one trailing "/" dropped
        {"/settings", "/index.html"},        // a route of the page
        {"/devices/123", "/index.html"},
        {"/assets/missing-00000000.js", "/index.html"},
        {"/assets/", "/index.html"},
        {js_main + "/", js_main},
        {js_main + "//", "/index.html"},     // only one "/" goes
        {"/%61ssets/index-Q1w2E3r4.js", js_main},
        {"/assets%2Findex-O9p0A1s2.css", style},
        {"/%41BOUT", "/index.html"},         // case still matters after decoding
        {"/assets\\window-T5y6U7i8.js", js_window},
        {"/assets%5Cwindow-T5y6U7i8.js", js_window},
        {"/abo%ut", "/index.html"},          // a "%" without two hex digits stays
        {"/%FF%FE", "/index.html"},          // not UTF-8
        {"/%", "/index.html"},
    };
    for (const auto& c : cases) {
        const auto served = serve_asset(table, c.request);
        ASSERT_TRUE(served.has_value()) << c.request << ": " << served.error();
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->body, files.at(c.key)) << c.request;
    }
}

TEST(AssetTable, NamesTheFallbacksItLookedUp) {
    const AssetTable& table = embedded_asset_table();
    // The list leaves out the requested path itself and ends with the key that answered: for /help
    // the first fallback misses and the second is found. "/" stands for the page directly, so it
    // needs no fallback.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"/", {}},
        {js_main, {}},
        {"/index", {"/index.html"}},
        {"/help", {"/help.html", "/help/index.html"}},
        {"/devices/123", {"/devices/123.html", "/devices/123/index.html", "/index.html"}},
    };
    for (const auto& [request, fallbacks] : cases) {
        const auto served = serve_asset(table, request);
        ASSERT_TRUE(served.has_value()) << request;
        EXPECT_EQ(served->fallbacks, fallbacks) << request;
    }
}

TEST(AssetTable, AnswersWithTheTypeOfTheServedFile) {
    const AssetTable& table = embedded_asset_table();
    const std::pair<std::string, std::string> cases[] = {
        {"/", "text/html"},
        {"/settings", "text/html"},
        {"/assets/missing-00000000.js", "text/html"},  // the page answers, as a page
        {js_main, "text/javascript"},
        {style, "text/css"},
        {unknown_picture, "image/png"},
        {"/assets/Motherboard-Ab3_x9Qz.png", "image/png"},
    };
    // The type belongs to the key that answered, not to the one requested, so a missing script
    // must not be labelled as JavaScript.
    for (const auto& [request, type] : cases) {
        const auto served = serve_asset(table, request);
        ASSERT_TRUE(served.has_value()) << request;
        EXPECT_EQ(served->mime_type, type) << request;
    }
}

TEST(AssetTable, CarriesTheDigestsOfItsScriptsInPathOrder) {
    const AssetTable& table = embedded_asset_table();
    const auto files = fixture_files();
    const auto digests = table.script_digests("/index.html");
    ASSERT_EQ(digests.size(), 2u);
    // The digests carry no path, so their order is all that links them to the scripts; keep this
    // list sorted by key.
    const std::string scripts[] = {js_main, js_window};  // ascending
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i].kind, ScriptDigest::Kind::script);
        // The opening quote with sha256- takes 8 characters, the Base64 text 44 and the closing
        // quote 1, which makes 53.
        EXPECT_EQ(digests[i].source.size(), 53u);
        EXPECT_EQ(digests[i].source, sha256_source(files.at(scripts[i]))) << scripts[i];
    }
    EXPECT_EQ(table.script_digests("/about.html").size(), 2u);  // no page has digests of its own
}

TEST(AssetTable, FailsOnAStoredStreamThatDoesNotDecode) {
    const AssetTable& table = embedded_asset_table();
    const PerfectHashMap& map = table.asset_map();
    const auto& stored_main = map.find(js_main)->stored;
    std::vector<std::uint8_t> trailing(stored_main.begin(), stored_main.end());
    // The stream itself stays complete here, so decoding reaches its end with one byte of input
    // left over, and that must count as damage.
    trailing.push_back(0);
    const std::vector<std::uint8_t> damaged[] = {
        {stored_main.begin(), stored_main.begin() + static_cast<std::ptrdiff_t>(stored_main.size() / 2)},
        {},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        trailing,
    };
    const std::string causes[] = {"the stream ends early", "the stream ends early", "", "data after the end of the stream"};
    for (std::size_t d = 0; d < std::size(damaged); ++d) {
        // The page is the second victim because it is also the last fallback, so damage to it
        // reaches requests for other paths.
        for (const std::string& victim : {js_main, std::string("/index.html")}) {
            std::vector<AssetEntry> entries(map.entries.begin(), map.entries.end());
            // find returns a pointer into the entries, so subtracting their start gives the index,
            // which is the same in the copy.
            const auto at = static_cast<std::size_t>(map.find(victim) - map.entries.data());
            entries[at].stored = damaged[d];
            // The hash key and displacements are reused and the entries keep their order, so each
            // path still leads to its own position; a reordered copy would break the lookups. The
            // entries and the damaged bytes are declared before the table and so outlive it.
            const AssetTable broken(PerfectHashMap{map.hash_key, map.displacements, entries}, {});

            const std::string prefix = "Failed to decompress asset " + victim + ": ";
            const auto got = broken.get(victim);
            ASSERT_FALSE(got.has_value()) << victim << " damage " << d;
            EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
            // Where causes has a text, the whole message must match; otherwise it is enough that
            // some explanation follows the prefix.
            if (!causes[d].empty()) EXPECT_EQ(got.error(), prefix + causes[d]);
            else EXPECT_GT(got.error().size(), prefix.size()) << got.error();
            // A present entry that fails is an error, never a fallback to the page.
            const auto served = serve_asset(broken, victim);
            ASSERT_FALSE(served.has_value()) << victim << " damage " << d;
            EXPECT_EQ(served.error(), got.error());
            // The other entries serve as before; routes fail only when the page itself is damaged.
            const auto route = serve_asset(broken, "/settings");
            // /settings is not stored and ends at the page, so it fails exactly when the page is
            // the victim.
            EXPECT_EQ(route.has_value(), victim != "/index.html") << victim << " damage " << d;
            EXPECT_TRUE(serve_asset(broken, style).has_value());
        }
    }
}

TEST(AssetTable, FailsARequestOnlyWhenThePageItselfIsAbsent) {
    const PerfectHashMap& map = embedded_asset_table().asset_map();
    std::vector<AssetEntry> entries(map.entries.begin(), map.entries.end());
    // The index has to be found before the path is changed, as the lookup compares the path.
    const auto at = static_cast<std::size_t>(map.find("/index.html") - map.entries.data());
    entries[at].path = "/moved.html";  // the slot no longer holds the page
    const AssetTable without_page(PerfectHashMap{map.hash_key, map.displacements, entries}, {});
    EXPECT_TRUE(serve_asset(without_page, js_main).has_value());
    const auto served = serve_asset(without_page, "/settings");
    ASSERT_FALSE(served.has_value());
    // The error names the path that was requested, not the page that was looked for last.
    EXPECT_EQ(served.error(), "Failed to serve /settings: asset not found");

    // Without entries there is no position to compute, so slot must give no value and find must
    // give null.
    const AssetTable empty(PerfectHashMap{}, {});
    EXPECT_EQ(empty.asset_map().find("/index.html"), nullptr);
    EXPECT_EQ(empty.asset_map().slot("/index.html"), std::nullopt);
    EXPECT_EQ(serve_asset(empty, "/").error(), "Failed to serve /: asset not found");
}

TEST(AssetTable, DecodesStreamsLongerThanItsBuffers) {
    // One entry: its one displacement pair sends every path to position 0. Random bytes keep the
    // stream longer than the 4096-byte read buffer; the text part expands far past the output one.
    std::mt19937 random(7);
    // Ends up as 20000 random bytes and 5000 * 8 = 40000 bytes of text, 60000 in all. The fixed
    // seed makes the content the same on each run.
    std::string content;
    for (int i = 0; i < 20000; ++i) content += static_cast<char>(random() & 0xff);
    for (int i = 0; i < 5000; ++i) content += "velkora ";
    const auto stored = brotli(content);
    // Makes sure that the stream fills a 4096-byte buffer more than three times; the random bytes
    // hardly compress, while the repeated text shrinks to very little.
    ASSERT_GT(stored.size(), 3 * 4096u);
    const std::pair<std::uint32_t, std::uint32_t> displacements[] = {{0, 0}};
    const AssetEntry entries[] = {{"/big.bin", stored}};
    const AssetTable table(PerfectHashMap{42, displacements, entries}, {});
    const auto got = table.get("/big.bin");
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, content);
    EXPECT_EQ(serve_asset(table, "/big.bin")->mime_type, "application/octet-stream");
}

TEST(AssetTable, ServesFromManyThreadsAtOnce) {
    const AssetTable& table = embedded_asset_table();
    const auto files = fixture_files();
    // One counter per thread: each thread writes only to its own element and the vector is not
    // resized meanwhile, so the counting needs no lock.
    std::vector<int> mismatches(4, 0);
    {
        // The threads are joined when this vector is destroyed at the end of the block, so the
        // counters are final when they are compared. Each thread gets its own copy of t, because
        // the loop goes on changing the variable.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Four threads, 50 rounds and 8 files make 1600 requests, all on the same table
                // object.
                for (int round = 0; round < 50; ++round)
                    for (const auto& [key, content] : files) {
                        const auto served = serve_asset(table, key);
                        if (!served || served->body != content) ++mismatches[t];
                    }
            });
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
