/*
 * Checks which usage events the server reports for a client's requests and for a new connection. A
 * request goes to report_feature_use as method name and parameters; the device it names is looked
 * up in the views held by the recording telemetry, which also collects the resulting events. A
 * connection goes to on_ws_client_connected, which reads app.json from a folder and reports only
 * the name of the configured executable. Both parts compare complete event lists, so extra events,
 * missing ones and a changed order fail.
 */
#include "server/feature_telemetry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "server/server_context.hpp"
#include "telemetry/events.hpp"
#include "support/core_process.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using nlohmann::json;
using test_support::RecordingTelemetry;
using Event = RecordingTelemetry::Event;
using namespace std::chrono_literals;

// Events identify a device by this hash of its id, so neither the id nor the port appears in the
// expected properties.
const std::string kHash = telemetry::short_hash("dev-1");

class FeatureUse : public ::testing::Test {
protected:
    // Device, output and segment each have a different effect, so the effect id in an event tells
    // which level it was taken from. The second device brings the device count to 2, and "speed"
    // of "rainbow" is the only parameter with a known kind.
    FeatureUse() {
        telemetry.devices["COM3"] = json::parse(R"({
            "id": "dev-1", "port": "COM3", "mode": {"effective_effect_id": "rainbow"},
            "outputs": [
                {"id": "out-a", "mode": {"effective_effect_id": "wave"},
                 "segments": [{"id": "seg-1", "mode": {"effective_effect_id": "spark"}},
                              {"id": "seg-2", "mode": {"effective_effect_id": null}}]}
            ]})");
        telemetry.devices["COM9"] = json::parse(R"({"id": "dev-9", "port": "COM9", "mode": {}})");
        telemetry.param_kinds[{"rainbow", "speed"}] = {"slider", "speed"};
    }

    // Clears the recorder first, so the result holds the events of this one request.
    std::vector<Event> report(std::string_view method, std::string_view params) {
        telemetry.clear();
        report_feature_use(context, telemetry, method, json::parse(params));
        return telemetry.events();
    }

    ServerContext context;
    RecordingTelemetry telemetry;
};

// A text is written without quotes, while other values become compact JSON with sorted keys.
TEST(TelemetryValueText, WritesValuesAsLogFieldsShowThem) {
    EXPECT_EQ(telemetry_value_text("abc"), "abc");
    EXPECT_EQ(telemetry_value_text(nullptr), "null");
    EXPECT_EQ(telemetry_value_text(json::parse(R"({"b":[1,"x"],"a":2})")), R"({"a":2,"b":[1,"x"]})");
}

