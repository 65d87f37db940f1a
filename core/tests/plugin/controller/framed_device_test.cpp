// End to end in one process, the device manager's probe over real controller plugins on
// pseudo-terminal "devices" that the serial enumerator lists: a plugin that speaks a small framed
// protocol, attached as a logical device and driven by frames given to its controller; and a
// hot-plug whose probe meets a plugin call that never returns.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "controller_fixture.hpp"
#include "manager/device_manager.hpp"
#include "manager/discovery.hpp"
#include "manager/inventory.hpp"
#include "manager/probe.hpp"
#include "plugin/core/scan.hpp"
#include "support/recording_sink.hpp"

namespace velkora::plugin::controller {
namespace {

// The device manager over the real plugin factory: the plugins of `registry`, in its order, probe
// the ports that `serial` lists, on the fake HID back-end and the hand-moved clock of `fakes`.
struct ProbingManager {
    ProbingManager() {
        manager::DeviceManagerServices services;
        services.hid = fakes.hid;
        services.serial = serial;
        services.plugins = std::make_shared<LuaControllerFactory>(
            fakes.services(), [registry = registry] { return std::shared_ptr<const core::ControllerRegistry>(registry); },
            &enabled);
        manager = manager::preload_device_configs(config.path(), std::move(services));
    }
    void list_ports(const std::vector<std::string>& names) {
        std::vector<platform::SerialPortInfo> ports;
        for (const std::string& name : names) ports.push_back({name, {}, {}, {}, {}, {}});
        serial->set(std::move(ports));
    }

    test::Services fakes;
    std::shared_ptr<platform::FakeSerialEnumerator> serial = std::make_shared<platform::FakeSerialEnumerator>();
    std::shared_ptr<core::ControllerRegistry> registry = std::make_shared<core::ControllerRegistry>();
    core::PluginEnabledStates enabled;
    const plugin::test::TempTree config;
    std::shared_ptr<manager::DeviceManager> manager;
};

// Handshake: the core sends 01 '?', the device answers "VK01". Frame: AA, the LED count (two
// bytes, high first), three bytes per LED, then the XOR of the colour bytes. Goodbye: 02.
constexpr const char* kFramedPlugin = R"(
local function xor_all(s)
    local x = 0
    for i = 1, #s do x = x ~ s:byte(i) end
    return x
end
return {
    on_validate = function()
        device:clear_input()
        device:write({ 0x01, 0x3F })
        local reply = ''
        for _ = 1, 20 do
            reply = reply .. device:read(4 - #reply, 250)
            if #reply == 4 then break end
        end
        return reply == 'VK01'
    end,
    on_init = function()
        device:set_model('Framed Strip')
        device:add_output('strip', 4)
    end,
    on_tick = function()
        local rgb = device:get_rgb_bytes('strip')
        local n = device:output_led_count('strip')
        device:write(string.char(0xAA, n >> 8, n & 0xFF) .. rgb .. string.char(xor_all(rgb)))
    end,
    on_shutdown = function() device:write(2) end,
}
)";

constexpr const char* kManifest = R"({"id": "test.framed", "version": "1.0.0", "name": "Framed", "publisher": "Test",
  "type": "controller", "language": "lua", "entry": "main.lua",
  "match": {"protocol": "serial", "baud_rate": 57600}})";

