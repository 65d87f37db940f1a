// The running core with one device that two extensions register (one logical device, two
// controllers) in a settings folder where no device file can be written: when the extension whose
// controller drives the device is disabled, the device goes on with the other controller, and the
// core goes on serving.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "../server/ws_test_support.hpp"
#include "plugin/core/dirs.hpp"
#include "support/core_process.hpp"

namespace velkora::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using server::test_support::all_leds_are;
using server::test_support::device_view_when;
using server::test_support::RunningCore;
using server::test_support::wait_for_json;

// The same lamp, reached by two extensions. The first registers it at its start; the second once
// the test has seen the first's controller (the file "go" in its data folder), and writes the first
// frame in the effect's colour that reaches its controller.
constexpr const char* kFirstLampExtension = R"(
return {
  on_start = function()
    ext.register_device({controller_port = 'lamp:first', device_path = 'lamp:1', model = 'Shared Lamp',
                         outputs = {{id = 'strip', leds_count = 3}}})
  end,
}
)";

const std::string kSecondLampExtension = std::string(test::kExtensionDataFiles) + R"(
local seen = false
return {
  on_start = function()
    repeat ext.sleep(20) until exists('go')
    ext.register_device({controller_port = 'lamp:second', device_path = 'lamp:1', model = 'Shared Lamp',
                         outputs = {{id = 'strip', leds_count = 3}}})
  end,
  on_device_frame = function(port, frame)
    if seen or frame.strip[1] ~= 16 or frame.strip[2] ~= 32 or frame.strip[3] ~= 48 then return end
    seen = true
    write('frame.json', ext.json_encode({port = port, frame = frame}))
  end,
}
)";

constexpr const char* kLampSolidEffect = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }
)";

// The lamp's view once `accept` holds for it, or null at the deadline.
json lamp_view_when(RunningCore& core, const std::function<bool(const json&)>& accept) {
    return device_view_when(core, "lamp:1", accept);
}

bool solid_lamp_frame(const json& data) {
    return data.value("port", "") == "lamp:1" && all_leds_are(data, 3, {{"r", 16}, {"g", 32}, {"b", 48}});
}

TEST(LostControllerProcess, ADeviceThatLosesItsActiveControllerWhileItsFileCannotBeSavedRunsOnTheOther) {
    test::TempDir tmp;
    const fs::path config = tmp.path() / "config";
    test::install_lua_plugin(config, "acme.lamp_first", "Lamp First", "extension", kFirstLampExtension);
    test::install_lua_plugin(config, "acme.lamp_second", "Lamp Second", "extension", kSecondLampExtension);
    test::install_lua_plugin(config, "test.lamp_solid", "Lamp Solid", "effect", kLampSolidEffect);
    const fs::path second_data = plugin::core::plugin_data_dir(config, "acme.lamp_second");
    // A file where the devices folder belongs: no device configuration can be saved, not even by root.
    test::write_file(config / "devices", "in the way");

    RunningCore core(tmp.path());
    const json first = lamp_view_when(core, [](const json&) { return true; });
    ASSERT_TRUE(first.is_object()) << core.core.core_log();
    EXPECT_EQ(first["active_controller_id"], "extension.acme.lamp_first");

    fs::create_directories(second_data);
    test::write_file(second_data / "go", "");
    const json both = lamp_view_when(core, [](const json& d) { return d["available_controllers"].size() == 2; });
    ASSERT_TRUE(both.is_object()) << core.core.core_log();
    EXPECT_EQ(both["active_controller_id"], "extension.acme.lamp_first") << "the first attached stays active";

    // The extension whose controller drives the lamp goes.
    ASSERT_EQ(core.call("set_extension_plugins_enabled", {{"pluginIds", {"acme.lamp_first"}}, {"enabled", false}}),
              nullptr)
        << core.core.core_log();
    const json left = lamp_view_when(core, [](const json& d) { return d["available_controllers"].size() == 1; });
    ASSERT_TRUE(left.is_object()) << core.core.core_log();
    EXPECT_EQ(left["active_controller_id"], "extension.acme.lamp_second") << left.dump();
    EXPECT_EQ(left["available_controllers"][0]["is_active"], true) << left.dump();
    const std::string failed = "failed to refresh logical device after batched candidate removal";
    EXPECT_NE(core.core.wait_for_log(failed).find(failed), std::string::npos) << "the save failed, and said so";

    // The lamp takes an effect, and its frames reach the controller that is left.
    ASSERT_EQ(core.call("set_scope_effect", {{"port", "lamp:1"}, {"effectId", "test.lamp_solid"}}), nullptr)
        << core.core.core_log() << core.core.stderr_text();
    const auto frame = core.client->next_event("device-led-update", solid_lamp_frame, 20s);
    EXPECT_TRUE(frame) << frame.error() << "\n" << core.core.core_log();
    const auto delivered = wait_for_json(second_data / "frame.json", 20s);
    ASSERT_TRUE(delivered) << core.core.core_log();
    EXPECT_EQ(*delivered, json::parse(R"({"port":"lamp:second","frame":{"strip":[16,32,48,16,32,48,16,32,48]}})"))
        << "the frame went to the second extension's controller";
    EXPECT_TRUE(core.call("get_devices").is_array()) << "the core still serves";
}

}  // namespace
}  // namespace velkora::manager
