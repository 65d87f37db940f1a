/*
 * Builds small plugin folders under a temporary directory and checks what the scanner and the
 * locale loader make of them. Each test writes manifests and scripts first, then calls the
 * function under test and compares the ids, paths and flags it returns. Where bad input is skipped
 * instead of returned, the log records are the evidence, so a LogCapture has to exist before that
 * call runs.
 */
#include "plugin/core/scan.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "plugin/core/locales.hpp"
#include "support/log_capture.hpp"
#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velkora::test::LogCapture;
using test::manifest_json;
using test::TempTree;
using test::write_file;
using test::write_plugin;

// A set drops order and duplicates: two plugins with one id would look like a single one, so tests
// that care about the count check the vector's size as well.
std::set<std::string> ids_of(const std::vector<ScannedPlugin>& plugins) {
    std::set<std::string> out;
    for (const auto& p : plugins) out.insert(p.manifest.id);
    return out;
}

TEST(PluginScan, FindsPluginFoldersDownToTheMaximumLevel) {
    TempTree tree;
    const fs::path root = tree / "root";
    write_plugin(root / "a", "a");
    write_plugin(root / "group/b", "b");
    // Counting from the root, x is level 1, y 2, z 3 and c 4, so a scan limited to 3 stops just
    // short of it.
    write_plugin(root / "x/y/z/c", "c");     // level 4
    write_plugin(root / "d/inner", "hidden");  // below another plugin
    write_plugin(root / "d", "d");

    // With a limit of 1 the root's direct children are considered, so group/b at level 2 appears
    // first with the limit of 3. The id "hidden" is absent from both results although d/inner is
    // also at level 2: the scan does not look inside a folder that is itself a plugin.
    EXPECT_EQ(ids_of(scan_plugin_roots({root}, 1)), (std::set<std::string>{"a", "d"}));
    EXPECT_EQ(ids_of(scan_plugin_roots({root}, 3)), (std::set<std::string>{"a", "b", "d"}));

    // A root that is itself a plugin is that one plugin.
    const auto self = scan_plugin_roots({root / "d"}, 3);
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].manifest.id, "d");
    EXPECT_EQ(self[0].dir, root / "d");
    EXPECT_EQ(self[0].entry_path, root / "d/main.lua");
    EXPECT_EQ(self[0].manifest_text, manifest_json("d"));
    EXPECT_FALSE(self[0].built_in);

    // Roots are created when missing.
    EXPECT_TRUE(scan_plugin_roots({tree / "new/root"}, 1).empty());
    EXPECT_TRUE(fs::is_directory(tree / "new/root"));
}

TEST(PluginScan, SkipsBadManifestsWithAWarning) {
    TempTree tree;
    const fs::path root = tree / "root";
    write_file(root / "broken/manifest.json", "{\"id\": ");
    // At level 2 this child is well within the limit of 3 used below, so its absence is due to the
    // parent's manifest and not to depth. A manifest that cannot be parsed still claims its
    // folder.
    write_plugin(root / "broken/child", "child");  // hidden by the broken plugin folder
    write_file(root / "noentry/manifest.json", manifest_json("noentry", "effect", "", "missing.lua"));
    write_file(root / "escape/manifest.json", manifest_json("escape", "effect", "", "../main.lua"));
    // The entry is trimmed before it is resolved, which is why the script is written as plain
    // main.lua and the expected path has no spaces.
    write_file(root / "padded/manifest.json", manifest_json("padded", "effect", "", "  main.lua  "));
    write_file(root / "padded/main.lua", "");
    // The byte FF cannot occur in UTF-8, so this manifest fails while being read and must not add
    // a second record to the JSON errors.
    write_file(root / "binary/manifest.json", "\xFF\xFE{}");

    LogCapture logs;
    const auto found = scan_plugin_roots({root}, 3);
    EXPECT_EQ(ids_of(found), (std::set<std::string>{"padded"}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].entry_path, root / "padded/main.lua");

    const auto invalid = logs.with_message("invalid plugin manifest JSON");
    ASSERT_EQ(invalid.size(), 1u);
    // The text written above is seven characters long, counting the space after the colon, and the
    // parser reports the column where the input ran out.
    EXPECT_EQ(invalid[0]["err"], "EOF while parsing a value at line 1 column 7");
    const auto missing = logs.with_message("plugin entry script not found in plugin dir");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["entry"], "missing.lua");
    const auto escape = logs.with_message("invalid plugin entry path");
    ASSERT_EQ(escape.size(), 1u);
    EXPECT_EQ(escape[0]["err"], "Entry script path '../main.lua' cannot escape the plugin directory");
    const auto unreadable = logs.with_message("failed to read plugin manifest");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0]["err"], "stream did not contain valid UTF-8");
}

