/*
 * Tests how a Lua controller plugin is tried on a probed serial port or HID interface and does or
 * does not become a controller. The first tests run one plugin through attempt() or
 * test::create_device() and check its outcome, error text, printed values and opened ports. The
 * fixture near the end puts several plugins in one registry and checks which one
 * create_lua_controller picks. Scripts report back through print, read from a LogCapture, so the
 * capture must exist before the script runs. A script that blocks runs on a second thread while
 * the test moves the clock of Services by hand.
 */
#include "plugin/controller/lua_controller.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "controller_fixture.hpp"

namespace velkora::plugin::controller {
namespace {

using test::ControllerPlugin;
using test::messages;
using test::open_pty;
using test::printed;
using test::serial_port;
using test::Services;
using velkora::test::LogCapture;
using namespace std::chrono_literals;

// A statement with no return, so it can stand in front of a script's own return or serve as the
// body of on_init.
constexpr const char* kOneOutput = "device:add_output('main', 3)\n";
// A whole script: the output is registered while the entry script runs, and the empty table leaves
// out all callbacks.
constexpr const char* kOneOutputPlugin = "device:add_output('main', 3) return {}";

ControllerAttempt attempt(ControllerPlugin& plugin, const manager::DeviceCandidate& candidate, const Services& s) {
    return attempt_controller_plugin(plugin.entry(), candidate, s.services());
}

// Lua's own truth rule decides: 0, '' and {} count as yes, and only the first return value is
// looked at, so "false, true" refuses. An error raised in on_validate also ends as refused, not as
// failed.
TEST(ControllerAttempt, OnValidateDecidesOnlyNilAndFalseAndErrorsRefuse) {
    LogCapture logs;
    Services s;
    auto pty = open_pty();
    const struct {
        const char* validate;
        AttemptOutcome outcome;
    } cases[] = {
        {"function() end", AttemptOutcome::refused},
        {"function() return nil end", AttemptOutcome::refused},
        {"function() return false, true end", AttemptOutcome::refused},
        {"function() error('not mine') end", AttemptOutcome::refused},
        {"function() return true end", AttemptOutcome::created},
        {"function() return 0 end", AttemptOutcome::created},
        {"function() return '' end", AttemptOutcome::created},
        {"function() return {} end", AttemptOutcome::created},
        {"42", AttemptOutcome::created},  // not a function: as if absent
    };
    for (const auto& c : cases) {
        // The entry script registers the output before on_validate is called, so a case that
        // passes validation cannot fail later for want of outputs.
        ControllerPlugin plugin(std::string(kOneOutput) + "return { on_validate = " + c.validate + " }");
        EXPECT_EQ(attempt(plugin, serial_port(pty.device_name()), s).outcome, c.outcome) << c.validate;
    }
    // Four cases refuse, but only the one that raises an error is logged; returning nothing, nil
    // or false is an ordinary no and stays silent.
    const auto failed = logs.with_message("controller plugin validate failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value("plugin", ""), "test.controller");
    EXPECT_EQ(failed[0].value("port", ""), pty.device_name());
    // Lua puts the script position in front of an error message raised at the default level, so
    // the text is searched for rather than compared whole.
    EXPECT_NE(failed[0].value("err", "").find("not mine"), std::string::npos) << failed[0].dump();
}

TEST(ControllerAttempt, FailsWithTheTextOfWhatWentWrong) {
    Services s;
    auto pty = open_pty();
    // In the second script, level 0 keeps Lua from adding the position, so "no answer" follows
    // "runtime error: " directly.
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"return { on_init = function() end }", "Controller plugin did not register any outputs"},
        {"return { on_init = function() error('no answer', 0) end }", "runtime error: no answer"},
        {"return 7", "error converting Lua number to table"},
        {"device:add_output({ name = 'no id' }) return {}", "runtime error: error converting Lua nil to String"},
    };
    for (const auto& c : cases) {
        ControllerPlugin plugin(c.script);
        const auto result = attempt(plugin, serial_port(pty.device_name()), s);
        EXPECT_EQ(result.outcome, AttemptOutcome::failed) << c.script;
        // Only the start of the error is compared, over the length of the expected text. For
        // "runtime error: no answer" that is the first 24 characters; whatever follows them is
        // ignored.
        EXPECT_EQ(result.error.substr(0, std::string_view(c.error).size()), c.error) << c.script;
    }

