// The device methods through `handle_ws_request`, over the real lighting engine with fake
// controllers on fake enumerators: views, the stored configuration, names and controller choice
// with their follow-ups, the manual scan, LED locks and switching every device.

#include <filesystem>

#include <gtest/gtest.h>

#include "method_rig.hpp"
#include "server/method_router.hpp"

namespace velkora::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::MethodRig;

// Sorted, so that comparisons do not depend on the order in which the server lists the devices,
// and the highest port name is last.
std::vector<std::string> ports_of(const json& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d["port"]);
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets a new fixture and so a rig of its own: stored files, locks and events do not
// carry over from one test to the next.
class DeviceMethods : public ::testing::Test {
protected:
    DeviceMethods() {
        // COM1 has one output with 3 LEDs and COM2 has two with 2 each, so the tests can tell
        // filtering by port from filtering by output.
        rig.attach("COM1", {manager::testing::linear_output("strip", 3)});
        rig.attach("COM2", {manager::testing::linear_output("a", 2), manager::testing::linear_output("b", 2)});
    }

    // The answer is the method's result or, for a refused request, the error value that
    // MethodRig::error builds, so both can be compared in the same way.
    json device(const std::string& port) { return rig.answer("get_device", {{"port", port}}); }
    // Gives null as long as nothing has been saved for the device.
    json stored(const std::string& port) { return rig.answer("get_device_config", {{"port", port}})["config"]; }
    fs::path devices_dir() const { return rig.t.dir.path() / "devices"; }

    MethodRig rig;
};

TEST_F(DeviceMethods, AreRegistered) {
    for (const char* method : {"get_devices", "get_device", "get_device_config", "set_device_nickname",
                               "set_device_controller", "scan_devices", "get_led_locks", "set_all_devices_power"})
        EXPECT_TRUE(has_method(method)) << method;
}

TEST_F(DeviceMethods, ShowTheDevicesAndTheirStoredConfiguration) {
    EXPECT_EQ(ports_of(rig.answer("get_devices", nullptr)), (std::vector<std::string>{"COM1", "COM2"}));
    const json com1 = device("COM1");
    EXPECT_EQ(com1["port"], "COM1");
    EXPECT_EQ(com1["model"], "Model COM1");

    // A device without a stored file: no config, its id and the port as given.
    EXPECT_EQ(rig.answer("get_device_config", {{"port", "COM1"}}),
              json({{"config", nullptr}, {"deviceId", com1["id"]}, {"port", "COM1"}}));

    // A missing port and one that is not text get the same error. "com1" shows that ports are
    // matched with their exact case.
    const std::pair<json, std::string> failures[] = {
        {json::object(), "Missing param: port"},
        {{{"port", 1}}, "Missing param: port"},
        {{{"port", "COM9"}}, "Device not found"},
        {{{"port", "com1"}}, "Device not found"},
    };
    for (const auto& [params, error] : failures) {
        EXPECT_EQ(rig.answer("get_device", params), MethodRig::error(error)) << params;
        EXPECT_EQ(rig.answer("get_device_config", params), MethodRig::error(error)) << params;
    }
}

TEST_F(DeviceMethods, NameADeviceSaveItAndTellTheInterfaces) {
    struct Case {
        std::optional<json> nickname;  // none: not in the request
        std::string error;
        json stored_nickname;
    };
    // The rows run in order on one device, and stored_nickname is the state after the row, so a
    // refused row must leave the "Desk" of the row before. Names are trimmed, and 64 characters
    // pass where 65 do not. Null, blank and absent each clear the name; the "Desk" rows between
    // them set it again, so that each clearing can be seen.
    const Case cases[] = {
        {" Desk ", "", "Desk"},
        {12, "Invalid params: nickname must be a string or null", "Desk"},
        {json::array(), "Invalid params: nickname must be a string or null", "Desk"},
        {std::string(65, 'n'), "Nickname must be at most 64 characters", "Desk"},
        {std::string(64, 'n'), "", std::string(64, 'n')},
        {json(nullptr), "", nullptr},
        {"Desk", "", "Desk"},
        {"   ", "", nullptr},
        {"Desk", "", "Desk"},
        {std::nullopt, "", nullptr},
    };
    // Reading the events also empties the list. Doing so at the start of each row makes sure that
    // the checks below see only what this row caused.
    for (const auto& c : cases) {
        (void)rig.events();
        json params{{"port", "COM1"}};
        if (c.nickname) params["nickname"] = *c.nickname;
        const json answer = rig.answer("set_device_nickname", params);
        if (c.error.empty()) {
            EXPECT_EQ(answer, nullptr) << params;
            EXPECT_EQ(rig.event_names(), std::vector<std::string>{"devices-changed"}) << params;
        } else {
            EXPECT_EQ(answer, MethodRig::error(c.error)) << params;
            EXPECT_TRUE(rig.events().empty()) << params;
        }
        // The name is checked in the saved configuration and in the live view, since a change has
        // to reach both.
        EXPECT_EQ(stored("COM1")["device"]["nickname"], c.stored_nickname) << params;
        EXPECT_EQ(device("COM1")["nickname"], c.stored_nickname) << params;
    }
    EXPECT_EQ(rig.answer("set_device_nickname", {{"port", "COM9"}, {"nickname", "x"}}), MethodRig::error("Device not found"));
    // Both parameters are wrong here, and the error shows that the port is checked before the
    // nickname.
    EXPECT_EQ(rig.answer("set_device_nickname", {{"nickname", 12}}), MethodRig::error("Missing param: port"));
    EXPECT_TRUE(rig.events().empty());
}

