#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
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
using server::test_support::all_leds_are;
using server::test_support::WsClient;
using server::test_support::wait_for_json;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kExtensionDevicesPrivateNetwork = test::enter_private_network();

// The core with one test extension installed; `connect_and_go` connects a client subscribed to
// the core's events and then puts the file "go", which the extension waits for, into its data folder.
struct ExtensionRun {
    // An effect plugin installed beside the extension.
    struct Effect {
        std::string id, name, script;
    };

    ExtensionRun(const std::string& id, const std::string& name, const std::string& script,
                 const std::vector<Effect>& effects = {})
        : data_dir(installed(tmp, id, name, script, effects)), core(tmp.path()) {}

    void connect_and_go() {
        const auto port = core.read_port();
        ASSERT_TRUE(port) << core.stderr_text();
        auto connected = WsClient::connect(*port);
        ASSERT_TRUE(connected) << connected.error();
        client = std::move(*connected);
        ASSERT_TRUE(client->await_subscription());
        fs::create_directories(data_dir);
        test::write_file(data_dir / "go", "");
    }

    test::TempDir tmp;
    fs::path data_dir;
    test::CoreUnderTest core;
    std::unique_ptr<WsClient> client;

private:
    // Installs the extension and gives its data folder.
    static fs::path installed(const test::TempDir& tmp, const std::string& id, const std::string& name,
                              const std::string& script, const std::vector<Effect>& effects) {
        if (!kExtensionDevicesPrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
        test::install_lua_plugin(tmp.path() / "config", id, name, "extension", script);
        for (const Effect& effect : effects)
            test::install_lua_plugin(tmp.path() / "config", effect.id, effect.name, "effect", effect.script);
        return plugin::core::plugin_data_dir(tmp.path() / "config", id);
    }
};

// Once the test has connected (the file "go" appears), registers a three-LED strip, writes what
// ext.get_devices answers, colours LED 1 through a lock, and writes the first frame that shows it.
const std::string kScript = std::string(test::kExtensionDataFiles) + R"(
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
    ExtensionRun run("acme.bridge", "Bridge", kScript);
    ASSERT_NO_FATAL_FAILURE(run.connect_and_go());
    auto& core = run.core;
    WsClient& client = *run.client;
    const fs::path& data_dir = run.data_dir;

    // The extension sees its device in the device list, and so does every interface.
    const auto devices = wait_for_json(data_dir / "devices.json", 20s);
    ASSERT_TRUE(devices) << core.core_log();
    ASSERT_EQ(devices->size(), 1u) << devices->dump();
    EXPECT_EQ(devices->at(0).at("port"), "bridge:1");
    EXPECT_EQ(devices->at(0).at("model"), "Bridge Lamp");
    EXPECT_EQ(devices->at(0).at("device_type"), "LedStrip");
    EXPECT_EQ(devices->at(0).at("active_controller_id"), "extension.acme.bridge");
    EXPECT_EQ(devices->at(0).at("outputs").at(0).at("leds_count"), 3);
    const auto changed = client.next_event("devices-changed", [](const json& data) {
        return data.is_array() && data.size() == 1 && data[0].at("port") == "bridge:1";
    });
    EXPECT_TRUE(changed) << changed.error() << "\n" << core.core_log();

    // The device's runner hands its frames to the extension and publishes them.
    const auto frame = wait_for_json(data_dir / "frame.json", 20s);
    ASSERT_TRUE(frame) << core.core_log();
    EXPECT_EQ(*frame, json::parse(R"({"port":"bridge:1","frame":{"strip":[0,0,0,10,20,30,0,0,0]}})"));
    const auto update = client.next_event("device-led-update", [](const json& data) {
        return data.at("port") == "bridge:1" && data.at("colors").size() == 3;
    });
    EXPECT_TRUE(update) << update.error() << "\n" << core.core_log();

    client.close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_EQ(test::count_of(core.core_log(), "extension stopped"), 1u);
}