    // This plugin is good on a port that opens, so the failures below come from opening the device
    // and not from the script.
    ControllerPlugin any(kOneOutputPlugin);
    const auto missing = attempt(any, serial_port("/nonexistent/ttyUSB9"), s);
    EXPECT_EQ(missing.outcome, AttemptOutcome::failed);
    EXPECT_EQ(missing.error, "Failed to open serial port /nonexistent/ttyUSB9: No such file or directory");

    s.hid->fail("hid_init failed");
    ControllerPlugin hid(kOneOutputPlugin, core::MatchProtocol::Hid);
    const auto no_context = attempt(hid, test::hid_candidate(test::hid_info(0, "/dev/hidraw0")), s);
    EXPECT_EQ(no_context.error, "hid_init failed");
    // Setting a list takes the place of the failure set above. The back-end now starts, and the
    // attempt gets as far as opening a path for which no fake device was added.
    s.hid->set({});
    const auto no_device = attempt(hid, test::hid_candidate(test::hid_info(0, "/dev/hidraw0")), s);
    EXPECT_EQ(no_device.error, "No such file or directory");
    // A serial plugin is not for a HID interface: no attempt at all.
    EXPECT_EQ(attempt(any, test::hid_candidate(test::hid_info(0, "/dev/hidraw0")), s).outcome,
              AttemptOutcome::not_applicable);
}

TEST(ControllerAttempt, OpensSerialPortsAtTheManifestsSettingsOrTheDefaults) {
    Services s;
    auto pty = open_pty();
    ControllerPlugin defaults(kOneOutputPlugin);
    ASSERT_TRUE(test::create_device(defaults.entry(), serial_port(pty.device_name()), s));
    ControllerPlugin own(kOneOutputPlugin);
    // Changes the entry in place, as if the manifest had named these settings. The entry of
    // `defaults` is left alone and so shows the fallback values, 115200 baud and 200 ms.
    own.entry().baud_rate = 9600;
    own.entry().timeout_ms = 50;
    ASSERT_TRUE(test::create_device(own.entry(), serial_port(pty.device_name()), s));
    ASSERT_EQ(s.serial->opened.size(), 2u);
    EXPECT_EQ(s.serial->opened[0].second.baud_rate, 115200u);
    EXPECT_EQ(s.serial->opened[0].second.timeout_ms, 200u);
    EXPECT_EQ(s.serial->opened[1].second.baud_rate, 9600u);
    EXPECT_EQ(s.serial->opened[1].second.timeout_ms, 50u);
}

TEST(ControllerAttempt, ThePluginSeesWhatTheProbeKnowsOfTheDevice) {
    LogCapture logs;
    Services s;
    auto pty = open_pty();
    const char* script = R"(
        print(device.controller_port == device_name, device.manufacturer, device.model, device.serial_id,
              device.description, device.vendor_id, device.product_id, device.interface_number, device.image_url)
        device:add_output('main', 1)
        return {})";
    // The port name goes in as a Lua local ahead of the shared script, so the script itself can
    // compare it with device.controller_port and print true.
    ControllerPlugin plain(std::string("local device_name = '") + pty.device_name() + "'\n" + script);
    ASSERT_TRUE(test::create_device(plain.entry(), serial_port(pty.device_name()), s));

