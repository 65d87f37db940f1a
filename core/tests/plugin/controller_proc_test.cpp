// The real core with a controller plugin in its plugin folder: at start-up its probe offers the
// serial ports to the plugin, which takes the one that is a pseudo-terminal held by this test
// (named to the core through the environment, since no driver lists pseudo-terminals) and greets
// the "device" from its `on_init`. The output's default effect, a solid colour from an effect
// plugin beside it, gives the device a runner, whose frames reach the terminal through `on_tick`.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/serial_enumeration.hpp"
#include "platform/serial_port.hpp"
#include "support/core_process.hpp"
#include "support/log_capture.hpp"
#include "support/desktop_session.hpp"
#include "support/ws_client.hpp"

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

// The environment of the core under test: the test's terminals (`ports`, their names joined with
// ':') as extra serial ports, and no session bus or display for it to reach.
struct TerminalPorts {
    explicit TerminalPorts(const std::string& ports)
        : ports_(platform::kExtraPortsVariable, ports),
          no_bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus"),
          no_display_("DISPLAY", std::nullopt) {}

private:
    testing::ScopedEnv ports_;
    testing::ScopedEnv no_bus_;
    testing::ScopedEnv no_display_;
};

// Installs a controller plugin that is offered the serial ports, with `match` added to its
// manifest's match section.
void install_serial_controller(const std::filesystem::path& config, const std::string& id, const std::string& script,
                               const nlohmann::json& match = nlohmann::json::object()) {
    const auto folder = test::install_lua_plugin(config, id, id, "controller", script);
    auto manifest = nlohmann::json::parse(test::read_file(folder / "manifest.json"));
    manifest["match"] = {{"protocol", "serial"}};
    manifest["match"].update(match);
    test::write_file(folder / "manifest.json", manifest.dump());
}