TEST_F(DeviceMethods, PinAndReleaseTheController) {
    EXPECT_EQ(rig.answer("set_device_controller", {{"port", "COM1"}, {"controllerId", false}}),
              MethodRig::error("Invalid params: controllerId must be a string or null"));
    EXPECT_EQ(rig.answer("set_device_controller", {{"port", "COM9"}}), MethodRig::error("Device not found"));
    // Refused requests must not write a file. The folder itself has to exist already, because
    // fs::is_empty throws for a missing path.
    EXPECT_TRUE(fs::is_empty(devices_dir()));
    EXPECT_TRUE(rig.events().empty());

    ASSERT_EQ(rig.answer("set_device_controller", {{"port", "COM1"}, {"controllerId", "controller.acme"}}), nullptr);
    EXPECT_EQ(stored("COM1")["device"]["preferredControllerId"], "controller.acme");
    // A stored choice switches the selection mode to manual; the null further down removes it and
    // brings back auto.
    EXPECT_EQ(device("COM1")["controller_selection_mode"], "manual");
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"devices-changed"});

    ASSERT_EQ(rig.answer("set_device_controller", {{"port", "COM1"}, {"controllerId", nullptr}}), nullptr);
    EXPECT_EQ(stored("COM1")["device"]["preferredControllerId"], nullptr);
    EXPECT_EQ(device("COM1")["controller_selection_mode"], "auto");
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"devices-changed"});
}

TEST_F(DeviceMethods, ListTheLedLocksByPortAndOutput) {
    // The locks are set directly on the manager, as two different owners, because the method under
    // test only lists them.
    auto& locks = *rig.t.manager->led_locks;
    (void)locks.lock_leds("ext.a", "COM1", "strip", {0, 2}, {1, 2, 3});
    (void)locks.lock_leds("ext.b", "COM2", "a", {1}, {4, 5, 6});
    // Turns each lock entry into "port/output" and keeps the order of the answer, so the expected
    // lists fix that order too.
    const auto listed = [&](const json& params) {
        std::vector<std::string> out;
        for (const auto& l : rig.answer("get_led_locks", params)) out.push_back(l["port"].get<std::string>() + "/" + l["output_id"].get<std::string>());
        return out;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(listed(json::object()), (List{"COM1/strip", "COM2/a"}));
    EXPECT_EQ(listed({{"port", 5}}), (List{"COM1/strip", "COM2/a"})) << "a filter that is no text counts as not given";
    EXPECT_EQ(listed({{"port", "COM1"}}), (List{"COM1/strip"}));
    EXPECT_EQ(listed({{"outputId", "a"}}), (List{"COM2/a"}));
    // The two filters must both match: COM1 has a lock, but on "strip", so nothing is left.
    EXPECT_EQ(listed({{"port", "COM1"}, {"outputId", "a"}}), List{});
    const json com1 = rig.answer("get_led_locks", {{"port", "COM1"}});
    // LEDs 0 and 2 are locked, so the count is 2, neither the highest index plus one nor the
    // length of the strip.
    EXPECT_EQ(com1[0]["locked_led_count"], 2);
    EXPECT_EQ(com1[0]["locked_leds"][1]["owner"], "ext.a");
}

TEST_F(DeviceMethods, SwitchEveryDeviceSaveThemAndTellOnce) {
    ASSERT_EQ(rig.answer("set_all_devices_power", {{"off", true}}), nullptr);
    // Two devices are switched but the interfaces are told once, not once per device.
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"devices-changed"});
    for (const char* port : {"COM1", "COM2"}) {
        EXPECT_EQ(device(port)["power"]["effective_is_off"], true) << port;
        // Neither device had a stored configuration before, so anything but null shows that
        // switching saved it.
        EXPECT_NE(stored(port), nullptr) << port << " was saved";
    }
    // The strip has 3 LEDs, so switched off means three black colours. The output may follow the
    // answer with a delay, hence the wait.
    EXPECT_EQ(rig.wait_for_colors("COM1", test_support::repeated(3, 0, 0, 0)), test_support::repeated(3, 0, 0, 0));

    ASSERT_EQ(rig.answer("set_all_devices_power", {{"off", "yes"}}), nullptr) << "not a boolean: all on";
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"devices-changed"});
    for (const char* port : {"COM1", "COM2"}) EXPECT_EQ(device(port)["power"]["effective_is_off"], false) << port;

    // Without devices there is nothing to switch and nothing to tell.
    MethodRig empty;
    EXPECT_EQ(empty.answer("set_all_devices_power", {{"off", true}}), nullptr);
    EXPECT_TRUE(empty.events().empty());
}

TEST_F(DeviceMethods, ScanTheDevicesAndAnswerWhenTheProbeIsDone) {
    // The serial listing now consists of COM3 alone, a port the server has not seen before.
    rig.t.serial->set({manager::testing::usb_serial("COM3", 1, 2)});
    rig.t.plugins->make("COM3", "COM3");
    // The parameters are an empty array instead of an object, which the method accepts.
    ASSERT_EQ(rig.answer("scan_devices", json::array()), nullptr);
    // There is no wait between the answer and this check, so the scan must not answer before the
    // new device is available.
    EXPECT_EQ(device("COM3")["port"], "COM3");
    const auto events = rig.events();
    // How many events a scan causes is left open; only the last one must carry the device list
    // with the new port.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "devices-changed");
    // COM3 sorts behind the ports of the fixture, so it is last whether or not those are still
    // listed.
    EXPECT_EQ(ports_of(events.back().second).back(), "COM3");
}

}  // namespace
}  // namespace velkora::server
