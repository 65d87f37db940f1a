// A client of the running core installs a plugin package over the WebSocket: its extension starts
// and answers page messages at once, and the plugins, their origin and their switches are still
// there after a restart, until the client deletes them.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "plugin/tree_fixture.hpp"
#include "plugin/zip_fixture.hpp"
#include "support/core_process.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using plugin::test::manifest_json;
using plugin::test::package_base64;
using plugin::test::zfile;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kPluginMethodsPrivateNetwork = velkora::test::enter_private_network();

// Waits (ten seconds at most) until the core has loaded its plugins.
bool plugins_loaded(RunningCore& core) {
    for (int i = 0; i < 200; ++i) {
        const std::string state = core.call("get_startup_status")["plugins"].value("state", "");
        if (state == "complete" || state == "failed") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

json listed(RunningCore& core, std::string_view list, std::string_view id) {
    const json plugins = core.call("get_plugins");
    for (const json& item : plugins[std::string(list)])
        if (item["id"] == id) return item;
    return nullptr;
}

// The data of the next event of that name, or {"error": why none came}.
json next_event(RunningCore& core, std::string_view name) {
    auto data = core.client->next_event(name);
    return data ? *data : json{{"error", data.error()}};
}

TEST(CorePlugins, APackageInstalledOverTheWebSocketStaysUntilItIsDeleted) {
    (void)kPluginMethodsPrivateNetwork;
    velkora::test::TempDir tmp;
    const std::string data = package_base64({
        zfile("ext/manifest.json", manifest_json("pkg.ext", "extension")),
        zfile("ext/main.lua", "return { on_page_message = function(data) ext.page_emit({echo = data}) end }\n"),
        zfile("fx/manifest.json", manifest_json("pkg.fx", "effect")),
        zfile("fx/main.lua", "return {}\n"),
    });

    {
        RunningCore core(tmp.path());
        ASSERT_TRUE(plugins_loaded(core)) << core.core.stderr_text();
        const json imported = core.call("import_plugin_package", {{"fileName", "pack.velplugin"}, {"data", data}});
        ASSERT_TRUE(imported.contains("sessionId")) << imported;
        auto installed = core.call("install_plugins",
                                   {{"sessionId", imported["sessionId"]}, {"pluginIds", {"pkg.fx", "pkg.ext"}}});
        std::sort(installed.begin(), installed.end());  // in the package's scan order
        EXPECT_EQ(installed, json({"pkg.ext", "pkg.fx"}));
        EXPECT_EQ(listed(core, "effects", "pkg.fx")["installSource"], "package");
        EXPECT_EQ(listed(core, "extensions", "pkg.ext")["enabled"], true);

        EXPECT_EQ(core.call("ext_page_send", {{"extId", "pkg.ext"}, {"data", "ping"}}), nullptr);
        EXPECT_EQ(next_event(core, "ext-page-message:pkg.ext"), json({{"echo", "ping"}}));
        EXPECT_EQ(core.call("set_effect_plugins_enabled", {{"pluginIds", {"pkg.fx"}}, {"enabled", false}}), nullptr);
    }

    RunningCore again(tmp.path());
    ASSERT_TRUE(plugins_loaded(again));
    // The extension starts after the plugins are loaded, and a page message for an extension that
    // is not running yet goes nowhere: wait for its start (the log holds both runs' starts).
    ASSERT_GE(velkora::test::count_of(again.core.wait_for_log("starting extension", 2, 10s), "starting extension"), 2u)
        << "the extension did not start with the core";
    const json fx = listed(again, "effects", "pkg.fx");
    EXPECT_EQ(fx["installSource"], "package");
    EXPECT_EQ(fx["enabled"], false);
    EXPECT_EQ(again.call("ext_page_send", {{"extId", "pkg.ext"}, {"data", "again"}}), nullptr);
    EXPECT_EQ(next_event(again, "ext-page-message:pkg.ext"), json({{"echo", "again"}})) << "started with the core";

    EXPECT_EQ(again.call("delete_plugin", {{"pluginId", "pkg.ext"}}), nullptr);
    EXPECT_EQ(listed(again, "extensions", "pkg.ext"), nullptr);
    EXPECT_EQ(again.call("delete_plugin", {{"pluginId", "pkg.fx"}, {"deleteData", true}}), nullptr);
    EXPECT_EQ(again.call("get_plugins"), json::parse(R"({"controllers":[],"effects":[],"extensions":[]})"));
}

// registry.json does not read, and the place of its copy is taken, so the index cannot be saved:
// the install says so and leaves the installed version as it was.
TEST(CorePlugins, AnInstallWhoseIndexCannotBeSavedReplacesNothing) {
    (void)kPluginMethodsPrivateNetwork;
    velkora::test::TempDir tmp;
    const fs::path config = tmp.path() / "config";
    const fs::path installed = velkora::test::install_lua_plugin(config, "pkg.fx", "Fx", "effect", "-- installed\nreturn {}\n");
    velkora::test::write_file(config / "plugins" / "registry.json", "not an index");
    fs::create_directories(config / "plugins" / "registry.json.bak" / "taken");

    RunningCore core(tmp.path());
    ASSERT_TRUE(plugins_loaded(core)) << core.core.stderr_text();
    ASSERT_NE(listed(core, "effects", "pkg.fx"), nullptr);
    const json imported = core.call("import_plugin_package",
                                    {{"fileName", "fx.velplugin"},
                                     {"data", package_base64({zfile("fx/manifest.json", manifest_json("pkg.fx", "effect")),
                                                            zfile("fx/main.lua", "-- packaged\nreturn {}\n")})}});
    ASSERT_TRUE(imported.contains("sessionId")) << imported;
    const json answer = core.call("install_plugins", {{"sessionId", imported["sessionId"]}, {"pluginIds", {"pkg.fx"}}});
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Failed to back up invalid registry index: ")) << answer;
    EXPECT_EQ(velkora::test::read_file(installed / "main.lua"), "-- installed\nreturn {}\n") << "nothing replaced";
    EXPECT_EQ(velkora::test::read_file(config / "plugins" / "registry.json"), "not an index");
    EXPECT_NE(listed(core, "effects", "pkg.fx"), nullptr) << "the installed version is still there";
}

// A core that ended in the middle of an install left its staged copy behind: the next start
// removes it.
TEST(CorePlugins, TheStartRemovesTheStagedCopyOfAnInstallThatWasCutShort) {
    (void)kPluginMethodsPrivateNetwork;
    velkora::test::TempDir tmp;
    const fs::path staging = tmp.path() / "config" / ".plugin-staging";
    fs::create_directories(staging / "0123456789abcdef-Xy12Zw");
    velkora::test::write_file(staging / "0123456789abcdef-Xy12Zw" / "manifest.json", manifest_json("cut.fx", "effect"));
    velkora::test::write_file(staging / "0123456789abcdef-Xy12Zw" / "main.lua", "return {}\n");

    RunningCore core(tmp.path());
    ASSERT_TRUE(plugins_loaded(core)) << core.core.stderr_text();
    EXPECT_FALSE(fs::exists(staging)) << core.core.core_log();
    EXPECT_EQ(listed(core, "effects", "cut.fx"), nullptr);
}

}  // namespace
}  // namespace velkora::server