// Once the test has connected, registers 300 devices of 10 LEDs, and among them one of 70,000
// LEDs in two outputs, each through pcall; writes what every refused registration answered.
const std::string kGreedyScript = std::string(test::kExtensionDataFiles) + R"(
return {
  on_start = function()
    repeat ext.sleep(20) until exists('go')
    local refused = {}
    local function register(device)
      local ok, err = pcall(ext.register_device, device)
      if not ok then refused[device.controller_port] = err end
    end
    for i = 1, 300 do
      register({controller_port = 'small:' .. i, serial_id = 'small' .. i, outputs = {{id = 'strip', leds_count = 10}}})
      if i == 100 then
        register({controller_port = 'large:1', serial_id = 'large1',
                  outputs = {{id = 'a', leds_count = 35000}, {id = 'b', leds_count = 35000}}})
      end
    end
    write('refused.json', ext.json_encode(refused))
  end,
}
)";

// An extension with no permission that asks for 301 devices, one of them of 70,000 LEDs: 256 are
// listed, the others and the large one are refused with the text of their limit, and the core
// answers get_devices all along, each answer taking a small part of the whole registration.
TEST(ExtensionDevicesProcess, AnExtensionGetsAtMost256DevicesOfAtMost65536LedsEach) {
    ExtensionRun run("acme.greedy", "Greedy", kGreedyScript);
    ASSERT_NO_FATAL_FAILURE(run.connect_and_go());
    const auto went = std::chrono::steady_clock::now();
    auto& core = run.core;
    WsClient& client = *run.client;
    client.timeout = 60s;  // a loaded machine answers late; what counts is the ratio below
    const fs::path& data_dir = run.data_dir;

    // The device list is asked for over and over while the extension registers.
    const auto get_devices = [&]() -> std::expected<json, std::string> {
        auto reply = client.call(R"({"jsonrpc":"2.0","id":1,"method":"get_devices","params":{}})");
        client.events.clear();  // the "devices-changed" passed over
        if (!reply) return std::unexpected(reply.error());
        return json::parse(*reply).at("result");
    };
    std::chrono::steady_clock::duration slowest{};
    int asked = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(data_dir / "refused.json") && std::chrono::steady_clock::now() < until) {
        const auto started = std::chrono::steady_clock::now();
        const auto devices = get_devices();
        ASSERT_TRUE(devices) << devices.error() << " after " << asked << " answers\n" << core.core_log();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
        ++asked;
    }
    const auto registering = std::chrono::steady_clock::now() - went;
    const auto refused = wait_for_json(data_dir / "refused.json", 1s);
    ASSERT_TRUE(refused) << core.core_log();
    EXPECT_GT(asked, 0);

    const auto devices = get_devices();
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 256u);
    std::set<std::string> ports;
    for (const auto& device : *devices) ports.insert(device.at("port").get<std::string>());
    EXPECT_TRUE(ports.contains("small:1") && ports.contains("small:256") && !ports.contains("large:1"));

    ASSERT_EQ(refused->size(), 45u) << refused->dump();
    EXPECT_EQ(refused->at("large:1"), "Device 'large:1': LED count 70000 over its outputs exceeds the limit of 65536 per device");
    for (int i = 257; i <= 300; ++i) {
        const std::string small = "small:" + std::to_string(i);
        EXPECT_EQ(refused->value(small, ""),
                  "Device '" + small + "': extension 'acme.greedy' already has 256 devices, the limit per extension");
    }

    client.close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(30s), 0) << core.stderr_text();

    // An answer that waited for the registrations would take about as long as all of them; on a
    // loaded machine every answer takes longer, and so do the registrations.
    const auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("%d answers while the devices were registered in %lld ms, the slowest in %lld ms\n", asked,
                ms(registering), ms(slowest));
    if (registering < 1s)
        GTEST_SKIP() << "the devices were registered in " << ms(registering) << " ms, too fast here to tell an answer "
                     << "that waited for them";
    EXPECT_LT(slowest, registering / 4) << asked << " answers";
}

