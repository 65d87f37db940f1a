/*
 * Builds small zip archives in memory, extracts them into temporary folders and checks either the
 * resulting tree or the exact error text. The path rule is tested first on its own, then through
 * extraction, where a bad path stops the whole call. The later tests cover entries that are
 * refused for their kind or encoding, and the checks that depend on the unpacked data and the
 * caller's limits.
 */
#include "plugin/core/package_archive.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tree_fixture.hpp"
#include "zip_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using test::list_tree;
using test::make_zip;
using test::read_file;
using test::TempTree;
using test::zdir;
using test::zencrypted;
using test::zfile;
using test::ZipEntry;
using test::zmode;

// Roots are stripped rather than refused: a leading slash, a drive such as C: or a \\server\share
// prefix goes away and the rest is kept. ".." is resolved step by step, so "a/../b.lua" becomes
// "b.lua", but "a/../../b" climbs one level above the start and gives nullopt. The name with a NUL
// byte is built with an explicit length, because a plain literal would end at "a".
TEST(PackageArchive, EnclosedEntryPaths) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"a/b.lua", "a/b.lua"},   {"/a/b.lua", "a/b.lua"}, {"C:a/b.lua", "a/b.lua"}, {"C:\\a\\b.lua", "a/b.lua"},
        {"\\\\srv\\share\\a.lua", "a.lua"}, {"a/../b.lua", "b.lua"}, {"./a/./b", "a/b"}, {"a/", "a"},
        {"", ""}, {"/", ""}, {"../b.lua", std::nullopt}, {"a/../../b", std::nullopt},
        {std::string_view("a\0b", 3), std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        const auto p = enclosed_archive_path(name);
        EXPECT_EQ(p ? std::optional<std::string>(p->generic_string()) : std::nullopt, expected) << name;
    }
}

// Only "plugin/" has a folder entry of its own, so "abs/" and "win/" must be created for the files
// inside them. "x/../y.lua" is resolved before anything is written, which is why no "x/" appears
// in the tree.
TEST(PackageArchive, ExtractsFilesAndFoldersInsideTheTarget) {
    TempTree tree;
    const auto bytes = make_zip({
        zdir("plugin/"),
        zfile("plugin/manifest.json", "{}"),
        zfile("/abs/b.lua", "abs", ZIP_CM_STORE),
        zfile("C:win\\c.lua", "drive"),
        zfile("x/../y.lua", "y"),
    });
    ASSERT_TRUE(extract_archive(bytes, tree.path()));
    EXPECT_EQ(list_tree(tree.path()), (std::set<std::string>{"abs/", "abs/b.lua", "plugin/", "plugin/manifest.json",
                                                             "win/", "win/c.lua", "y.lua"}));
    EXPECT_EQ(read_file(tree / "win/c.lua"), "drive");
}

TEST(PackageArchive, RefusesWhatItCannotWriteSafely) {
    // Support for bzip2 and AES depends on how libzip was built. The second argument asks about
    // writing, which the fixture needs to produce such an archive, so those cases are added only
    // where it can.
    const bool have_bzip2 = zip_compression_method_supported(ZIP_CM_BZIP2, 1);
    const bool have_aes = zip_encryption_method_supported(ZIP_EM_AES_256, 1);
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::string error_prefix;
    };
    // The modes are Unix file types: 0120777 is a symbolic link and 0010644 a named pipe. "climbs
    // out later" puts a good entry first, so the bad one is not at the start.
    std::vector<Case> cases = {
        {"parent first", {zfile("../b.lua", "x")}, "Archive contains an unsafe path: ../b.lua"},
        {"climbs out later", {zfile("ok.lua", "x"), zfile("a/../../b.lua", "x")},
         "Archive contains an unsafe path: a/../../b.lua"},
        {"link entry", {zmode(zfile("link", "/etc/passwd"), 0120777)},
         "Archive contains an entry that is not a file or folder: link"},
        {"fifo entry", {zmode(zfile("pipe", ""), 0010644)},
         "Archive contains an entry that is not a file or folder: pipe"},
    };
    if (have_aes)
        cases.push_back({"encrypted", {zfile("a.lua", "x"), zencrypted(zfile("s.lua", "x"))},
                         "Failed to read archive entry 1: Encryption method not supported"});
    if (have_bzip2)
        cases.push_back({"bzip2", {zfile("b.lua", std::string(100, 'b'), ZIP_CM_BZIP2)},
                         "Failed to read archive entry 0: Compression method not supported"});
    for (const Case& c : cases) {
        TempTree tree;
        const auto r = extract_archive(make_zip(c.entries), tree.path());
        ASSERT_FALSE(r) << c.name;
        // The whole message is compared, not just its beginning.
        EXPECT_EQ(r.error(), c.error_prefix) << c.name;
        EXPECT_FALSE(fs::exists(tree / "b.lua") || fs::exists(tree.path().parent_path() / "b.lua")) << c.name;
    }

    TempTree tree;
    EXPECT_EQ(extract_archive(test::to_bytes("not a zip at all"), tree.path()).error(),
              "Invalid .velplugin archive: Not a zip archive");
    EXPECT_EQ(extract_archive({}, tree.path()).error(), "Invalid .velplugin archive: Not a zip archive");
}

TEST(PackageArchive, ChecksumsAndBoundsAreEnforcedWhileStreaming) {
    TempTree tree;
    auto bytes = make_zip({zfile("a.txt", "checksummed payload", ZIP_CM_STORE)});
    const std::string needle = "checksummed";
    // The entry is stored uncompressed, so its text can be found in the archive bytes. Changing
    // one letter there leaves the recorded CRC as it was, and the two no longer agree.
    auto it = std::search(bytes.begin(), bytes.end(), reinterpret_cast<const std::byte*>(needle.data()),
                          reinterpret_cast<const std::byte*>(needle.data() + needle.size()));
    ASSERT_NE(it, bytes.end());
    *it = std::byte{'C'};
    const auto crc = extract_archive(bytes, tree.path());
    ASSERT_FALSE(crc);
    EXPECT_EQ(crc.error(), "Failed to extract file " + (tree / "a.txt").string() + ": CRC error");

    // 5000 equal letters compress to far less than 4096 bytes, so this passes only if the limit
    // counts unpacked bytes.
    const auto big = make_zip({zfile("big.bin", std::string(5000, 'z'))});
    const auto too_big = extract_archive(big, tree.path(), ArchiveLimits{10, 4096});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Failed to extract file " + (tree / "big.bin").string() +
                                   ": the archive unpacks to more than 4096 bytes");

    const auto many = make_zip({zfile("1", "1"), zfile("2", "2"), zfile("3", "3")});
    EXPECT_EQ(extract_archive(many, tree.path(), ArchiveLimits{2, 1ULL << 30}).error(),
              "Archive contains more than 2 entries");
}

}  // namespace
}  // namespace velkora::plugin::core
