// The real core with a controller plugin in its plugin folder: at start-up its probe offers the
// serial ports to the plugin, which takes the one that is a pseudo-terminal held by this test
// (named to the core through the environment, since no driver lists pseudo-terminals) and greets
// the "device" from its `on_init`.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/serial_enumeration.hpp"
#include "platform/serial_port.hpp"
#include "support/core_process.hpp"
#include "support/log_capture.hpp"
#include "support/desktop_session.hpp"

namespace velkora::plugin {
namespace {

using namespace std::chrono_literals;
using test::CoreUnderTest;

const bool kPrivateNetwork = test::enter_private_network();

constexpr const char* kManifest = R"({"id": "test.greeter", "version": "1.0.0", "name": "Greeter", "publisher": "Test",
  "type": "controller", "language": "lua", "entry": "main.lua", "match": {"protocol": "serial"}})";

TEST(CoreControllerPlugins, AttachADeviceForAMatchingPortAtStartUp) {
    auto pty = platform::PseudoTerminal::open();
    ASSERT_TRUE(pty) << pty.error();
    testing::ScopedEnv ports(platform::kExtraPortsVariable, pty->device_name());
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::manager=debug,core_lib::plugin=debug");
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);

    test::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "config/plugins/greeter");
    // Only the test's terminal is taken; the machine's other ports are refused.
    test::write_file(tmp.path() / "config/plugins/greeter/manifest.json", kManifest);
    test::write_file(tmp.path() / "config/plugins/greeter/main.lua",
                     "return {\n"
                     "  on_validate = function() return device.controller_port == '" + pty->device_name() + "' end,\n"
                     "  on_init = function() device:add_output('strip', 8) device:write('HELLO') end,\n"
                     "}\n");
    CoreUnderTest core(tmp.path(), {"--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    EXPECT_EQ(pty->read(5, 20000), "HELLO") << core.core_log();

    // The probe after the plugins were loaded found it (the first one ran before).
    const std::string probed = "native inventory probe finished";
    (void)core.wait_for_log(probed, 2);
    std::vector<std::uint64_t> found;
    for (const auto& record : test::all_log_records(test::read_file(core.log_dir / "all.log")))
        if (record.is_object() && record.value("message", "") == probed) found.push_back(record.value("found_count", 99u));
    ASSERT_GE(found.size(), 2u) << core.core_log();
    EXPECT_EQ(found[0], 0u);
    EXPECT_EQ(found[1], 1u);

    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::plugin
