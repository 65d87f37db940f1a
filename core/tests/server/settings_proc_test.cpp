// A client of the running core changes its settings over the WebSocket: they are in core.json
// at once and in force again after a restart; it reads the system and the displays of a private
// X server, and turns telemetry off for good.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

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

TEST(CoreSettings, WithoutADisplayGetDisplaysAnswersWhyInsteadOfAnEmptyList) {
    (void)kSettingsPrivateNetwork;
    velkora::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    velkora::test::TempDir tmp;
    RunningCore core(tmp.path());
    EXPECT_EQ(core.call("get_displays"), json({{"error", "Screen capture OS error (XOpenDisplay): 0x00000000"}}));
    EXPECT_EQ(core.call("get_capture_method"), "dxgi") << "the other screen settings still answer";
}

}  // namespace
}  // namespace velkora::server
