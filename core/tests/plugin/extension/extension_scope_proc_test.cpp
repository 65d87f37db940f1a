// The running core with an extension that registers a device and an effect plugin that paints one
// colour: a WebSocket client selects the effect on the device, the device's runner publishes its
// frames and hands them to the extension, and after a restart the device shows the effect again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../server/ws_test_support.hpp"
#include "plugin/core/dirs.hpp"
#include "support/core_process.hpp"

namespace velkora::plugin::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using server::test_support::all_leds_are;
using server::test_support::device_view_when;
using server::test_support::RunningCore;
using server::test_support::wait_for_json;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kExtensionScopePrivateNetwork = test::enter_private_network();

// Registers a three-LED strip at start and writes the first frame that shows the solid colour.
const std::string kBridge = std::string(test::kExtensionDataFiles) + R"(
local seen = false
return {
  on_start = function()
    ext.register_device({controller_port = 'bridge:1', model = 'Bridge Lamp',
                         outputs = {{id = 'strip', leds_count = 3}}})
  end,
  on_device_frame = function(port, frame)
    if seen then return end
    for i = 1, 9, 3 do
      if frame.strip[i] ~= 16 or frame.strip[i + 1] ~= 32 or frame.strip[i + 2] ~= 48 then return end
    end
    seen = true
    write('frame.json', ext.json_encode({port = port, frame = frame}))
  end,
}
)";

constexpr const char* kSolid = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }
)";

// The bridge's view in the device list, once the extension has registered it.
json bridge_view(RunningCore& core) { return device_view_when(core, "bridge:1"); }

// A frame of the bridge in the effect's colour (the data of a "device-led-update").
bool solid_frame(const json& data) {
    return data.value("port", "") == "bridge:1" && all_leds_are(data, 3, {{"r", 16}, {"g", 32}, {"b", 48}});
}

// Reads events until a solid frame arrives; the error says what did not come.
std::expected<json, std::string> next_solid_frame(RunningCore& core, std::chrono::milliseconds deadline = 20s) {
    return core.client->next_event("device-led-update", solid_frame, deadline);
}

TEST(ExtensionScopeProcess, AnEffectSelectedOverTheWebSocketDrivesAnExtensionDeviceAndSurvivesARestart) {
    if (!kExtensionScopePrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
    test::TempDir tmp;
    test::install_lua_plugin(tmp.path() / "config", "acme.bridge", "Bridge", "extension", kBridge);
    test::install_lua_plugin(tmp.path() / "config", "test.solid", "Solid", "effect", kSolid);
    const fs::path data_dir = core::plugin_data_dir(tmp.path() / "config", "acme.bridge");

    {
        RunningCore core(tmp.path());
        const json view = bridge_view(core);
        ASSERT_TRUE(view.is_object()) << core.core.core_log();
        EXPECT_EQ(view["mode"]["selected_effect_id"], nullptr);

        // The runner keeps publishing, paced by its frame rate (about 60 a second): the first solid
        // frame and 30 more take a good part of a second from the selection on, however fast the
        // machine (a slow one only takes longer). The time counts from before the selection, as
        // frames that waited in the socket while the test was busy arrive at once.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(core.call("set_scope_effect", {{"port", "bridge:1"}, {"effectId", "test.solid"}}), nullptr)
            << core.core.core_log();
        const auto first = next_solid_frame(core);
        ASSERT_TRUE(first) << first.error() << "\n" << core.core.core_log();
        for (int frame = 0; frame < 30; ++frame) {
            const auto next = next_solid_frame(core);
            ASSERT_TRUE(next) << "frame " << frame << ": " << next.error();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "more than 120 frames a second";

        // The same colours reach the extension that owns the device.
        const auto frame = wait_for_json(data_dir / "frame.json", 20s);
        ASSERT_TRUE(frame) << core.core.core_log();
        EXPECT_EQ(*frame, json::parse(R"({"port":"bridge:1","frame":{"strip":[16,32,48,16,32,48,16,32,48]}})"));
    }

    // The selection was stored with the device: the restarted core restores it once the extension
    // has registered the device again.
    fs::remove(data_dir / "frame.json");
    RunningCore again(tmp.path());
    const json view = bridge_view(again);
    ASSERT_TRUE(view.is_object()) << again.core.core_log();
    EXPECT_EQ(view["mode"]["selected_effect_id"], "test.solid") << view.dump();
    const auto restored = next_solid_frame(again);
    EXPECT_TRUE(restored) << restored.error() << "\n" << again.core.core_log();
    EXPECT_TRUE(wait_for_json(data_dir / "frame.json", 20s)) << again.core.core_log();
}

// A strip of four LEDs, and an effect that paints cell i of what it renders (10 i, 0, 0).
constexpr const char* kFourLedBridge = R"(
return { on_start = function()
  ext.register_device({controller_port = 'bridge:4', model = 'Grid Lamp', outputs = {{id = 'strip', leds_count = 4, editable = true}}})
end }
)";
constexpr const char* kCells = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 10 * i, 0, 0) end end }
)";