    ControllerPlugin described(std::string("local device_name = '") + pty.device_name() + "'\n" + script);
    described.description("Drives the Acme strip");
    manager::SerialCandidate usb = serial_port(pty.device_name());
    usb.manufacturer = "Acme";
    usb.product = "Acme Strip";
    usb.vendor_id = 0x2341;
    usb.product_id = 0x43;
    usb.interface_number = 2;
    auto device = test::create_device(described.entry(), usb, s);
    ASSERT_TRUE(device);
    // print joins its values with tabs, so two tabs in a row mean an empty string, while a missing
    // number shows as nil. Without USB details the model falls back to the plugin's name, and so
    // does the description when the plugin has none. The ids come out in decimal: 0x2341 is 9025
    // and 0x43 is 67.
    EXPECT_EQ(messages(logs, "controller plugin lua print"),
              (std::vector<std::string>{"true\t\tTest Controller\t\tTest Controller\tnil\tnil\tnil\tnil",
                                        "true\tAcme\tAcme Strip\t\tDrives the Acme strip\t9025\t67\t2\tnil"}));
    EXPECT_EQ(device->controller_id(), "test.controller");
    EXPECT_EQ(device->controller_name(), "Test Controller");
    EXPECT_EQ(device->owner_plugin_id(), "test.controller");
    EXPECT_EQ(device->port(), pty.device_name());
    EXPECT_EQ(device->device_path(), pty.device_name());
    EXPECT_EQ(device->device_type(), api::DeviceType::Light);
}

TEST(ControllerAttempt, PrintHostLogAndTheSystemTable) {
    LogCapture logs;
    Services s;
    auto pty = open_pty();
    const char* script = R"(
        print(1.0, 'a', nil)
        host.log(1.0)
        host.log('two')
        print(pcall(host.log, {}))
        print(type(host.system))
        device:add_output('main', 1)
        return {})";
    // Only the last, lower-case permission opens host.system; "System:Info" does not match. The
    // order of the three runs fixes the indexes checked below.
    for (const auto& permissions : {std::vector<std::string>{}, std::vector<std::string>{"System:Info"},
                                    std::vector<std::string>{"system:info"}}) {
        ControllerPlugin plugin(script);
        plugin.permissions(permissions);
        ASSERT_TRUE(test::create_device(plugin.entry(), serial_port(pty.device_name()), s));
    }
    const auto printed = messages(logs, "controller plugin lua print");
    // Three runs with three print calls each: run r fills indexes 3r to 3r + 2, so
    // type(host.system) is at 2, 5 and 8. The text for 1.0 differs by route: print gives "1",
    // host.log gives "1.0".
    ASSERT_EQ(printed.size(), 9u);
    EXPECT_EQ(printed[0], "1\ta\tnil");
    EXPECT_EQ(printed[1], "false\tbad argument #1 to 'log' (expected string or number)");
    EXPECT_EQ(printed[2], "nil");
    EXPECT_EQ(printed[5], "nil");
    EXPECT_EQ(printed[8], "table");
    // Two entries a run, not three: host.log raises an error for the table, pcall catches it and
    // nothing is logged for that call.
    EXPECT_EQ(messages(logs, "controller plugin log"),
              (std::vector<std::string>{"1.0", "two", "1.0", "two", "1.0", "two"}));
    EXPECT_EQ(logs.with_message("controller plugin log")[0].value("plugin", ""), "test.controller");
}