// The hook hands the request to telemetry's feature table with the server's view of the devices.
TEST_F(FeatureUse, ReportsTheEventsOfEachMethod) {
    // Each row holds a method, a space and its parameters. A brightness of 300 is reported as 100,
    // with "wave" as the effect because the request names output "out-a". An effectId that is no
    // text becomes an empty string, and parameter keys are reported in sorted order. Flags differ
    // in how they treat other types: "off":"yes" counts as false, but "enabled":1 counts as true.
    // For set_scope_mode_paused, is_off follows "paused" and not "off". set_output_segments
    // reports the scope "output" even when no output is given.
    const std::pair<std::string_view, std::vector<Event>> cases[] = {
        {R"(set_effect {"port":"COM3","effectId":"fire"})",
          {{"effect_changed", {{"device_id_hash", kHash}, {"effect_id", "fire"}, {"scope", "device"}}}}},
        {R"(set_scope_effect {"port":"COM3","outputId":"out-a","effectId":5})",
          {{"effect_changed", {{"device_id_hash", kHash}, {"effect_id", ""}, {"scope", "output"}}}}},
        {R"(set_scope_brightness {"port":"COM3","outputId":"out-a","brightness":300})",
          {{"brightness_changed", {{"device_id_hash", kHash}, {"value", 100}, {"scope", "output"}}},
           {"params_adjustment", {{"device_id_hash", kHash}, {"effect_id", "wave"}, {"param_key", "brightness"},
                                  {"param_kind", "slider"}, {"adjustment_category", "brightness"}, {"scope", "output"}}}}},
        {R"(update_scope_effect_params {"port":"COM3","params":{"speed":1,"color":"#fff"}})",
          {{"params_updated", {{"device_id_hash", kHash}, {"effect_id", "rainbow"}, {"param_keys", {"color", "speed"}}}},
           {"params_adjustment", {{"device_id_hash", kHash}, {"effect_id", "rainbow"}, {"param_key", "color"},
                                  {"param_kind", "unknown"}, {"adjustment_category", "other"}, {"scope", "device"}}},
           {"params_adjustment", {{"device_id_hash", kHash}, {"effect_id", "rainbow"}, {"param_key", "speed"},
                                  {"param_kind", "slider"}, {"adjustment_category", "speed"}, {"scope", "device"}}}}},
        {R"(update_effect_params {"port":"COM3","effectId":"x","params":[1]})",
          {{"params_updated", {{"device_id_hash", kHash}, {"effect_id", "x"}, {"param_keys", json::array()}}}}},
        {R"(reset_scope_effect_params {"port":"COM3","outputId":"out-a","segmentId":"seg-1"})",
          {{"params_updated", {{"device_id_hash", kHash}, {"effect_id", ""}, {"param_keys", {"__reset__"}}}},
           {"params_adjustment", {{"device_id_hash", kHash}, {"effect_id", "spark"}, {"param_key", "__reset__"},
                                  {"param_kind", "reset"}, {"adjustment_category", "reset"}, {"scope", "segment"}}}}},
        {R"(set_scope_power {"port":"COM3","off":true})",
          {{"power_toggled", {{"device_id_hash", kHash}, {"is_off", true}, {"scope", "device"}}}}},
        {R"(set_scope_mode_paused {"port":"COM3","paused":true,"off":false})",
          {{"power_toggled", {{"device_id_hash", kHash}, {"is_off", true}, {"scope", "device"}}}}},
        {R"(set_all_devices_power {"off":"yes"})", {{"power_toggled", {{"is_off", false}, {"scope", "all"}}}}},
        {R"(flip_scope_layout {"port":"COM3","outputId":"out-a"})",
          {{"layout_modified", {{"device_id_hash", kHash}, {"action", "flip"}}},
           {"feature_call_count", {{"feature_key", "layout"}, {"action", "flip"}, {"method", "flip_scope_layout"},
                                   {"scope", "output"}, {"device_id_hash", kHash}}}}},
        {R"(set_output_segments {"port":"COM3"})",
          {{"layout_modified", {{"device_id_hash", kHash}, {"action", "set_segments"}}},
           {"feature_call_count", {{"feature_key", "layout"}, {"action", "set_segments"}, {"method", "set_output_segments"},
                                   {"scope", "output"}, {"device_id_hash", kHash}}}}},
        {R"(set_scope_screen_region {"port":"COM3"})",
          {{"screen_source_changed", {{"device_id_hash", kHash}}},
           {"feature_call_count", {{"feature_key", "screen_mirror"}, {"action", "select_region"},
                                   {"method", "set_scope_screen_region"}, {"scope", "device"}, {"device_id_hash", kHash}}}}},
        {R"(set_scope_audio_device_index {"port":"COM3","outputId":"out-a"})",
          {{"audio_source_changed", {{"device_id_hash", kHash}}},
           {"feature_call_count", {{"feature_key", "music_reactive"}, {"action", "select_audio_device"},
                                   {"method", "set_scope_audio_device_index"}, {"scope", "output"}, {"device_id_hash", kHash}}}}},
        {R"(set_device_controller {"port":"COM3"})",
          {{"controller_changed", {{"device_id_hash", kHash}, {"new_controller_id", ""}}}}},
        {R"(scan_devices {})", {{"device_scan", {{"manual", true}}}}},
        {R"(set_linked_control {"enabled":true})",
          {{"linked_control_toggled", {{"enabled", true}, {"device_count", 2}}}}},
        {R"(set_effect_plugins_enabled {"pluginIds":"odd","enabled":1})",
          {{"plugin_toggled", {{"plugin_ids", "odd"}, {"plugin_type", "effect"}, {"enabled", true}}}}},
        {R"(set_extension_plugins_enabled {"enabled":false})",
          {{"plugin_toggled", {{"plugin_ids", json::array()}, {"plugin_type", "extension"}, {"enabled", false}}}}},
        // A device that cannot be resolved suppresses the device rows; other methods send nothing.
        {R"(set_scope_power {"port":"COM4","off":true})", {}},
        {R"(set_effect {"effectId":"fire"})", {}},
        {R"(get_devices {"port":"COM3"})", {}},
    };
    for (const auto& [line, expected] : cases) {
        // Splits at the first space only, since the parameters may contain further spaces but a
        // method name has none.
        const auto space = line.find(' ');
        EXPECT_EQ(report(line.substr(0, space), line.substr(space + 1)), expected) << line;
    }
}