TEST(FramedSerialDevice, IsProbedAttachedAndDrivenThroughTheDeviceManager) {
    plugin::test::TempTree tree;
    plugin::test::write_file(tree / "plugin/manifest.json", kManifest);
    plugin::test::write_file(tree / "plugin/main.lua", kFramedPlugin);
    const auto scanned = core::read_plugin_manifest(tree / "plugin", tree / "plugin/manifest.json");
    ASSERT_TRUE(scanned);
    auto entry = core::controller_entry_from_scan(*scanned, core::plugin_meta_from_scan(*scanned));
    ASSERT_TRUE(entry) << entry.error();
    ProbingManager rig;
    rig.registry->entries.push_back(std::move(*entry));
    auto pty = test::open_pty();
    rig.list_ports({pty.device_name()});
    auto& manager = rig.manager;

    // The device answers the handshake while the probe waits for it.
    std::string hello;
    std::thread device_side([&] {
        hello = pty.read(2, 5000);
        pty.write("VK01");
    });
    const auto changes = manager::apply_native_probe(*manager, nullptr);
    device_side.join();
    EXPECT_EQ(hello, "\x01?");
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_EQ(changes.added[0].port, pty.device_name());

    manager::SharedController controller;
    {
        std::lock_guard lock(manager->table.mutex);
        const auto& device = manager->table.devices.at(pty.device_name());
        controller = manager::active_controller(device).controller;
        EXPECT_EQ(device.device_id, "unknown-Framed_Strip-unknown");
    }
    ASSERT_TRUE(controller);
    EXPECT_EQ(rig.fakes.serial->opened.at(0).second.baud_rate, 57600u);

    const std::vector<std::uint8_t> colors{255, 0, 0, 0, 255, 0, 0, 0, 255, 16, 32, 48};
    const auto updated = controller->with([&](manager::Controller& c) { return c.update({{"strip", colors}}); });
    ASSERT_TRUE(updated) << updated.error();
    std::string expected = "\xAA";
    expected += '\0';
    expected += '\x04';
    expected.append(colors.begin(), colors.end());
    expected += static_cast<char>(255 ^ 255 ^ 255 ^ 16 ^ 32 ^ 48);
    EXPECT_EQ(pty.read(expected.size(), 2000), expected);

    // Taking the device away says goodbye.
    controller.reset();
    EXPECT_TRUE(manager::remove_candidate(*manager, pty.device_name(), nullptr));
    EXPECT_EQ(pty.read(1, 2000), "\x02");
}

// A hot-plug brings two terminals; the first plugin's on_validate never returns on the first of
// them. The probe ends that call once it has run its time limit of the probe's clock and tries the
// next plugin, which takes the other terminal: the hot-plug completes and publishes that device,
// and the failed attempt names the call and the limit.
TEST(HotplugProbe, EndsAPluginCallThatNeverReturnsAtItsTimeLimit) {
    velkora::test::LogCapture logs;
    auto hung = test::open_pty();
    auto steady = test::open_pty();
    test::ControllerPlugin hangs("return { on_validate = function()\n"
                                 "  if device.controller_port == '" + hung.device_name() + "' then\n"
                                 "    print('hanging') while true do end\n"
                                 "  end\n"
                                 "  return false\n"
                                 "end }",
                                 core::MatchProtocol::Serial, "test.hangs");
    test::ControllerPlugin takes("return { on_validate = function() return device.controller_port == '" +
                                     steady.device_name() + "' end,\n"
                                     "  on_init = function() device:add_output('strip', 2) end }",
                                 core::MatchProtocol::Serial, "test.takes");
    ProbingManager rig;
    rig.registry->entries = {hangs.entry(), takes.entry()};
    rig.list_ports({hung.device_name(), steady.device_name()});
    const auto sink = std::make_shared<velkora::test::RecordingSink>();

    auto plugged = std::async(std::launch::async, [&] {
        manager::reconcile_inventory(*rig.manager, manager::ReconcileReason::hotplug, sink);
    });
    ASSERT_TRUE(test::printed(logs, "hanging"));
    rig.fakes.clock.advance(kProbeCallLimit);
    ASSERT_EQ(plugged.wait_for(20s), std::future_status::ready);

    EXPECT_EQ(manager::device_ports(*rig.manager), std::vector<std::string>{steady.device_name()});
    const auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "devices-changed");
    ASSERT_EQ(events.back().data.size(), 1u);
    EXPECT_EQ(events.back().data[0]["port"], steady.device_name());
    const auto failed = logs.with_message("controller plugin failed to create controller");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value("plugin", ""), "test.hangs");
    EXPECT_EQ(failed[0].value("port", ""), hung.device_name());
    EXPECT_EQ(failed[0].value("err", ""), "Controller plugin on_validate did not return within 5 seconds");
}

}  // namespace
}  // namespace velkora::plugin::controller
