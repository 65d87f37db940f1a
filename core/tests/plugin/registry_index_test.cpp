/*
 * Checks how the plugin index travels between memory and registry.json: entries are put into a
 * RegistryIndex, a save writes it below the plugins folder, and a load reads it back. The written
 * text is compared byte for byte, so layout and key order count as part of the format. An index
 * that cannot be read gives a fresh one on load, and the next save keeps the old bytes in
 * registry.json.bak before replacing them. Each test works in its own temporary tree.
 */
#include "plugin/core/registry_index.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "plugin/core/dirs.hpp"
#include "support/log_capture.hpp"
#include "tree_fixture.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using velkora::test::LogCapture;
using test::read_file;
using test::TempTree;
using test::write_file;

// Holds the exact bytes expected from a save, so a change to the written format has to change this
// file too.
const fs::path kGolden = fs::path(velkora::test::fixtures_dir()) / "plugin/registry.golden.json";

// The folder name is the hash of the id, as the loader demands; an entry with another value would
// come back from a load altered.
api::RegistryEntry entry(std::string_view id, std::string type, std::string version, api::PluginSource source,
                         std::optional<std::string> at = std::nullopt) {
    return api::RegistryEntry{sha256_hex(id), std::move(type), std::move(version), "Acme", source, std::move(at)};
}

TEST(PluginRegistryIndex, WritesTheIndexByteForByte) {
    TempTree tree;
    const fs::path plugins = tree / "cfg/plugins";  // created by the save
    api::RegistryIndex index;
    // This id is inserted twice, and the later entry replaces the earlier one: after the removals
    // below two plugins remain, Zeta and alpha 1.0.
    insert_registry_entry(index, "alpha", entry("alpha", "effect", "0.9", api::PluginSource::Import));
    insert_registry_entry(index, "Zeta", entry("Zeta", "controller", "2.0", api::PluginSource::Package));
    insert_registry_entry(index, "alpha",
                          entry("alpha", "effect", "1.0", api::PluginSource::ImportDev, "2024-03-09T07:05:00Z"));
    insert_registry_entry(index, "gone", entry("gone", "effect", "1", api::PluginSource::Manual));
    remove_registry_entry(index, "gone");
    // Removing an id that is not in the index changes nothing.
    remove_registry_entry(index, "never-there");

    ASSERT_TRUE(save_registry_index(plugins, index));
    EXPECT_EQ(read_file(plugins / "registry.json"), read_file(kGolden));
    // No temporary file may be left beside the index once the save has succeeded.
    EXPECT_FALSE(fs::exists(plugins / "registry.json.tmp"));

    // The "base" functions take the config folder and add "plugins" themselves, so they reach the
    // same file that was saved above through the plugins path. Loading and saving again must not
    // change a byte.
    const api::RegistryIndex back = load_registry_index_from_base(tree / "cfg");
    EXPECT_EQ(back.plugins.size(), 2u);
    ASSERT_TRUE(save_registry_index_to_base(tree / "cfg", back));
    EXPECT_EQ(read_file(plugins / "registry.json"), read_file(kGolden));
}

TEST(PluginRegistryIndex, FallsBackToAFreshIndexAndKeepsTheBadFile) {
    TempTree tree;
    const fs::path plugins = tree / "plugins";
    {
        LogCapture logs;
        const api::RegistryIndex none = load_registry_index(plugins);
        EXPECT_EQ(none.schema_version, 1u);
        EXPECT_TRUE(none.plugins.empty());
        EXPECT_TRUE(logs.records().empty()) << "a missing index is not worth a message";
    }
    // Both texts are well-formed JSON but not an index: one is an array, the other lacks
    // "plugins". On the second round the backup of the first is still there and must give way to
    // the new bytes.
    for (const std::string bad : {"[]", R"({"schemaVersion":1})"}) {
        write_file(plugins / "registry.json", bad);
        LogCapture logs;
        const api::RegistryIndex fresh = load_registry_index(plugins);
        EXPECT_TRUE(fresh.plugins.empty()) << bad;
        ASSERT_EQ(logs.with_message("invalid plugin registry index JSON, starting fresh").size(), 1u) << bad;
        ASSERT_TRUE(save_registry_index(plugins, fresh));
        EXPECT_EQ(read_file(plugins / "registry.json.bak"), bad) << "the unreadable index is kept";
        EXPECT_EQ(read_file(plugins / "registry.json"), "{\n  \"schemaVersion\": 1,\n  \"plugins\": {}\n}");
    }
    // Bytes that are not UTF-8 are no index either (loaded without a message, as a missing one).
    const std::string not_utf8 = "{\"schemaVersion\":1,\"plugins\":{\"caf\xc3\":{}}}";
    write_file(plugins / "registry.json", not_utf8);
    ASSERT_TRUE(save_registry_index(plugins, load_registry_index(plugins)));
    EXPECT_EQ(read_file(plugins / "registry.json.bak"), not_utf8);
    // A good index being replaced needs no backup.
    fs::remove(plugins / "registry.json.bak");
    ASSERT_TRUE(save_registry_index(plugins, api::RegistryIndex{}));
    EXPECT_FALSE(fs::exists(plugins / "registry.json.bak"));
}