TEST(PluginScan, SourcesCarryTheBuiltInFlagOfTheirRoot) {
    TempTree tree;
    write_plugin(tree / "user/p", "same");
    write_plugin(tree / "builtin/p", "same");
    // Both folders hold the same id and both come back, in the order of the sources: the scan
    // leaves duplicates for its caller to settle.
    const auto found = scan_plugin_sources({{tree / "user", 1, false}, {tree / "builtin", 1, true}});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found[0].built_in);
    EXPECT_TRUE(found[1].built_in);
}

TEST(PluginScan, DevFolderIdsCreateNothing) {
    TempTree tree;
    const PluginDirs dirs = plugin_base_dirs(tree / "cfg");
    EXPECT_TRUE(plugin_ids_in_folder(dirs).empty());
    // Unlike scan_plugin_roots, which creates a missing root, asking for the ids must leave the
    // disk untouched.
    EXPECT_FALSE(fs::exists(tree / "cfg"));
    write_plugin(dirs.import_plugin_dev / "one/two/p", "deep.dev");
    write_plugin(dirs.import_plugin_dev / "q", "top.dev");
    EXPECT_EQ(plugin_ids_in_folder(dirs), (std::set<std::string>{"deep.dev", "top.dev"}));
}

TEST(PluginLocales, MergesFilesWithTheManifestWhichWins) {
    TempTree tree;
    const fs::path dir = tree / "p";
    write_file(dir / "locales/en.json", R"({"name":"A","menu":{"x":1,"y":2}})");
    // The file stem is trimmed to get the code, so this one counts as "de". The extension match is
    // case-sensitive, which leaves out fr.JSON, and a stem that is blank after trimming gives no
    // locale.
    write_file(dir / "locales/ de .json", R"({"name":"Deutsch"})");
    write_file(dir / "locales/fr.JSON", R"({"name":"ignored"})");
    write_file(dir / "locales/zh.json", R"({"name":"Z"})");
    write_file(dir / "locales/bad.json", "{oops");
    write_file(dir / "locales/ .json", R"({"blank":"stem"})");
    write_file(dir / "locales/notes.txt", "x");
    // Manifest codes are trimmed too, so " zh " meets zh.json, and the empty code is dropped.
    write_file(dir / "manifest.json",
               manifest_json("p", "effect", R"("locales":{"en":{"menu":{"y":3}}," zh ":"flat","":{"x":1}})"));
    write_file(dir / "main.lua", "");
    const auto scanned = read_plugin_manifest(dir, dir / "manifest.json");
    ASSERT_TRUE(scanned);

    LogCapture logs;
    const LocaleList locales = load_plugin_locales(scanned->manifest, dir);
    std::vector<std::string> codes;
    for (const auto& [code, value] : locales) codes.push_back(code);
    // The list is sorted by code, and the indexed checks below depend on that order.
    EXPECT_EQ(codes, (std::vector<std::string>{"de", "en", "zh"}));
    EXPECT_EQ(locales[0].second, json::parse(R"({"name":"Deutsch"})"));
    // Objects merge key by key: x stays 1 from the file, y goes from 2 to the manifest's 3, and
    // the name survives because the manifest does not mention it.
    EXPECT_EQ(locales[1].second, json::parse(R"({"name":"A","menu":{"x":1,"y":3}})"));
    EXPECT_EQ(locales[2].second, json("flat")) << "a manifest string replaces a file object";
    const auto bad = logs.with_message("invalid plugin locale JSON");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0]["target"], "core_lib::plugin::core::locales");
}

}  // namespace
}  // namespace velkora::plugin::core
