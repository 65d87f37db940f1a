#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../server/ws_test_support.hpp"
#include "plugin/core/dirs.hpp"
#include "support/core_process.hpp"

namespace velkora::plugin::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using server::test_support::WsClient;
using server::test_support::wait_for_json;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kExtensionDevicesPrivateNetwork = test::enter_private_network();

// Once the test has connected (the file "go" appears), registers a three-LED strip, writes what
// ext.get_devices answers, colours LED 1 through a lock, and writes the first frame that shows it.
constexpr const char* kScript = R"(
local function write(name, text)
  local path = ext.data_dir .. '/' .. name
  local file = assert(io.open(path .. '.tmp', 'w'))
  file:write(text)
  file:close()
  assert(os.rename(path .. '.tmp', path))
end
local function exists(name)
  local file = io.open(ext.data_dir .. '/' .. name)
  if file then file:close() end
  return file ~= nil
end
local seen = false
return {
  on_start = function()
    repeat ext.sleep(20) until exists('go')
    ext.register_device({controller_port = 'bridge:1', model = 'Bridge Lamp', device_type = 'ledstrip',
                         outputs = {{id = 'strip', leds_count = 3}}})
    write('devices.json', ext.json_encode(ext.get_devices()))
    ext.lock_leds('bridge:1', 'strip', {1})
    ext.set_leds('bridge:1', 'strip', {{1, 10, 20, 30}})
  end,
  on_device_frame = function(port, frame)
    if not seen and frame.strip[4] == 10 then
      seen = true
      write('frame.json', ext.json_encode({port = port, frame = frame}))
    end
  end,
}
)";

TEST(ExtensionDevicesProcess, AnInstalledExtensionRegistersADeviceThatTheRunningCoreDrives) {
    if (!kExtensionDevicesPrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
    test::TempDir tmp;
    test::install_lua_plugin(tmp.path() / "config", "acme.bridge", "Bridge", "extension", kScript);
    const fs::path data_dir = core::plugin_data_dir(tmp.path() / "config", "acme.bridge");

    test::CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->await_subscription());
    fs::create_directories(data_dir);
    test::write_file(data_dir / "go", "");

    // The extension sees its device in the device list, and so does every interface.
    const auto devices = wait_for_json(data_dir / "devices.json", 20s);
    ASSERT_TRUE(devices) << core.core_log();
    ASSERT_EQ(devices->size(), 1u) << devices->dump();
    EXPECT_EQ(devices->at(0).at("port"), "bridge:1");
    EXPECT_EQ(devices->at(0).at("model"), "Bridge Lamp");
    EXPECT_EQ(devices->at(0).at("device_type"), "LedStrip");
    EXPECT_EQ(devices->at(0).at("active_controller_id"), "extension.acme.bridge");
    EXPECT_EQ(devices->at(0).at("outputs").at(0).at("leds_count"), 3);
    const auto changed = (*client)->next_event("devices-changed", [](const json& data) {
        return data.is_array() && data.size() == 1 && data[0].at("port") == "bridge:1";
    });
    EXPECT_TRUE(changed) << changed.error() << "\n" << core.core_log();

    // The device's runner hands its frames to the extension and publishes them.
    const auto frame = wait_for_json(data_dir / "frame.json", 20s);
    ASSERT_TRUE(frame) << core.core_log();
    EXPECT_EQ(*frame, json::parse(R"({"port":"bridge:1","frame":{"strip":[0,0,0,10,20,30,0,0,0]}})"));
    const auto update = (*client)->next_event("device-led-update", [](const json& data) {
        return data.at("port") == "bridge:1" && data.at("colors").size() == 3;
    });
    EXPECT_TRUE(update) << update.error() << "\n" << core.core_log();

    (*client)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_EQ(test::count_of(core.core_log(), "extension stopped"), 1u);
}

}  // namespace
}  // namespace velkora::plugin::extension
