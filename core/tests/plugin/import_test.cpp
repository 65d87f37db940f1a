/*
 * Exercises the import of plugins that lie in folders on disk. Plugins copied by hand into
 * plugins/ are first moved to the drop folder; then the drop folder and the development folder are
 * searched, and each plugin found is installed under the SHA-256 of its id and recorded in the
 * registry index. Plugins from the drop folder are removed after success, development plugins stay
 * and are installed again on the next run. Progress is reported around each plugin, through a
 * callback or as events.
 */
#include "plugin/core/import.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/registry_index.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using test::list_tree;
using velkora::test::LogCapture;
using test::read_file;
using test::TempTree;
using test::write_file;
using test::write_plugin;

// What one run produced: the progress reports in the order of the calls, and one result for each
// staged plugin.
struct ImportRun {
    std::vector<api::StartupProgress> reports;
    std::vector<PluginImportResult> results;
};

class StagedImport : public testing::Test {
protected:
    // Relocation has to come before the import, so that a moved plugin is installed in the same
    // run. The index is loaded anew each time, so a second run starts from what the first one
    // saved.
    ImportRun run() {
        ImportRun out;
        ensure_plugin_dirs(dirs);
        relocate_non_hashed_plugins(dirs);
        index = load_registry_index(dirs.plugins);
        out.results = import_staged_plugins(dirs, index, [&](const api::StartupProgress& p) { out.reports.push_back(p); });
        return out;
    }
    // Depends on the id in the manifest and not on the name of the source folder.
    fs::path install_of(std::string_view id) const { return dirs.plugins / sha256_hex(id); }

    TempTree tree;
    // Initialised from tree, so it has to be declared after it.
    PluginDirs dirs = plugin_base_dirs(tree / "cfg");
    api::RegistryIndex index;
};

TEST_F(StagedImport, RelocatesPluginsCopiedStraightIntoThePluginsFolder) {
    write_plugin(dirs.plugins / "MyPlugin", "my.plugin");
    // An install folder is named with lower-case hexadecimal digits, so this name does not count
    // as one and the plugin is relocated.
    write_plugin(dirs.plugins / "ABCDEF0123456789", "upper.hex");  // hexadecimal, but not lower case
    write_file(dirs.plugins / "notes/readme.txt", "no plugin here");
    write_plugin(dirs.plugins / sha256_hex("installed"), "installed");  // a hashed folder stays
    write_file(dirs.plugins / "registry.json", R"({"schemaVersion":1,"plugins":{}})");
    LogCapture logs;
    const ImportRun r = run();

    // Two results for my.plugin and upper.hex: the folder already under its hash is not imported
    // again, and notes has no manifest.
    ASSERT_EQ(r.results.size(), 2u);
    for (const auto& res : r.results) EXPECT_TRUE(res.success) << res.id << ": " << res.error.value_or("");
    EXPECT_TRUE(fs::exists(install_of("my.plugin") / "manifest.json"));
    EXPECT_TRUE(fs::exists(install_of("upper.hex") / "main.lua"));
    EXPECT_FALSE(fs::exists(dirs.plugins / "MyPlugin"));
    EXPECT_FALSE(fs::exists(dirs.import_plugin / "MyPlugin")) << "imported and removed from the drop folder";
    EXPECT_TRUE(fs::exists(dirs.plugins / "notes/readme.txt"));
    EXPECT_TRUE(fs::exists(install_of("installed") / "manifest.json"));
    EXPECT_EQ(logs.with_message("skipping non-plugin directory in plugins/").size(), 1u);
    EXPECT_EQ(logs.with_message("relocated non-hashed plugin to import/plugin/").size(), 2u);

    // Loaded from disk again, to check the saved index and not the one in memory.
    const api::RegistryIndex saved = load_registry_index(dirs.plugins);
    ASSERT_TRUE(saved.plugins.contains("my.plugin"));
    const api::RegistryEntry& e = saved.plugins.at("my.plugin");
    EXPECT_EQ(e.hashed_dir, sha256_hex("my.plugin"));
    EXPECT_EQ(e.type, "effect");
    EXPECT_EQ(e.version, "1.0.0");
    EXPECT_EQ(e.publisher, "Acme");
    EXPECT_EQ(e.source, api::PluginSource::Import);
    ASSERT_TRUE(e.imported_at);
    EXPECT_EQ(e.imported_at->size(), 20u);
}

