// The real core with a controller plugin in its plugin folder: at start-up its probe offers the
// serial ports to the plugin, which takes the one that is a pseudo-terminal held by this test
// (named to the core through the environment, since no driver lists pseudo-terminals) and greets
// the "device" from its `on_init`. The output's default effect, a solid colour from an effect
// plugin beside it, gives the device a runner, whose frames reach the terminal through `on_tick`.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/serial_enumeration.hpp"
#include "platform/serial_port.hpp"
#include "support/core_process.hpp"
#include "support/log_capture.hpp"
#include "support/desktop_session.hpp"

namespace velkora::plugin {
namespace {

using namespace std::chrono_literals;
using test::CoreUnderTest;

const bool kControllerPrivateNetwork = test::enter_private_network();

constexpr const char* kManifest = R"({"id": "test.greeter", "version": "1.0.0", "name": "Greeter", "publisher": "Test",
  "type": "controller", "language": "lua", "entry": "main.lua", "match": {"protocol": "serial"}})";

constexpr const char* kEffectManifest = R"({"id": "test.solid", "version": "1.0.0", "name": "Solid", "publisher": "Test",
  "type": "effect", "language": "lua", "entry": "main.lua"})";

constexpr const char* kSolidEffect = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end end }
)";

// Each frame goes out as 'F' and the RGB bytes of the strip's two LEDs.
constexpr const char* kSolidFrame = "F\x10\x20\x30\x10\x20\x30";

TEST(CoreControllerPlugins, AttachADeviceForAMatchingPortAtStartUp) {
    auto pty = platform::PseudoTerminal::open();
    ASSERT_TRUE(pty) << pty.error();
    testing::ScopedEnv ports(platform::kExtraPortsVariable, pty->device_name());
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::manager=debug,core_lib::plugin=debug");
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);

    test::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "config/plugins/greeter");
    std::filesystem::create_directories(tmp.path() / "config/plugins/solid");
    // Only the test's terminal is taken; the machine's other ports are refused.
    test::write_file(tmp.path() / "config/plugins/greeter/manifest.json", kManifest);
    test::write_file(tmp.path() / "config/plugins/greeter/main.lua",
                     "return {\n"
                     "  on_validate = function() return device.controller_port == '" + pty->device_name() + "' end,\n"
                     "  on_init = function()\n"
                     "    device:add_output({ id = 'strip', size = 2, default_effect = 'test.solid' })\n"
                     "    device:write('HELLO')\n"
                     "  end,\n"
                     "  on_tick = function() device:write('F' .. device:get_rgb_bytes('strip')) end,\n"
                     "}\n");
    test::write_file(tmp.path() / "config/plugins/solid/manifest.json", kEffectManifest);
    test::write_file(tmp.path() / "config/plugins/solid/main.lua", kSolidEffect);
    CoreUnderTest core(tmp.path(), {"--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    EXPECT_EQ(pty->read(5, 20000), "HELLO") << core.core_log();

    // The probe after the plugins were loaded found it (the first one ran before).
    const std::string probed = "native inventory probe finished";
    // all.log is a file of its own: its records may land a moment after the text log's.
    (void)core.wait_for_log(probed, 2);
    std::vector<std::uint64_t> found;
    for (int attempt = 0; attempt < 100 && found.size() < 2; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found.clear();
        for (const auto& record : test::all_log_records(test::read_file(core.log_dir / "all.log")))
            if (record.is_object() && record.value("message", "") == probed)
                found.push_back(record.value("found_count", 99u));
    }
    ASSERT_GE(found.size(), 2u) << core.core_log();
    EXPECT_EQ(found[0], 0u);
    EXPECT_EQ(found[1], 1u);

    // The runner's frames, once the cross-fade from black is over, carry the effect's colour.
    bool solid = false;
    for (int frame = 0; frame < 600 && !solid; ++frame) {
        const std::string bytes = pty->read(7, 5000);
        ASSERT_EQ(bytes.size(), 7u) << core.core_log();
        ASSERT_EQ(bytes[0], 'F') << core.core_log();
        solid = bytes == kSolidFrame;
    }
    EXPECT_TRUE(solid) << core.core_log();

    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::plugin