TEST(CoreControllerPlugins, AttachADeviceForAMatchingPortAtStartUp) {
    auto pty = platform::PseudoTerminal::open();
    ASSERT_TRUE(pty) << pty.error();
    const TerminalPorts ports(pty->device_name());
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::manager=debug,core_lib::plugin=debug");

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
    for (const auto& record : test::wait_for_log_records(core.log_dir, probed, 2, 5s))
        found.push_back(record.value("found_count", 99u));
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

// Two devices on two terminals, each taken by a plugin of its own: one that only draws, and one
// whose `on_tick` writes 'H' after 60 good frames and then never returns. The hung callback
// freezes its own device and nothing else: the device list, that device's view and the scope
// methods answer, the other device's frames go on, disabling the plugin ends the call, answers
// and publishes "devices-changed", and the core's shutdown (which lists the devices for its
// telemetry) ends cleanly, with the plugin disabled first or still in its loop.
struct HungTickCase {
    const char* name;
    bool disable_first;
};

void PrintTo(const HungTickCase& c, std::ostream* out) { *out << c.name; }

class CoreHungController : public ::testing::TestWithParam<HungTickCase> {};

std::string taking(const std::string& port, const std::string& tick) {
    return "local frames = 0\n"
           "return {\n"
           "  on_validate = function() return device.controller_port == '" + port + "' end,\n"
           "  on_init = function() device:add_output({ id = 'strip', size = 2, default_effect = 'test.solid' }) end,\n"
           "  on_tick = function()\n" + tick + "  end,\n"
           "}\n";
}

// One request and its reply; any thread may ask, as a test asks on two connections at once.
nlohmann::json rpc(test::WsClient& client, const std::string& method, const nlohmann::json& params) {
    static std::atomic<int> next_id{1};
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", params}};
    const auto reply = client.call(request.dump());
    if (!reply) return {{"failed", reply.error()}};
    return nlohmann::json::parse(*reply, nullptr, false);
}

// Whether the client receives `count` frames of the device at `port` from now on, none more than
// 5 s after the one before.
::testing::AssertionResult frames_of(test::WsClient& client, const std::string& port, int count) {
    client.events.clear();
    for (int frame = 0; frame < count; ++frame) {
        const auto update = client.next_event(
            "device-led-update", [&](const nlohmann::json& data) { return data.value("port", "") == port; }, 5s);
        if (!update) return ::testing::AssertionFailure() << update.error() << " after " << frame << " frames";
    }
    return ::testing::AssertionSuccess();
}

// The record "controller update failed" of the runner of `port` in all.log, once it is there.
std::optional<nlohmann::json> stopped_call(const CoreUnderTest& core, const std::string& port) {
    const auto records = test::wait_for_log_records(core.log_dir, "controller update failed", 1, 10s,
                                                    [&](const nlohmann::json& r) { return r.value("port", "") == port; });
    return records.empty() ? std::nullopt : std::optional(records.front());
}

TEST_P(CoreHungController, AHungTickFreezesOnlyItsDevice) {
    auto steady = platform::PseudoTerminal::open();
    auto hung = platform::PseudoTerminal::open();
    ASSERT_TRUE(steady && hung) << (steady ? hung.error() : steady.error());
    const std::string steady_port = steady->device_name();
    const std::string hung_port = hung->device_name();
    const TerminalPorts ports(steady_port + ":" + hung_port);

    test::TempDir tmp;
    const auto config = tmp.path() / "config";
    test::install_lua_plugin(config, "test.solid", "Solid", "effect", kSolidEffect);
    install_serial_controller(config, "test.steady", taking(steady_port, "    frames = frames + 1\n"));
    install_serial_controller(config, "test.hang",
                              taking(hung_port, "    frames = frames + 1\n"
                                                "    if frames > 60 then device:write('H') while true do end end\n"));

    CoreUnderTest core(tmp.path(), {"--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto connected = test::WsClient::connect(*port);
    ASSERT_TRUE(connected) << connected.error();
    test::WsClient& client = **connected;
    ASSERT_TRUE(client.await_subscription());
    ASSERT_EQ(hung->read(1, 30000), "H") << core.core_log();
    client.timeout = 5s;

    const auto devices = rpc(client, "get_devices", nlohmann::json::object());
    ASSERT_TRUE(devices.contains("result")) << devices.dump();
    EXPECT_EQ(devices["result"].size(), 2u);
    const auto view = rpc(client, "get_device", {{"port", hung_port}});
    ASSERT_TRUE(view.contains("result")) << view.dump();
    EXPECT_EQ(view["result"].value("port", ""), hung_port);
    for (const auto& scope : {steady_port, hung_port}) {
        const auto set = rpc(client, "set_scope_effect", {{"port", scope}, {"effectId", "test.solid"}});
        EXPECT_TRUE(set.contains("result") && set["result"].is_null()) << scope << ": " << set.dump();
    }

    // The steady device's frames go on, some seconds' worth of them.
    const auto frames_of_steady_device = [&](int count) { return frames_of(client, steady_port, count); };
    EXPECT_TRUE(frames_of_steady_device(120)) << core.core_log();

    if (GetParam().disable_first) {
        const auto disabled =
            rpc(client, "set_controller_plugins_enabled", {{"pluginIds", {"test.hang"}}, {"enabled", false}});
        EXPECT_TRUE(disabled.contains("result") && disabled["result"].is_null()) << disabled.dump();
        const auto changed = client.next_event("devices-changed", [](const nlohmann::json& data) {
            return data.is_array() && data.size() == 1;
        });
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ((*changed)[0].value("port", ""), steady_port);
        const auto left = rpc(client, "get_devices", nlohmann::json::object());
        ASSERT_TRUE(left.contains("result")) << left.dump();
        EXPECT_EQ(left["result"], *changed);
        EXPECT_TRUE(frames_of_steady_device(60)) << core.core_log();
    }

    client.close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(10s), 0) << core.stderr_text();
    EXPECT_EQ(test::count_of(core.core_log(), "core shutdown complete"), 1u) << core.core_log();
    // The hung call was ended by the stop hook a grace after its runner was stopped (by the
    // disable or by the shutdown) or its device released; the runner said so as it ended.
    const auto stopped = stopped_call(core, hung_port);
    ASSERT_TRUE(stopped) << core.core_log();
    EXPECT_NE(stopped->value("err", "").find("plugin call interrupted"), std::string::npos) << stopped->dump();
}

INSTANTIATE_TEST_SUITE_P(, CoreHungController,
                         ::testing::Values(HungTickCase{"DisabledThenShutDown", true},
                                         HungTickCase{"ShutDownWhileHung", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Controller plugins whose on_tick waits in a transfer that does not end for 30 s (a read that
// gets no byte, a write to a terminal that nobody reads), on two of three terminals, beside a
// device that draws: the wait costs only its own device. The device list answers on another
// connection while the first of them is disabled, the disable answers (the wait ends with the
// runner's stop, "plugin is stopping"), the drawing device's frames go on, and the core's
// shutdown with the second one still inside its wait ends cleanly.
struct WaitingTransferCase {
    const char* name;
    const char* wait;
    const char* match;  // added to the manifests' match sections
};

void PrintTo(const WaitingTransferCase& c, std::ostream* out) { *out << c.name; }

class CoreWaitingTransfer : public ::testing::TestWithParam<WaitingTransferCase> {};

TEST_P(CoreWaitingTransfer, AWaitingTransferCostsOnlyItsDevice) {
    std::vector<platform::PseudoTerminal> terminals;
    terminals.reserve(3);
    for (int i = 0; i < 3; ++i) {
        auto pty = platform::PseudoTerminal::open();
        ASSERT_TRUE(pty) << pty.error();
        terminals.push_back(std::move(*pty));
    }
    platform::PseudoTerminal& steady = terminals[0];
    platform::PseudoTerminal& hung = terminals[1];
    platform::PseudoTerminal& held = terminals[2];
    const std::string steady_port = steady.device_name();
    const std::string hung_port = hung.device_name();
    const std::string held_port = held.device_name();
    const TerminalPorts ports(steady_port + ":" + hung_port + ":" + held_port);

    test::TempDir tmp;
    const auto config = tmp.path() / "config";
    const auto match = nlohmann::json::parse(GetParam().match);
    const std::string waiting = std::string("    frames = frames + 1\n"
                                            "    if frames > 60 then device:write('H') ") +
                                GetParam().wait + " end\n";
    test::install_lua_plugin(config, "test.solid", "Solid", "effect", kSolidEffect);
    install_serial_controller(config, "test.steady", taking(steady_port, "    frames = frames + 1\n"));
    install_serial_controller(config, "test.hang", taking(hung_port, waiting), match);
    install_serial_controller(config, "test.held", taking(held_port, waiting), match);

    CoreUnderTest core(tmp.path(), {"--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    std::vector<std::unique_ptr<test::WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        auto connected = test::WsClient::connect(*port);
        ASSERT_TRUE(connected) << connected.error();
        ASSERT_TRUE((*connected)->await_subscription());
        clients.push_back(std::move(*connected));
    }
    test::WsClient& frames = *clients[0];
    test::WsClient& lister = *clients[1];
    test::WsClient& changer = *clients[2];
    ASSERT_EQ(hung.read(1, 30000), "H") << core.core_log();
    ASSERT_EQ(held.read(1, 30000), "H") << core.core_log();

    const auto frames_of_steady_device = [&](int count) { return frames_of(frames, steady_port, count); };
    EXPECT_TRUE(frames_of_steady_device(120)) << core.core_log();

    // The disable, and the device list asked on another connection meanwhile: each answers well
    // before the wait's 30 s.
    auto disabled = std::async(std::launch::async, [&] {
        return rpc(changer, "set_controller_plugins_enabled", {{"pluginIds", {"test.hang"}}, {"enabled", false}});
    });
    const auto during = rpc(lister, "get_devices", nlohmann::json::object());
    EXPECT_TRUE(during.contains("result")) << during.dump();
    ASSERT_EQ(disabled.wait_for(15s), std::future_status::ready) << core.core_log();
    const auto answer = disabled.get();
    EXPECT_TRUE(answer.contains("result") && answer["result"].is_null()) << answer.dump();
    std::vector<std::string> listed;
    for (const auto& device : rpc(lister, "get_devices", nlohmann::json::object()).value("result", nlohmann::json::array()))
        listed.push_back(device.value("port", ""));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> left{steady_port, held_port};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listed, left);
    EXPECT_TRUE(frames_of_steady_device(60)) << core.core_log();

    for (auto& client : clients) client->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_EQ(test::count_of(core.core_log(), "core shutdown complete"), 1u) << core.core_log();
    // Both waits were ended a grace after the stop of their runners, by the disable and by the
    // shutdown, as the stop hook ends a call.
    for (const auto& waited : {hung_port, held_port}) {
        const auto stopped = stopped_call(core, waited);
        ASSERT_TRUE(stopped) << waited << "\n" << core.core_log();
        EXPECT_NE(stopped->value("err", "").find("plugin call interrupted"), std::string::npos) << stopped->dump();
    }
}

INSTANTIATE_TEST_SUITE_P(, CoreWaitingTransfer,
                         ::testing::Values(WaitingTransferCase{"Read", "device:read(1, 30000)", "{}"},
                                           WaitingTransferCase{"WriteThatNeverDrains",
                                                               "device:write(string.rep('x', 1 << 20))",
                                                               R"({"timeout_ms": 30000})"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A controller plugin that never returns while a device is probed, in its entry script, its
// on_validate or its on_init (looping, or waiting in a read that gets no byte), on the first of
// two terminals; another plugin takes the second. The
// probe ends that call once it has run its time limit (5 s of the core's clock) and logs the
// failed attempt with a text naming the limit, so the second device is listed, start-up discovery
// and the extensions complete, `scan_devices` answers (its probe meets the same limit), and the
// core shuts down cleanly.
TEST(CoreControllerPlugins, AProbeCallThatNeverReturnsIsEndedAtItsTimeLimit) {
    const struct {
        const char* name;
        const char* where;
        const char* at_load;
        const char* validate;
        const char* init;
    } cases[] = {
        {"entry script loop", "entry script", "if mine then while true do end end", "return false", ""},
        {"on_validate loop", "on_validate", "", "if mine then while true do end end return false", ""},
        {"on_init loop", "on_init", "", "return mine", "while true do end"},
        // A wait in the core's own code hears the limit as a loop does: a read of 20 s is ended.
        {"on_validate read", "on_validate", "", "if mine then device:read(1, 20000) end return false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hung = platform::PseudoTerminal::open();
        auto steady = platform::PseudoTerminal::open();
        ASSERT_TRUE(hung && steady) << (hung ? steady.error() : hung.error());
        const std::string hung_port = hung->device_name();
        const std::string steady_port = steady->device_name();
        const TerminalPorts ports(hung_port + ":" + steady_port);
        testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::plugin::controller=debug");

        test::TempDir tmp;
        const auto config = tmp.path() / "config";
        const std::string hanging = std::string("local mine = device.controller_port == '") + hung_port + "'\n" +
                                    c.at_load + "\nreturn {\n  on_validate = function() " + c.validate +
                                    " end,\n  on_init = function() " + c.init +
                                    " device:add_output({ id = 'strip', size = 2 }) end,\n}\n";
        install_serial_controller(config, "test.hang", hanging);
        install_serial_controller(config, "test.steady",
                                  "return { on_validate = function() return device.controller_port == '" + steady_port +
                                      "' end, on_init = function() device:add_output({ id = 'strip', size = 2 }) end }");

        CoreUnderTest core(tmp.path(), {"--disable-pause-mode"});
        const auto port = core.read_port();
        ASSERT_TRUE(port) << core.stderr_text();
        auto connected = test::WsClient::connect(*port);
        ASSERT_TRUE(connected) << connected.error();
        test::WsClient& client = **connected;
        client.timeout = 30s;

        // Polled until the deadline: the start-up probe waits out the limit first.
        nlohmann::json status;
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            status = rpc(client, "get_startup_status", nlohmann::json::object());
            if (status["result"]["extensions"].value("state", "") == "complete") break;
        }
        EXPECT_EQ(status["result"]["deviceDiscovery"].value("state", ""), "complete") << status.dump();
        EXPECT_EQ(status["result"]["extensions"].value("state", ""), "complete") << status.dump();
        const auto listed = [&] {
            std::vector<std::string> found;
            const auto devices = rpc(client, "get_devices", nlohmann::json::object()).value("result", nlohmann::json::array());
            for (const auto& device : devices) found.push_back(device.value("port", ""));
            return found;
        };
        EXPECT_EQ(listed(), std::vector<std::string>{steady_port}) << core.core_log();

        const auto scanned = rpc(client, "scan_devices", nlohmann::json::object());
        EXPECT_TRUE(scanned.contains("result") && scanned["result"].is_null()) << scanned.dump();
        EXPECT_EQ(listed(), std::vector<std::string>{steady_port}) << core.core_log();

        client.close();
        core.process.signal(SIGINT);
        EXPECT_EQ(core.process.wait(10s), 0) << core.stderr_text();
        EXPECT_EQ(test::count_of(core.core_log(), "core shutdown complete"), 1u) << core.core_log();

        // The start-up probe and the scan each ended the call once.
        const auto failed = test::log_records(core.log_dir, "controller plugin failed to create controller");
        ASSERT_EQ(failed.size(), 2u) << core.core_log();
        for (const auto& record : failed) {
            EXPECT_EQ(record.value("plugin", ""), "test.hang");
            EXPECT_EQ(record.value("port", ""), hung_port);
            EXPECT_EQ(record.value("err", ""), std::string("Controller plugin ") + c.where + " did not return within 5 seconds");
        }
    }
}

// The core is told to end while its start-up probe is inside a plugin call that never returns: the
// call is ended (at its time limit at the latest), and the core ends as usual, with status 0 and
// its last record.
TEST(CoreControllerPlugins, ShutsDownCleanlyDuringAProbeCallThatNeverReturns) {
    auto hung = platform::PseudoTerminal::open();
    ASSERT_TRUE(hung) << hung.error();
    const TerminalPorts ports(hung->device_name());
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::plugin::controller=debug");
    test::TempDir tmp;
    install_serial_controller(tmp.path() / "config", "test.hang",
                              "return { on_validate = function() print('hanging') while true do end end }");

    CoreUnderTest core(tmp.path(), {"--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    const auto in_the_call = test::wait_for_log_records(core.log_dir, "controller plugin lua print", 1, 30s,
                                                        [](const nlohmann::json& r) { return r.value("msg", "") == "hanging"; });
    ASSERT_EQ(in_the_call.size(), 1u) << core.core_log();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(60s), 0) << core.stderr_text();
    EXPECT_EQ(test::count_of(core.core_log(), "core shutdown complete"), 1u) << core.core_log();
}

}  // namespace
}  // namespace velkora::plugin