// An install keeps an unreadable index aside before it replaces folders, and the save that follows
// finds the copy holding the same bytes: it is not made again. A copy of other bytes is replaced.
TEST(PluginRegistryIndex, LeavesABackupThatAlreadyHoldsTheSameBytes) {
    TempTree tree;
    const fs::path plugins = tree / "plugins";
    const fs::path backup = plugins / "registry.json.bak";
    write_file(plugins / "registry.json", "[]");
    ASSERT_TRUE(keep_invalid_registry_index(plugins));
    EXPECT_EQ(read_file(backup), "[]");
    // Equal bytes cannot show whether the copy was written again, so its time is set back a day: a
    // rewrite would give it a recent one.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(backup, long_ago);

    ASSERT_TRUE(save_registry_index(plugins, api::RegistryIndex{}));
    EXPECT_EQ(fs::last_write_time(backup), long_ago) << "the copy was made again";
    EXPECT_EQ(read_file(backup), "[]");

    // Now the unreadable index differs from the backup, so both the content and the time of the
    // copy must change.
    write_file(plugins / "registry.json", R"({"schemaVersion":1})");
    ASSERT_TRUE(save_registry_index(plugins, api::RegistryIndex{}));
    EXPECT_EQ(read_file(backup), R"({"schemaVersion":1})");
    EXPECT_NE(fs::last_write_time(backup), long_ago);
}

TEST(PluginRegistryIndex, KeepsTheSchemaVersionAndDropsUnknownKeys) {
    TempTree tree;
    const fs::path plugins = tree / "plugins";
    // The version 7 survives the round trip, while "extra" and "x" are lost. A null importedAt is
    // read as absent and is not written back. The hash has to be the right one here, or the load
    // would replace it and log a message.
    write_file(plugins / "registry.json",
               R"({"extra":true,"schemaVersion":7,"plugins":{"a":{"hashedDir":")" + sha256_hex("a") +
                   R"(","type":"effect","version":"1","publisher":"p","source":"manual","importedAt":null,"x":1}}})");
    const api::RegistryIndex index = load_registry_index(plugins);
    EXPECT_EQ(index.schema_version, 7u);
    ASSERT_TRUE(save_registry_index(plugins, index));
    const std::string text = read_file(plugins / "registry.json");
    EXPECT_EQ(text, "{\n  \"schemaVersion\": 7,\n  \"plugins\": {\n    \"a\": {\n      \"hashedDir\": \"" + sha256_hex("a") +
                        "\",\n      \"type\": \"effect\",\n      \"version\": \"1\",\n      \"publisher\": \"p\",\n"
                        "      \"source\": \"manual\"\n    }\n  }\n}");
}

TEST(PluginRegistryIndex, OnlyTakesTheHashedDirThatTheIdHashesTo) {
    TempTree tree;
    const fs::path plugins = tree / "plugins";
    // A path that climbs out, a string that is no full hash, and a proper hash that belongs to
    // another id. The entry is kept each time, with its folder name computed again from "p".
    const std::string entries[] = {"../../etc", "ABCDEF0123456789", sha256_hex("other")};
    for (const std::string& dir : entries) {
        write_file(plugins / "registry.json", R"({"schemaVersion":1,"plugins":{"p":{"hashedDir":")" + dir +
                                                  R"(","type":"effect","version":"1","publisher":"x","source":"import"}}})");
        LogCapture logs;
        const api::RegistryIndex index = load_registry_index(plugins);
        EXPECT_EQ(index.plugins.at("p").hashed_dir, sha256_hex("p")) << dir;
        EXPECT_EQ(logs.with_message("invalid hashedDir in plugin registry index, recomputing").size(), 1u) << dir;
    }
}

TEST(PluginRegistryIndex, ReportsTheFailingStep) {
    TempTree tree;
    // A regular file stands where a parent folder is needed, so creating the plugins folder below
    // it must fail.
    write_file(tree / "file", "x");
    EXPECT_TRUE(save_registry_index(tree / "file/plugins", {}).error().starts_with("Failed to create plugins dir: "));
    fs::create_directories(tree / "plugins/registry.json/inner");  // a folder where the file belongs
    EXPECT_TRUE(save_registry_index(tree / "plugins", {}).error().starts_with("Failed to replace registry index: "))
        << save_registry_index(tree / "plugins", {}).error();
}

TEST(PluginRegistryIndex, ImportTimes) {
    using namespace std::chrono;
    // Fractions of a second are cut off, not rounded: 07:05:00.999 stays 07:05:00. Times before
    // 1970 are raised to the epoch, so 23:00 on the last day of 1969 gives 1970-01-01T00:00:00Z.
    const std::pair<system_clock::time_point, std::string_view> cases[] = {
        {sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + milliseconds{999}, "2024-03-09T07:05:00Z"},
        {sys_days{year{2000} / 2 / 29} + hours{23} + minutes{59} + seconds{59}, "2000-02-29T23:59:59Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {sys_days{year{1969} / 12 / 31} + hours{23}, "1970-01-01T00:00:00Z"},
        {sys_days{year{2100} / 1 / 1}, "2100-01-01T00:00:00Z"},
    };
    for (const auto& [when, text] : cases) EXPECT_EQ(imported_at(when), text);
    // The date takes 10 characters, the T one, the time 8 and the Z one: 20 in all.
    EXPECT_EQ(imported_at_now().size(), 20u);
}

}  // namespace
}  // namespace velkora::plugin::core
