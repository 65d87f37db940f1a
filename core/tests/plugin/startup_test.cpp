/*
 * Runs the whole plugin start-up against a temporary config folder and a built-in plugin folder,
 * then inspects the registries, enabled maps, registry index, logs and progress events it leaves
 * behind. The registries and enabled maps are reached through free functions and outlive a single
 * test, so the fixture resets them around each one. A test lays out its files first, calls start
 * and then reads the results; some call start twice to see what a second run changes or keeps.
 */
#include "plugin/core/startup.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/shared_startup_status.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/core/registry_index.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using velkora::test::LogCapture;
using test::TempTree;
using test::write_file;
using test::write_plugin;

// Keeps the registry's order and its duplicates, since the tests compare against exact lists.
template <class Registry>
std::vector<std::string> registry_ids(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.meta.id);
    return out;
}

class CatalogueStartup : public testing::Test {
protected:
    // Start-up runs once per process; each test starts from empty registries.
    void SetUp() override { ASSERT_TRUE(rebuild_plugin_registries_forced({})); }
    // SetUp empties the registries; the enabled maps are cleared here so that a plugin disabled by
    // one test is not still disabled in the next.
    void TearDown() override {
        replace_controller_enabled_states({});
        replace_effect_enabled_states({});
        replace_extension_enabled_states({});
    }
    // Every call shares the fixture's status and sink, so events from a second start in the same
    // test add to those of the first.
    std::expected<void, std::string> start(PluginSourceMode mode, std::optional<fs::path> builtin) {
        return bootstrap_plugins(config, mode, status, sink, builtin);
    }

    // Must stay ahead of config and builtin, whose initialisers use it: members are initialised in
    // the order of declaration.
    TempTree tree;
    fs::path config = tree / "config";
    fs::path builtin = tree / "app/plugins";
    api::SharedStartupStatus status;
    velkora::test::RecordingSink sink;
};

TEST_F(CatalogueStartup, ImportsListsByKindAndLoadsEnabledStates) {
    write_plugin(config / "import/plugin/fx", "user.fx", "effect");
    write_plugin(config / "import/plugin-dev/ctrl", "user.ctrl", "controller", R"("match":{"protocol":"hid"})");
    write_file(config / "import/plugin/broken/manifest.json", test::manifest_json("broken.fx"));
    write_file(config / "import/plugin/broken/main.lua", "");
    // The manifest and script are valid, so the scan accepts this plugin and its id is known. The
    // link to a missing target is what makes the import itself fail later.
    fs::create_symlink(tree / "nowhere", config / "import/plugin/broken/dangling.lua");
    write_plugin(builtin / "bfx", "builtin.fx", "effect");
    write_file(config / "plugins.json", R"({"effectPlugins":{"builtin.fx":false},"controllerPlugins":{"user.ctrl":true}})");

    LogCapture logs;
    ASSERT_TRUE(start(PluginSourceMode::All, builtin));

    // Imported plugins come before built-in ones, and the comparison depends on that order.
    EXPECT_EQ(registry_ids(*effect_registry()), (std::vector<std::string>{"user.fx", "builtin.fx"}));
    EXPECT_EQ(registry_ids(*controller_registry()), (std::vector<std::string>{"user.ctrl"}));
    EXPECT_TRUE(extension_registry()->entries.empty());
    EXPECT_FALSE(effect_enabled_states().is_plugin_enabled("builtin.fx"));
    // user.fx has no entry in plugins.json, and a plugin without an entry counts as enabled.
    EXPECT_TRUE(effect_enabled_states().is_plugin_enabled("user.fx"));
    EXPECT_TRUE(controller_enabled_states().is_plugin_enabled("user.ctrl"));

    const api::RegistryIndex index = load_registry_index(config / "plugins");
    // The index records the two plugins that were imported. The built-in one and the failed one
    // have no place in it.
    EXPECT_EQ(index.plugins.size(), 2u);
    EXPECT_EQ(index.plugins.at("user.ctrl").source, api::PluginSource::ImportDev);

    // The failed plugin is a warning, not a failed start.
    const auto failed = logs.with_message("failed to import plugin on startup");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["id"], "broken.fx");
    EXPECT_EQ(logs.with_message("imported plugin on startup").size(), 2u);
    const auto span_records = logs.with_message("imported plugin on startup");
    // The record carries the span that was open when it was logged, which ties the import to the
    // initialisation phase.
    EXPECT_EQ(span_records[0].value("span", nlohmann::json()).value("name", ""), "plugins.initialize");

    // Progress went to the plugins phase of the start-up status.
    const api::StartupStatus now = status.snapshot();
    ASSERT_TRUE(now.plugins.progress);
    EXPECT_EQ(now.plugins.progress->total, 3u);
    EXPECT_EQ(now.plugins.progress->succeeded, 2u);
    EXPECT_EQ(now.plugins.progress->failed, 1u);
    // The counts remain readable after the run, while the current plugin id is cleared because no
    // import is in progress.
    EXPECT_FALSE(now.plugins.progress->current_plugin_id);
    for (const auto& name : sink.names()) EXPECT_EQ(name, "startup-status-changed");
    EXPECT_EQ(sink.names().size(), 8u);  // total, 2 per plugin, end
}

