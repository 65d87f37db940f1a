// A client of the running core installs a package whose `.velignore` holds long runs of "**/"
// segments, beside a dozen files a few folders deep: the import and the install answer, the core
// answers another client meanwhile, and the rules hold (what they name is left out, the rest is
// installed). Matching such a rule by backtracking takes exponentially many steps in the length
// of the run, and the install did not answer for minutes.

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/core/dirs.hpp"
#include "plugin/tree_fixture.hpp"
#include "plugin/zip_fixture.hpp"
#include "support/core_process.hpp"
#include "support/ws_client.hpp"

namespace velkora::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::zfile;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kPackageIgnorePrivateNetwork = velkora::test::enter_private_network();

std::string repeated(std::string_view part, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += part;
    return out;
}

std::string request(int id, std::string_view method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The reply to request `id` (events and other replies passed over), or {"error": why none came}.
json reply_to(velkora::test::WsClient& client, int id, std::chrono::steady_clock::time_point until) {
    for (;;) {
        auto text = client.read_text_until(until, "the reply to request " + std::to_string(id));
        if (!text) return json{{"error", text.error()}};
        const json message = json::parse(*text, nullptr, false);
        if (!message.is_object() || message.value("id", -1) != id) continue;
        if (message.contains("error")) return json{{"error", message["error"]["message"]}};
        return message["result"];
    }
}

TEST(CorePackageInstall, AnIgnoreFileWithLongRunsOfDoubleStarsInstallsPromptly) {
    (void)kPackageIgnorePrivateNetwork;
    const std::string run = repeated("**/", 40);
    const std::string deep = "p/lib/a/b/c/d/e/f/g/h/";
    std::vector<test::ZipEntry> entries = {
        zfile("p/manifest.json", test::manifest_json("test.hostile")),
        zfile("p/main.lua", "return {}\n"),
        zfile("p/.velignore", run + "secret.lua\n" + run + "cache/\n" + run + "q/" + run + "nothing.lua\n"),
        zfile("p/lib/a/b/secret.lua", "x"),
        zfile("p/lib/a/cache/blob.bin", "x"),
    };
    for (int i = 0; i < 6; ++i) entries.push_back(zfile(deep + "mod" + std::to_string(i) + ".lua", "x"));
    for (int i = 0; i < 4; ++i) entries.push_back(zfile("p/lib/a/b/c/part" + std::to_string(i) + ".lua", "x"));
    const std::string data = test::package_base64(entries);

    velkora::test::TempDir tmp;
    velkora::test::CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto installer = velkora::test::WsClient::connect(*port);
    auto other = velkora::test::WsClient::connect(*port);
    ASSERT_TRUE(installer && other) << core.stderr_text();

    // The plugins are loaded before the package comes (ten seconds at most).
    const auto loaded_by = std::chrono::steady_clock::now() + 10s;
    for (int id = 1;; ++id) {
        (*other)->send_text(request(id, "get_startup_status", json::object()));
        const json status = reply_to(**other, id, loaded_by);
        ASSERT_FALSE(status.contains("error")) << status;
        const std::string state = status["plugins"].value("state", "");
        if (state == "complete" || state == "failed") break;
        ASSERT_LT(std::chrono::steady_clock::now(), loaded_by) << "the plugins did not load";
        std::this_thread::sleep_for(50ms);
    }

    // Generous deadlines: each answer takes milliseconds on a sound matcher.
    (*installer)->send_text(request(1, "import_plugin_package", {{"fileName", "hostile.velplugin"}, {"data", data}}));
    const json imported = reply_to(**installer, 1, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(imported.contains("sessionId")) << imported;
    ASSERT_EQ(imported["plugins"].size(), 1u) << imported;

    (*installer)->send_text(
        request(2, "install_plugins", {{"sessionId", imported["sessionId"]}, {"pluginIds", {"test.hostile"}}}));
    // The other client is answered while the install runs (or once it is done).
    (*other)->ping("meanwhile");
    (*other)->send_text(request(100, "get_core_config_dir", json::object()));
    EXPECT_FALSE(reply_to(**other, 100, std::chrono::steady_clock::now() + 30s).contains("error"));
    EXPECT_EQ((*other)->pongs, std::vector<std::string>{"meanwhile"});
    EXPECT_EQ(reply_to(**installer, 2, std::chrono::steady_clock::now() + 60s), json({"test.hostile"}));

    const fs::path installed = core.config_dir / "plugins" / core::sha256_hex("test.hostile");
    for (const char* kept : {"manifest.json", "main.lua", ".velignore", "lib/a/b/c/d/e/f/g/h/mod0.lua",
                             "lib/a/b/c/d/e/f/g/h/mod5.lua", "lib/a/b/c/part3.lua"})
        EXPECT_TRUE(fs::is_regular_file(installed / kept)) << kept;
    for (const char* left_out : {"lib/a/b/secret.lua", "lib/a/cache"})
        EXPECT_FALSE(fs::exists(installed / left_out)) << left_out;

    (*installer)->close();
    (*other)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::plugin
