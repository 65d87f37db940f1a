// A client of the running core changes its settings over the WebSocket: they are in core.json
// at once and in force again after a restart; it reads the system and the displays of a private
// X server, and turns telemetry off for good. Without a display server the core says why in the
// terms of the system it runs on.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kSettingsPrivateNetwork = velkora::test::enter_private_network();

TEST(CoreSettings, ChangedOverTheWebSocketAreSavedAndComeBackAfterARestart) {
    (void)kSettingsPrivateNetwork;
    velkora::testing::PrivateDisplay display("1024x768x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
    velkora::testing::ScopedEnv on_display("DISPLAY", display.name());
    velkora::test::TempDir tmp;
    const auto core_json = [&] { return json::parse(velkora::test::read_file(tmp.path() / "config" / "core.json")); };
    const auto telemetry_json = [&] {
        return json::parse(velkora::test::read_file(tmp.path() / "config" / "telemetry.json"));
    };

    {
        RunningCore core(tmp.path());
        for (const char* method : {"get_startup_status", "get_audio_devices", "get_displays", "get_core_config_dir",
                                   "get_capture_fps", "get_capture_method", "get_capture_max_pixels",
                                   "get_linked_control", "get_shortcuts_config", "get_system_info",
                                   "get_telemetry_enabled"})
            EXPECT_FALSE(core.call(method).contains("error")) << method;  // all linked into the core
        EXPECT_EQ(core.call("get_capture_fps"), 30);
        EXPECT_EQ(core.call("set_capture_fps", {{"fps", 45}}), nullptr);
        EXPECT_EQ(core.call("set_capture_method", {{"method", "gdi"}}), nullptr);
        EXPECT_EQ(core.call("set_capture_max_pixels", {{"maxPixels", 2000000}}), nullptr);
        EXPECT_EQ(core.call("set_linked_control", {{"enabled", true}}), nullptr);
        EXPECT_EQ(core.call("set_capture_method", {{"method", "DXGI"}}), json({{"error", "Unknown capture method: DXGI"}}));
        EXPECT_EQ(core_json()["screenCapture"], json({{"fps", 45}, {"maxPixels", 2073600}, {"method", "gdi"}}));
        EXPECT_EQ(core_json()["linkedControl"], true);

        const json info = core.call("get_system_info");
        ASSERT_TRUE(info.is_object()) << info;
        for (const char* key : {"os", "motherboard", "bios", "cpu", "gpu", "ram"}) EXPECT_TRUE(info.contains(key)) << key;
        const json displays = core.call("get_displays");
        ASSERT_EQ(displays.size(), 1u) << displays;
        EXPECT_EQ(displays[0]["index"], 0);
        EXPECT_EQ(displays[0]["width"], 1024);
        EXPECT_EQ(displays[0]["height"], 768);
        EXPECT_EQ(displays[0]["is_hdr"], false);

        EXPECT_EQ(core.call("get_telemetry_enabled"), true);
        EXPECT_EQ(core.call("set_telemetry_enabled", {{"enabled", false}}), nullptr);
        EXPECT_EQ(core.call("get_telemetry_enabled"), false);
        EXPECT_EQ(telemetry_json()["enabled"], false);
    }

    RunningCore again(tmp.path());
    EXPECT_EQ(again.call("get_capture_fps"), 45);
    EXPECT_EQ(again.call("get_capture_method"), "gdi");
    EXPECT_EQ(again.call("get_capture_max_pixels"), 2073600);
    EXPECT_EQ(again.call("get_linked_control"), json({{"enabled", true}}));
    EXPECT_EQ(again.call("get_telemetry_enabled"), false);
    EXPECT_EQ(again.call("get_core_config_dir"), (tmp.path() / "config").string());
}

// Registers a strip of three LEDs.
constexpr const char* kStrip = R"(
return { on_start = function()
  ext.register_device({controller_port = 'strip:1', model = 'Strip', outputs = {{id = 'strip', leds_count = 3}}})
end }
)";
constexpr const char* kSolid = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }
)";

// The core started where the display it is given has no server (a user service that starts
// before the desktop, say), with an extension's device running an effect: get_displays answers
// why, naming the X call and the display, the other screen settings still answer, and nothing
// that it logs or answers names a Windows service.
TEST(CoreSettings, WithoutADisplayServerItSaysWhyInLinuxTerms) {
    (void)kSettingsPrivateNetwork;
    velkora::testing::ScopedEnv dead_display("DISPLAY", ":65002");  // a number that no test server takes
    velkora::test::TempDir tmp;
    velkora::test::install_lua_plugin(tmp.path() / "config", "acme.strip", "Strip", "extension", kStrip);
    velkora::test::install_lua_plugin(tmp.path() / "config", "test.solid", "Solid", "effect", kSolid);
    std::string answers;
    {
        RunningCore core(tmp.path());
        ASSERT_TRUE(device_view_when(core, "strip:1").is_object()) << core.core.core_log();
        ASSERT_EQ(core.call("set_scope_effect", {{"port", "strip:1"}, {"effectId", "test.solid"}}), nullptr);
        const auto frame = core.client->next_event("device-led-update", [](const json& data) {
            return data.value("port", "") == "strip:1" && all_leds_are(data, 3, {{"r", 16}, {"g", 32}, {"b", 48}});
        });
        ASSERT_TRUE(frame) << frame.error() << "\n" << core.core.core_log();

        const json displays = core.call("get_displays");
        EXPECT_EQ(displays, json({{"error", "Screen capture OS error (XOpenDisplay, display :65002): no X server "
                                            "accepted the connection"}}));
        EXPECT_EQ(core.call("get_capture_method"), "dxgi") << "the other screen settings still answer";
        for (const char* method : {"get_system_info", "get_audio_devices", "get_startup_status"})
            answers += core.call(method).dump() + "\n";
        answers += displays.dump();
    }

    // The text log, every record of all.log (fields included) and the console copy.
    const fs::path logs = tmp.path() / "logs";
    std::string all_records;
    for (const json& record : velkora::test::all_log_records(velkora::test::read_file(logs / "all.log")))
        all_records += record.dump() + "\n";
    ASSERT_NE(all_records.find("process watcher polls the process list"), std::string::npos) << all_records;
    const std::pair<std::string, std::string> texts[] = {
        {"core.log", velkora::test::read_file(logs / "core.log")},
        {"all.log", all_records},
        {"standard error", velkora::test::read_file(tmp.path() / "stderr.txt")},
        {"answers", answers},
    };
    for (const auto& [where, text] : texts)
        for (const char* word : {"WMI", "DXGI", "Windows", "windows", "Win32", "HKEY", "PowerShell", "Explorer", ".exe",
                                 "DLL", "0x00000000"})
            EXPECT_EQ(velkora::test::count_of(text, word), 0u) << where << " names " << word << ":\n" << text;
}

}  // namespace
}  // namespace velkora::server