// The red values of the strip's frames; `last` keeps the last one seen.
std::function<bool(const json&)> strip_shows(std::vector<int> reds, std::vector<int>& last) {
    return [reds = std::move(reds), &last](const json& data) {
        if (data.value("port", "") != "bridge:4") return false;
        last.clear();
        for (const json& c : data["colors"]) last.push_back(c.value("r", -1));
        return last == reds;
    };
}

json matrix_segment(std::uint64_t width, std::uint64_t height, const std::vector<int>& map) {
    return json::array({{{"id", "grid"}, {"name", "Grid"}, {"segment_type", "Matrix"},
                         {"leds_count", std::count_if(map.begin(), map.end(), [](int led) { return led >= 0; })},
                         {"matrix", {{"width", width}, {"height", height}, {"map", map}}}}});
}

// A map longer than its grid: the entries past the grid show its last cell. A grid of width or
// height 0 is rendered as one cell, and every LED its map names shows that cell's colour (an
// entry without LED stays black), so that no such matrix stays dark.
TEST(ExtensionScopeProcess, AMatrixMapLightsEveryLedItNamesWhateverTheSizeOfItsGrid) {
    if (!kExtensionScopePrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
    test::TempDir tmp;
    test::install_lua_plugin(tmp.path() / "config", "acme.grid", "Grid", "extension", kFourLedBridge);
    test::install_lua_plugin(tmp.path() / "config", "test.cells", "Cells", "effect", kCells);
    RunningCore core(tmp.path());
    ASSERT_TRUE(device_view_when(core, "bridge:4").is_object()) << core.core.core_log();
    ASSERT_EQ(core.call("set_scope_effect", {{"port", "bridge:4"}, {"effectId", "test.cells"}}), nullptr);

    struct Case {
        std::uint64_t width, height;
        std::vector<int> map;
        std::vector<int> reds;
    };
    // Each case shows other colours than the one before it, so that no frame of the layout before
    // can pass for it.
    const Case cases[] = {
        {2, 1, {0, 1, 2, 3}, {10, 20, 20, 20}},  // two cells, four LEDs
        {0, 1, {0, 1, 2, 3}, {10, 10, 10, 10}},
        {2, 2, {0, 1, 2, 3}, {10, 20, 30, 40}},
        {4, 0, {3, 2, 1, 0}, {10, 10, 10, 10}},
        {0, 4, {0, -1, 2, 3}, {10, 0, 10}},  // three LEDs named, LED 3 past them
        {0, 0, {0, 1, 2, 3}, {10, 10, 10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ASSERT_EQ(core.call("set_output_segments", {{"port", "bridge:4"},
                                                    {"outputId", "strip"},
                                                    {"segments", matrix_segment(c.width, c.height, c.map)}}),
                  nullptr)
            << core.core.core_log();
        std::vector<int> last;
        const auto shown = core.client->next_event("device-led-update", strip_shows(c.reds, last), 10s);
        EXPECT_TRUE(shown) << "the last frame: " << ::testing::PrintToString(last);
    }
}

}  // namespace
}  // namespace velkora::plugin::extension