TEST_F(CatalogueStartup, RemovesWhatInterruptedInstallsLeftInTheStagingFolder) {
    const fs::path staging = config / ".plugin-staging";
    // The folder name is the hash of the plugin id plus a suffix, the shape of a staged copy.
    write_plugin(staging / (sha256_hex("half.fx") + "-Ab12Cd"), "half.fx", "effect");
    write_file(tree / "elsewhere/keep.txt", "kept");
    fs::create_directories(staging);
    // The link points out of the staging folder. Clean-up that followed it would delete keep.txt,
    // so the file's survival is checked below.
    fs::create_directory_symlink(tree / "elsewhere", staging / "link");

    LogCapture logs;
    ASSERT_TRUE(start(PluginSourceMode::All, std::nullopt));
    // symlink_status does not follow links, so a dangling link left at this path would still count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_EQ(test::read_file(tree / "elsewhere/keep.txt"), "kept") << "a link is removed, not followed";
    EXPECT_TRUE(effect_registry()->entries.empty()) << "a staged copy is no plugin";
    const auto removed = logs.with_message("removed the staged copies of interrupted plugin installs");
    ASSERT_EQ(removed.size(), 1u);
    // The half-installed copy and the link count as one each; the files inside the copy are not
    // counted.
    EXPECT_EQ(removed[0]["count"], 2);

    // Without anything left there, a start says nothing of it.
    LogCapture quiet;
    ASSERT_TRUE(start(PluginSourceMode::All, std::nullopt));
    EXPECT_TRUE(quiet.with_message("removed the staged copies of interrupted plugin installs").empty());
}

TEST_F(CatalogueStartup, BundledOnlyTouchesNoUserFolder) {
    write_plugin(builtin / "bfx", "bundled.fx", "effect");
    write_plugin(config / "import/plugin/fx", "dropped.fx", "effect");
    write_plugin(config / "plugins/MyPlugin", "user.fx", "effect");
    write_file(config / "plugins/registry.json", "not json");
    // This mode must not clean the staging folder either, so the leftover copy has to survive the
    // start.
    write_file(config / ".plugin-staging/copy/manifest.json", "{}");

    LogCapture logs;
    ASSERT_TRUE(start(PluginSourceMode::BundledOnly, builtin));
    EXPECT_TRUE(fs::exists(config / ".plugin-staging/copy/manifest.json"));
    EXPECT_EQ(registry_ids(*effect_registry()), (std::vector<std::string>{"bundled.fx"}));
    EXPECT_EQ(logs.with_message("bundled-only plugin mode enabled").size(), 1u);
    EXPECT_TRUE(fs::exists(config / "import/plugin/fx/manifest.json"));
    EXPECT_TRUE(fs::exists(config / "plugins/MyPlugin/manifest.json"));
    // The broken index is neither repaired nor replaced: the text is compared in full.
    EXPECT_EQ(test::read_file(config / "plugins/registry.json"), "not json");
    EXPECT_FALSE(fs::exists(config / "data"));
    // Nothing is imported in this mode, so there is no progress to report.
    EXPECT_TRUE(sink.names().empty());

    // Without a built-in folder there is nothing to scan: the registries stay as they are.
    ASSERT_TRUE(start(PluginSourceMode::BundledOnly, tree / "no/plugins"));
    EXPECT_EQ(registry_ids(*effect_registry()), (std::vector<std::string>{"bundled.fx"}));
}

TEST_F(CatalogueStartup, EnabledMapsThatCannotBeLoadedLeaveEverythingEnabled) {
    // Starts out disabled, so the last check of this test can pass only if a start has replaced
    // this map.
    replace_effect_enabled_states({{"x", false}});
    // The value 1 is not a boolean. All three maps come from this one file, so a bad effect entry
    // also stops the controller and extension maps from loading, and each of them logs its own
    // warning while the start still succeeds.
    write_file(config / "plugins.json", R"({"effectPlugins":{"x":1}})");
    LogCapture logs;
    ASSERT_TRUE(start(PluginSourceMode::All, std::nullopt));
    EXPECT_EQ(logs.with_message("failed to load effect plugin enabled map").size(), 1u);
    EXPECT_EQ(logs.with_message("failed to load controller plugin enabled map").size(), 1u);
    EXPECT_EQ(logs.with_message("failed to load extension plugin enabled map").size(), 1u);

    fs::remove(config / "plugins.json");
    ASSERT_TRUE(start(PluginSourceMode::All, std::nullopt));
    EXPECT_TRUE(effect_enabled_states().is_plugin_enabled("x")) << "a missing file is an empty map";
}

}  // namespace
}  // namespace velkora::plugin::core