TEST(ControllerAttempt, HidDevicesOpenTheirSiblingInterfaces) {
    Services s;
    const auto primary = test::hid_info(0, "/dev/hidraw0", "SN1");
    const auto sibling = test::hid_info(1, "/dev/hidraw1", "SN1");
    const auto unnumbered = test::hid_info(-1, "/dev/hidraw2", "SN1");
    const auto other_serial = test::hid_info(2, "/dev/hidraw3", "SN2");
    const auto not_opening = test::hid_info(3, "/dev/hidraw4", "SN1");
    // The primary is listed along with the rest, yet it must be opened once only and come first in
    // hid_interfaces().
    s.hid->set({primary, sibling, unnumbered, other_serial, not_opening});
    // /dev/hidraw3 could be opened, so its absence below is due to its serial number alone.
    // /dev/hidraw4 gets no fake device, which makes its opening fail without failing the attempt.
    for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}) s.add_hid_device(path);

    LogCapture logs;
    const char* script = R"(
        for _, i in ipairs(device:hid_interfaces()) do print(i.interface_number, i.port_key, i.primary) end
        device:add_output('main', 1)
        return {})";
    ControllerPlugin plugin(script, core::MatchProtocol::Hid);
    auto device = test::create_device(plugin.entry(), test::hid_candidate(primary), s);
    ASSERT_TRUE(device);
    // Interface number -1 stands for no number and reaches Lua as nil; such an interface still
    // belongs to the group.
    EXPECT_EQ(messages(logs, "controller plugin lua print"),
              (std::vector<std::string>{"0\t" + primary.path + "\ttrue", "1\t" + sibling.path + "\tfalse",
                                        "nil\t" + unnumbered.path + "\tfalse"}));
    // Not the other serial number's interface; the one that does not open is left out.
    EXPECT_EQ(s.hid_devices->opened_paths(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"}));
    EXPECT_EQ(device->serial_id(), "SN1");
    EXPECT_EQ(device->manufacturer(), "Acme");
    EXPECT_EQ(device->model(), "Acme Light");
    EXPECT_EQ(device->port(), primary.path);
}

TEST(ControllerAttempt, HidDevicesWithoutASerialNumberGroupByThePhysicalDevice) {
    Services s;
    const auto primary = test::hid_info(0, "/dev/hidraw0");
    const auto sibling = test::hid_info(1, "/dev/hidraw1");
    const auto same_number = test::hid_info(1, "/dev/hidraw5");  // a second collection of interface 1
    const auto elsewhere = test::hid_info(1, "/dev/hidraw2", std::nullopt, "3-2");
    // List order matters: same_number comes after sibling and shares its interface number 1, so it
    // is the one that is kept.
    s.hid->set({primary, sibling, elsewhere, same_number});
    std::map<std::string, std::shared_ptr<platform::FakeHidBackend::DeviceState>> devices;
    // The shared state outlives the handles opened on it, so the open handles can still be counted
    // after the device is gone.
    for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw5"})
        devices[path] = s.add_hid_device(path);

    ControllerPlugin plugin(kOneOutputPlugin, core::MatchProtocol::Hid);
    auto device = test::create_device(plugin.entry(), test::hid_candidate(primary), s);
    ASSERT_TRUE(device);
    EXPECT_EQ(s.hid_devices->opened_paths(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw5"}));
    // The later interface of one number replaced the earlier one, which is closed.
    const auto open_counts = [&] {
        return std::vector<int>{test::open_handles(*devices["/dev/hidraw0"]), test::open_handles(*devices["/dev/hidraw1"]),
                                test::open_handles(*devices["/dev/hidraw5"])};
    };
    // /dev/hidraw1 was opened and then given up for /dev/hidraw5, hence 1, 0, 1.
    EXPECT_EQ(open_counts(), (std::vector<int>{1, 0, 1}));
    // The device owns its interface handles: destroying it closes both that were still open.
    device.reset();
    EXPECT_EQ(open_counts(), (std::vector<int>{0, 0, 0}));
}

TEST(ControllerAttempt, ARefusedAttemptClosesWhatItOpened) {
    Services s;
    const auto primary = test::hid_info(0, "/dev/hidraw0");
    s.hid->set({primary});
    const auto record = s.add_hid_device("/dev/hidraw0");
    ControllerPlugin plugin("device:add_output('main', 1) return { on_validate = function() return false end }",
                            core::MatchProtocol::Hid);
    // The attempt's result is a temporary that ends with this statement, so the count below sees
    // only handles that something else still holds.
    EXPECT_EQ(attempt(plugin, test::hid_candidate(primary), s).outcome, AttemptOutcome::refused);
    EXPECT_EQ(test::open_handles(*record), 0);
}

// The probe's calls into a plugin (its entry script, on_validate and on_init) run on the thread
// that probes devices: each is ended once it has run kProbeCallLimit of the services' clock, and
// the attempt fails with a text that names the call and the limit. Just short of the limit, the
// call goes on and may still end by itself (here, once the test writes the file it waits for).
TEST(ControllerAttempt, EndsAProbeCallThatRunsPastItsTimeLimit) {
    const struct {
        const char* where;
        std::string script;  // `wait()` prints "waiting", then returns once the file `go` exists
    } cases[] = {
        {"entry script", "wait() device:add_output('main', 1) return {}"},
        {"on_validate", "device:add_output('main', 1) return { on_validate = function() wait() return true end }"},
        {"on_init", "return { on_init = function() wait() device:add_output('main', 1) end }"},
    };
    for (const auto& c : cases) {
        for (const bool past_the_limit : {true, false}) {
            SCOPED_TRACE(std::string(c.where) + (past_the_limit ? ", past the limit" : ", short of it"));
            LogCapture logs;
            Services s;
            auto pty = open_pty();
            plugin::test::TempTree flags;
            const auto go = flags / "go";
            // Lua's long brackets take the path literally, with no escapes to worry about. The
            // loop never yields or sleeps, so it ends only when the file appears or the call is
            // ended from outside.
            ControllerPlugin plugin("local function wait()\n"
                                    "  print('waiting')\n"
                                    "  while true do local f = io.open([[" + go.string() + "]]) if f then f:close() return end end\n"
                                    "end\n" + c.script);
            // The attempt blocks until the test moves the clock or writes the file, so it needs
            // its own thread. A future from std::async waits in its destructor, and this one is
            // declared after all that the lambda captures, so those objects outlive the attempt
            // even if an assertion returns early.
            auto running = std::async(std::launch::async, [&] { return attempt(plugin, serial_port(pty.device_name()), s); });
            // The clock may move only once the call is known to be running; time that passed
            // before the call began would not count towards its limit.
            ASSERT_TRUE(printed(logs, "waiting"));
            // Tests both sides of the boundary: a call that has run exactly the limit is ended,
            // one that is a nanosecond short goes on.
            s.clock.advance(past_the_limit ? kProbeCallLimit : kProbeCallLimit - 1ns);
            // Written after the clock has moved, so the call is still running at one nanosecond
            // short of the limit and then returns by itself.
            if (!past_the_limit) plugin::test::write_file(go, "");
            // These 20 seconds are real time, unlike the services' clock, and only bound how long
            // the test waits.
            ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
            const ControllerAttempt result = running.get();
            if (past_the_limit) {
                EXPECT_EQ(result.outcome, AttemptOutcome::failed);
                EXPECT_EQ(result.error, "Controller plugin " + std::string(c.where) + " did not return within 5 seconds");
            } else {
                EXPECT_EQ(result.outcome, AttemptOutcome::created) << result.error;
            }
            // Running out of time in on_validate counts as a failed attempt, not as a validation
            // error, so it must not leave the message that a raised error leaves.
            EXPECT_TRUE(logs.with_message("controller plugin validate failed").empty());
        }
    }
}

// The probe logged one failed attempt, at debug level: that of `plugin` on `port`, with `error`.
void expect_one_failed_attempt(const LogCapture& logs, const std::string& plugin, const std::string& port,
                               const std::string& error) {
    const auto failed = logs.with_message("controller plugin failed to create controller");
    // A fatal assertion here returns from this helper only; a caller with more checks to make has
    // to wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value("plugin", ""), plugin);
    EXPECT_EQ(failed[0].value("port", ""), port);
    EXPECT_EQ(failed[0].value("err", ""), error);
    EXPECT_EQ(failed[0].value("level", ""), "DEBUG");
}

// Keeps a registry of serial plugins, in the order in which add() is called, and offers candidates
// to it through create(). Tests may change registry_ and enabled_ between calls, and the next
// create() sees the change.
class CreateLuaController : public ::testing::Test {
protected:
    // Each plugin refuses unless its validation says yes, and prints its id when asked.
    ControllerPlugin& add(std::string id, std::string validate, std::string init = kOneOutput) {
        // `validate` is pasted in as a Lua expression and `init` as statements. The id is printed
        // before the answer is given, so the print log shows which plugins were asked and in what
        // order.
        const std::string script = "return { on_validate = function() print('" + id + "') return " + validate +
                                   " end, on_init = function() " + init + " end }";
        // Held by pointer so that the reference returned below stays valid when a later add()
        // makes the vector grow.
        plugins_.push_back(std::make_unique<ControllerPlugin>(script, core::MatchProtocol::Serial, id));
        registry_.entries.push_back(plugins_.back()->entry());
        return *plugins_.back();
    }
    std::unique_ptr<manager::Controller> create(const manager::DeviceCandidate& candidate) {
        // Gives null when no plugin in the registry takes the candidate.
        return create_lua_controller(candidate, registry_, enabled_, services_.services());
    }

    Services services_;
    // A plugin that was never mentioned here counts as enabled.
    core::PluginEnabledStates enabled_;
    core::ControllerRegistry registry_;
    std::vector<std::unique_ptr<ControllerPlugin>> plugins_;
};

TEST_F(CreateLuaController, TriesTheEnabledMatchingPluginsInRegistryOrder) {
    LogCapture logs;
    auto pty = open_pty();
    add("first.disabled", "true");
    add("second.refuses", "false");
    add("third.hid", "true");
    // Changes the entry in the registry, which is what create() reads, so the plugin no longer
    // matches a serial port although it would say yes.
    registry_.entries.back().protocol = core::MatchProtocol::Hid;
    add("fourth.no_outputs", "true", "");
    add("fifth.takes_it", "true");
    add("sixth.never_asked", "true");
    enabled_.set_plugins_enabled({"first.disabled"}, false);

    auto controller = create(serial_port(pty.device_name()));
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->controller_id(), "fifth.takes_it");
    // The disabled plugin and the HID one are passed over without running their on_validate, and
    // the search stops at the first plugin that yields a controller, so the sixth is not asked.
    EXPECT_EQ(messages(logs, "controller plugin lua print"),
              (std::vector<std::string>{"second.refuses", "fourth.no_outputs", "fifth.takes_it"}));
    // Checked before the second create() below, which runs the plugin without outputs again and
    // would log another failure. The refusal by the second plugin is not logged as a failed
    // attempt.
    ASSERT_NO_FATAL_FAILURE(expect_one_failed_attempt(logs, "fourth.no_outputs", pty.device_name(),
                                                      "Controller plugin did not register any outputs"));

    // Drops the sixth and fifth plugins, leaving one disabled, one that refuses, one for HID and
    // one without outputs: none can take the port.
    registry_.entries.pop_back();
    registry_.entries.pop_back();
    EXPECT_EQ(create(serial_port(pty.device_name())), nullptr);
}

// A plugin whose on_init never returns costs the probe its time limit: the call is ended, the
// failed attempt is logged, and the next plugin takes the device.
TEST_F(CreateLuaController, TriesTheNextPluginOnceACallRanPastItsTimeLimit) {
    LogCapture logs;
    auto pty = open_pty();
    add("first.hangs", "true", "print('hanging') while true do end");
    add("second.takes_it", "true");
    auto creating = std::async(std::launch::async, [&] { return create(serial_port(pty.device_name())); });
    // "hanging" comes from on_init, after on_validate has printed the id and returned, so the
    // clock moves while on_init is the running call.
    ASSERT_TRUE(printed(logs, "hanging"));
    // One step of the clock is enough: it ends the hanging call, and the second plugin's calls
    // begin afterwards on a clock that no longer moves.
    services_.clock.advance(kProbeCallLimit);
    ASSERT_EQ(creating.wait_for(20s), std::future_status::ready);
    const auto controller = creating.get();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->controller_id(), "second.takes_it");
    expect_one_failed_attempt(logs, "first.hangs", pty.device_name(),
                              "Controller plugin on_init did not return within 5 seconds");
}

}  // namespace
}  // namespace velkora::plugin::controller