// The destination holds no plugin, only a file, but its name is taken. The plugin then stays where
// it is, and nothing is merged or overwritten. Only the relocation runs here, not the import.
TEST_F(StagedImport, RelocationLeavesAnOccupiedDestinationAlone) {
    write_plugin(dirs.plugins / "Clash", "clash.a");
    write_file(dirs.import_plugin / "Clash/keep.txt", "already here");
    ensure_plugin_dirs(dirs);
    LogCapture logs;
    relocate_non_hashed_plugins(dirs);
    EXPECT_TRUE(fs::exists(dirs.plugins / "Clash/manifest.json"));
    EXPECT_EQ(logs.with_message("cannot relocate plugin; destination already exists in import/plugin/").size(), 1u);
}

TEST_F(StagedImport, ImportsGroupedPluginsAndReportsProgress) {
    // group has no manifest of its own, so the search goes on inside it. After the import only
    // group/a is removed and the group folder stays.
    write_plugin(dirs.import_plugin / "group/a", "grouped.a");
    write_plugin(dirs.import_plugin_dev / "d", "dev.d");
    const ImportRun r = run();

    EXPECT_TRUE(fs::is_directory(dirs.import_plugin / "group"));
    EXPECT_FALSE(fs::exists(dirs.import_plugin / "group/a"));
    EXPECT_TRUE(fs::exists(dirs.import_plugin_dev / "d/manifest.json")) << "development plugins stay";

    // total, then before and after each plugin, then the end without a current plugin.
    ASSERT_EQ(r.reports.size(), 6u);
    // The numbers are total, completed, succeeded and failed. Two plugins give 1 + 2 * 2 + 1 = 6
    // reports, and the drop folder comes before the development folder.
    EXPECT_EQ(r.reports[0], (api::StartupProgress{2, 0, 0, 0, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(r.reports[1], (api::StartupProgress{2, 0, 0, 0, false, "grouped.a", std::nullopt}));
    EXPECT_EQ(r.reports[2], (api::StartupProgress{2, 1, 1, 0, false, "grouped.a", std::nullopt}));
    EXPECT_EQ(r.reports[3], (api::StartupProgress{2, 1, 1, 0, false, "dev.d", std::nullopt}));
    EXPECT_EQ(r.reports[4], (api::StartupProgress{2, 2, 2, 0, false, "dev.d", std::nullopt}));
    EXPECT_EQ(r.reports[5], (api::StartupProgress{2, 2, 2, 0, false, std::nullopt, std::nullopt}));
}

// Without staged plugins there is not even a first report with a total of 0, and no index is
// written. The folders are still created.
TEST_F(StagedImport, NothingStagedReportsNothingAndWritesNothing) {
    const ImportRun r = run();
    EXPECT_TRUE(r.results.empty());
    EXPECT_TRUE(r.reports.empty());
    EXPECT_FALSE(fs::exists(dirs.plugins / "registry.json"));
    for (const fs::path& d : {dirs.plugins, dirs.data, dirs.import_plugin, dirs.import_plugin_dev})
        EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST_F(StagedImport, DevelopmentPluginsAreReinstalledFreshAndWinOverTheDropFolder) {
    write_plugin(dirs.import_plugin_dev / "dev", "same.id");
    write_file(dirs.import_plugin_dev / "dev/old.lua", "old");
    ASSERT_TRUE(run().results.at(0).success);
    EXPECT_TRUE(fs::exists(install_of("same.id") / "old.lua"));

    fs::remove(dirs.import_plugin_dev / "dev/old.lua");
    // The added "params" member makes this manifest differ from the development one, so the
    // installed text shows which source won.
    write_plugin(dirs.import_plugin / "drop", "same.id", "effect", R"("params":[])");
    const ImportRun second = run();
    // Both plugins are processed although they share an id; the development copy is the one that
    // remains.
    ASSERT_EQ(second.results.size(), 2u);
    EXPECT_FALSE(fs::exists(install_of("same.id") / "old.lua")) << "the install folder is a fresh copy";
    EXPECT_EQ(load_registry_index(dirs.plugins).plugins.at("same.id").source, api::PluginSource::ImportDev);
    EXPECT_EQ(read_file(install_of("same.id") / "manifest.json"), test::manifest_json("same.id"));
}

// The plugin's own data folder is merged into data/, where new files replace old ones and other
// files stay. Folders named data deeper in the plugin are neither installed nor merged.
TEST_F(StagedImport, MergesDataAndLeavesDataFoldersOutOfTheInstall) {
    const fs::path p = dirs.import_plugin_dev / "p";
    write_plugin(p, "with.data");
    write_file(p / "data/settings.json", "new");
    write_file(p / "lib/data/nested.txt", "not copied");
    write_file(p / "lib/util.lua", "u");
    write_file(dirs.data / sha256_hex("with.data") / "settings.json", "old");
    write_file(dirs.data / sha256_hex("with.data") / "user.txt", "mine");
    ASSERT_TRUE(run().results.at(0).success);

    EXPECT_EQ(list_tree(install_of("with.data")),
              (std::set<std::string>{"lib/", "lib/util.lua", "main.lua", "manifest.json"}));
    const fs::path data = dirs.data / sha256_hex("with.data");
    EXPECT_EQ(read_file(data / "settings.json"), "new");
    EXPECT_EQ(read_file(data / "user.txt"), "mine");
}

TEST_F(StagedImport, AFailedCopyKeepsTheWorkingInstallAndTheSource) {
    write_plugin(dirs.import_plugin / "p", "fragile");
    ASSERT_TRUE(run().results.at(0).success);
    // The marker is in no source folder, so it survives only if the install folder is not
    // replaced.
    write_file(install_of("fragile") / "marker", "working install");

    write_plugin(dirs.import_plugin / "p2", "fragile");
    // The link points to nothing, so the manifest can still be read but copying the plugin's files
    // fails.
    fs::create_symlink(tree / "nowhere", dirs.import_plugin / "p2/dangling.lua");
    const ImportRun r = run();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].success);
    ASSERT_TRUE(r.results[0].error);
    EXPECT_TRUE(r.results[0].error->starts_with("Failed to copy plugin files: ")) << *r.results[0].error;
    // The final report still carries the failure count and the last error after the current plugin
    // has been cleared.
    EXPECT_EQ(r.reports.back().failed, 1u);
    EXPECT_EQ(r.reports.back().last_error, r.results[0].error);
    EXPECT_EQ(read_file(install_of("fragile") / "marker"), "working install");
    EXPECT_TRUE(fs::exists(dirs.import_plugin / "p2/manifest.json")) << "a failed plugin stays in the drop folder";
    // Files are copied to a staging folder first, which is how a failed copy leaves the working
    // install untouched. The folder itself may remain, but it must be empty.
    EXPECT_TRUE(fs::is_empty(tree / "cfg/.plugin-staging")) << "no staged copy is left behind";
}

TEST_F(StagedImport, RefreshReportsThroughTheImportEvent) {
    write_plugin(dirs.import_plugin / "p", "refreshed");
    ensure_plugin_dirs(dirs);
    velkora::test::RecordingSink sink;
    // run() is not used here, so the folders are created by hand and the index starts out empty.
    const auto results = refresh_plugin_imports(dirs, index, sink);
    ASSERT_EQ(results.size(), 1u);
    const auto events = sink.events();
    // One plugin gives four events: the total, before the plugin, after it, and the end.
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e.name, "plugin-import-progress");
    // The third event comes after the plugin was imported, so completed is already 1 while the id
    // is still given. The last error is left out when there is none.
    EXPECT_EQ(events[2].data.dump(),
              R"({"operation":"refresh","progress":{"completed":1,"currentPluginId":"refreshed","failed":0,"succeeded":1,"supportsRetry":false,"total":1}})");
}

}  // namespace
}  // namespace velkora::plugin::core