class ClientConnected : public ::testing::Test {
protected:
    std::vector<Event> connect() {
        telemetry.clear();
        on_ws_client_connected(dir.path(), telemetry);
        return telemetry.events();
    }
    void write_app_json(const std::string& text) { velkora::test::write_file(dir.path() / "app.json", text); }

    velkora::test::TempDir dir;
    RecordingTelemetry telemetry;
};

// Each row expects exactly one event: a missing, unreadable or unusable setting changes the name
// to "unknown" but does not suppress the event.
TEST_F(ClientConnected, NamesTheConfiguredFrontendExecutable) {
    // Only the last part of the path is reported, after trimming white space: "
    // relative/ui.AppImage \n" gives "ui.AppImage". Paths ending in a slash or a backslash, or in
    // "..", name no file and give "unknown", as do a value that is no text, broken JSON and
    // invalid UTF-8. nullopt stands for no file at all.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {R"({"frontendPath":"/opt/velkora/bin/velkora-shell","other":1})", "velkora-shell"},
        {R"({"frontendPath":"  relative/ui.AppImage \n"})", "ui.AppImage"},
        {R"({"frontendPath":"shell"})", "shell"},
        {std::nullopt, "unknown"},
        {R"({})", "unknown"},
        {R"({"frontendPath":null})", "unknown"},
        {R"({"frontendPath":""})", "unknown"},
        {R"({"frontendPath":" \t "})", "unknown"},
        {R"({"frontendPath":"/opt/velkora/"})", "unknown"},
        {R"({"frontendPath":"C:\\Velkora\\"})", "unknown"},
        {R"({"frontendPath":"/opt/.."})", "unknown"},
        {R"({"frontendPath":7})", "unknown"},
        {"not json", "unknown"},
        {"{\"frontendPath\":\"/opt/x\xff\"}", "unknown"},
    };
    for (const auto& [content, name] : cases) {
        // Removes the file of the previous row, which the nullopt row would otherwise read.
        // Removing a file that does not exist is no error here.
        std::filesystem::remove(dir.path() / "app.json");
        if (content) write_app_json(*content);
        EXPECT_EQ(connect(), (std::vector<Event>{{"ws_client_connected", {{"configured_frontend_executable_name", name}}}}))
            << content.value_or("<no file>");
    }
}

TEST_F(ClientConnected, DoesNotReadTheFileWhileTelemetryIsOff) {
    // A FIFO without writer: opening it for reading would block, so a read shows as a hang.
    const auto fifo = dir.path() / "app.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    telemetry.on = false;
    // Runs on another thread, so that a blocked read can be noticed after the time limit instead
    // of stopping the whole test run.
    auto done = std::async(std::launch::async, [&] { return connect(); });
    const bool finished = done.wait_for(5s) == std::future_status::ready;
    // A reader stuck in open has to be released before the test ends, because get() and the
    // destructor of a future from std::async both wait for the thread. Opening the other end for
    // writing wakes it, and closing that end gives it an end of file.
    if (!finished) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);  // releases the reader
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(finished) << "app.json was opened";
    // With telemetry off the connection event itself is left out as well, not just the
    // executable's name.
    EXPECT_TRUE(done.get().empty());
}

}  // namespace
}  // namespace velkora::server