// Once the test has connected, registers one device per entry of `devices` ({port, outputs}),
// each output a one-LED strip, through pcall; writes what every refused registration answered.
const std::string kManyOutputsScript = std::string(test::kExtensionDataFiles) + R"(
local devices = {
  {'huge:1', 20000}, {'lamp:1', 64}, {'wide:1', 256}, {'wide:2', 256}, {'wide:3', 256}, {'wide:4', 256},
  {'wide:5', 192}, {'wide:6', 257}, {'one:1', 1},
}
return {
  on_start = function()
    repeat ext.sleep(20) until exists('go')
    local refused = {}
    for _, device in ipairs(devices) do
      local port, count = device[1], device[2]
      local outputs = {}
      for i = 1, count do outputs[i] = {id = 'o' .. i, leds_count = 1} end
      local ok, err = pcall(ext.register_device, {controller_port = port, serial_id = port, outputs = outputs})
      if not ok then refused[port] = err end
    end
    write('refused.json', ext.json_encode(refused))
  end,
}
)";

constexpr const char* kSolidEffect = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }
)";

// An extension asks for a device of 20,000 outputs and then for more outputs over its devices
// than it may have: those registrations are refused with the text of their limit, and neither
// listed nor announced, while the devices within the limits are listed and a Lua effect on the
// one of 64 outputs reaches every LED of its frames.
TEST(ExtensionDevicesProcess, AnExtensionGetsAtMost256OutputsADeviceAnd1024OverItsDevices) {
    ExtensionRun run("acme.outputs", "Outputs", kManyOutputsScript, {{"test.solid", "Solid", kSolidEffect}});
    ASSERT_NO_FATAL_FAILURE(run.connect_and_go());
    auto& core = run.core;
    WsClient& client = *run.client;
    const auto refused = wait_for_json(run.data_dir / "refused.json", 120s);
    ASSERT_TRUE(refused) << core.core_log();

    const auto beyond_extension = [](std::string_view port, int owned, int more) {
        return "Device '" + std::string(port) + "': extension 'acme.outputs' already has " + std::to_string(owned) +
               " outputs, " + std::to_string(more) + " more would exceed the limit of 1024 per extension";
    };
    const std::map<std::string, std::string> expected_refusals = {
        {"huge:1", "Device 'huge:1': 20000 outputs exceed the limit of 256 per device"},
        {"wide:4", beyond_extension("wide:4", 832, 256)},
        {"wide:6", "Device 'wide:6': 257 outputs exceed the limit of 256 per device"},
        {"one:1", beyond_extension("one:1", 1024, 1)},
    };
    using Refusals = std::map<std::string, std::string>;
    EXPECT_EQ(refused->get<Refusals>(), expected_refusals);

    client.events.clear();
    auto reply = client.call(R"({"jsonrpc":"2.0","id":1,"method":"get_devices","params":{}})");
    ASSERT_TRUE(reply) << reply.error();
    const json devices = json::parse(*reply).at("result");
    std::map<std::string, std::size_t> listed;
    for (const json& device : devices)
        listed[device.at("port").get<std::string>()] = device.at("outputs").size();
    const std::map<std::string, std::size_t> expected_devices = {
        {"lamp:1", 64}, {"wide:1", 256}, {"wide:2", 256}, {"wide:3", 256}, {"wide:5", 192}};
    EXPECT_EQ(listed, expected_devices);
    // What the registrations announced (the events passed over on the way to the reply).
    std::size_t announcements = 0;
    for (const std::string& event : client.events) {
        const json message = json::parse(event);
        if (message["params"]["event"] != "devices-changed") continue;
        ++announcements;
        for (const json& device : message["params"]["data"])
            EXPECT_FALSE(expected_refusals.contains(device.at("port").get<std::string>())) << device.at("port");
    }
    EXPECT_GT(announcements, 0u);

    ASSERT_TRUE(client.call(R"({"jsonrpc":"2.0","id":2,"method":"set_scope_effect","params":{"port":"lamp:1","effectId":"test.solid"}})"));
    const auto frame = client.next_event(
        "device-led-update",
        [](const json& data) {
            return data.value("port", "") == "lamp:1" && all_leds_are(data, 64, {{"r", 16}, {"g", 32}, {"b", 48}});
        },
        20s);
    EXPECT_TRUE(frame) << frame.error() << "\n" << core.core_log();

    client.close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(30s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::plugin::extension
