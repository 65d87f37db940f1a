/*
 * Checks the builders that turn devices, plugins and unknown interfaces into event properties.
 * They are called directly, without a worker or a server, on json and structs made in the tests.
 * Most results are compared as whole objects, so that an extra, missing or renamed key fails as
 * well. Device ids and port names are expected as short hashes; short_hash is first checked
 * against fixed values and then used to build the other expectations. One summary relies on the
 * plugin registries of the process being empty, so a test added here must not fill them.
 */
#include "telemetry/events.hpp"

#include <gtest/gtest.h>

#include "platform/process_info.hpp"

namespace velkora::telemetry {
namespace {

using nlohmann::json;

// Paused, brightness 80 and powered on are fixed, and come back in the expected objects. A missing
// effect is stored as a json null, not left out. The port appears in none of the objects compared
// whole.
json device(const std::string& id, const std::string& port, const std::string& type, std::optional<std::string> effect,
            json outputs = json::array()) {
    return {{"id", id},
            {"port", port},
            {"manufacturer", "Acme"},
            {"model", "Strip " + id},
            {"device_type", type},
            {"active_controller_id", "acme.serial"},
            {"outputs", std::move(outputs)},
            {"mode", {{"effective_effect_id", effect ? json(*effect) : json(nullptr)}, {"effective_is_paused", true}}},
            {"brightness", {{"effective_value", 80}}},
            {"power", {{"effective_is_off", false}}}};
}

// All outputs share the id "o", so a device with two of them also shows that outputs are counted
// without regard to their ids.
json output(const std::string& type, std::uint64_t leds) { return {{"id", "o"}, {"output_type", type}, {"leds_count", leds}}; }

TEST(ShortHash, IsTheFirstEightBytesOfTheSha256) {
    // Eight bytes give sixteen lowercase hex digits. These literals fix the format, as the tests
    // below compute their hashes with the function under test.
    EXPECT_EQ(short_hash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(short_hash(""), "e3b0c44298fc1c14");
    EXPECT_EQ(device_disconnected_properties("abc"), json({{"device_id_hash", "ba7816bf8f01cfea"}}));
}

TEST(EventBuilders, LifeCycleAndConnections) {
    // The hash is passed in ready-made and must come out unchanged. The system name is a literal,
    // so this expectation holds on Linux only, and the version has to be changed together with the
    // product's.
    EXPECT_EQ(app_started_properties("0011223344556677"),
              json({{"os", "linux"}, {"arch", platform::machine_info().machine}, {"app_version", "3.0.1"},
                    {"config_dir_hash", "0011223344556677"}}));
    EXPECT_EQ(app_shutdown_properties(93), json({{"session_duration_secs", 93}}));
    EXPECT_EQ(ws_client_connected_properties("velkora"), json({{"configured_frontend_executable_name", "velkora"}}));
    // Takes a hash that is already made, like app_started_properties but unlike
    // device_disconnected_properties, which is given the plain id and hashes it itself. Mixing
    // these up would send a plain id or a hash of a hash.
    EXPECT_EQ(effect_usage_duration_properties("h", "rainbow", 12, "output:o1", "switch"),
              json({{"device_id_hash", "h"}, {"effect_id", "rainbow"}, {"duration_secs", 12}, {"scope", "output:o1"},
                    {"end_reason", "switch"}}));
}

TEST(EventBuilders, DeviceConnectedDescribesTheDevice) {
    const auto two_linear = device("dev-1", "COM3", "LedStrip", "rainbow", {output("Linear", 30), output("Linear", 12)});
    // The LED total is the sum over the outputs, 30 + 12 = 42. The list of output types has one
    // entry per output, so Linear stands there twice.
    EXPECT_EQ(device_connected_properties(two_linear),
              json({{"device_id_hash", short_hash("dev-1")}, {"manufacturer", "Acme"}, {"model", "Strip dev-1"},
                    {"device_type", "LedStrip"}, {"controller_id", "acme.serial"}, {"output_count", 2},
                    {"total_led_count", 42}, {"output_types", {"Linear", "Linear"}}, {"current_effect", "rainbow"},
                    {"brightness", 80}, {"is_powered_off", false}}));
    // Connect and disconnect name one device by one hash, that of its id.
    EXPECT_EQ(device_connected_properties(two_linear)["device_id_hash"],
              device_disconnected_properties("dev-1")["device_id_hash"]);

    // A device without outputs gives zeros and an empty array, not null, and a null effect is
    // reported as the text "none".
    const auto bare = device_connected_properties(device("dev-2", "COM4", "Keyboard", std::nullopt));
    EXPECT_EQ(bare["output_count"], 0);
    EXPECT_EQ(bare["total_led_count"], 0);
    EXPECT_EQ(bare["output_types"], json::array());
    EXPECT_EQ(bare["current_effect"], "none");
}

TEST(SessionSummary, DescribesTheDevicesAndTheInstallation) {
    const std::vector<json> devices = {
        device("a", "COM1", "Keyboard", "wave", {output("Matrix", 100)}),
        device("b", "COM2", "Keyboard", "wave", {output("Single", 1), output("Linear", 9)}),
        device("c", "COM3", "Mouse", std::nullopt),
    };
    const auto summary = session_summary_properties(devices, true, PluginCounts{3, 2, 1});
    EXPECT_EQ(summary["total_devices"], 3);
    // Two devices run wave and the third has no effect. The effects are counted without repeats,
    // and "none" is not one of them.
    EXPECT_EQ(summary["unique_effects_active"], 1);
    EXPECT_EQ(summary["active_effects"], json({"wave"}));
    EXPECT_EQ(summary["installed_effect_count"], 3);
    EXPECT_EQ(summary["installed_controller_count"], 2);
    EXPECT_EQ(summary["installed_extension_count"], 1);
    EXPECT_EQ(summary["linked_control"], true);
    ASSERT_EQ(summary["devices"].size(), 3u);
    // This entry is not the same as the properties sent on connecting: it adds is_paused and has
    // no output_types.
    EXPECT_EQ(summary["devices"][1],
              json({{"device_id_hash", short_hash("b")}, {"manufacturer", "Acme"}, {"model", "Strip b"},
                    {"device_type", "Keyboard"}, {"controller_id", "acme.serial"}, {"output_count", 2},
                    {"total_led_count", 10}, {"current_effect", "wave"}, {"is_paused", true}, {"brightness", 80},
                    {"is_powered_off", false}}));
    EXPECT_EQ(summary["devices"][2]["current_effect"], "none");
    // The LED total covers all devices: 100 + 1 + 9 = 110. Keyboard is listed once for its two
    // devices, but active_effects keeps one entry per device with an effect, so wave stands here
    // twice and only once in the list at the top level.
    EXPECT_EQ(summary["$set"], json({{"device_count", 3},
                                     {"total_led_count", 110},
                                     {"device_types", {"Keyboard", "Mouse"}},
                                     {"device_models", {"Acme Strip a", "Acme Strip b", "Acme Strip c"}},
                                     {"active_effects", {"wave", "wave"}},
                                     {"unique_effect_count", 1},
                                     {"linked_control", true}}));

    // Without the third argument the plugin counts come from the registries. With no devices all
    // keys are still present, holding zeros and empty arrays.
    const auto empty = session_summary_properties({}, false);  // the registries of this process are empty
    EXPECT_EQ(empty, json({{"total_devices", 0}, {"unique_effects_active", 0}, {"active_effects", json::array()},
                           {"devices", json::array()}, {"installed_effect_count", 0}, {"installed_controller_count", 0},
                           {"installed_extension_count", 0}, {"linked_control", false},
                           {"$set", {{"device_count", 0}, {"total_led_count", 0}, {"device_types", json::array()},
                                     {"device_models", json::array()}, {"active_effects", json::array()},
                                     {"unique_effect_count", 0}, {"linked_control", false}}}}));
}

TEST(PluginInventory, ListsEveryPluginByKindInRegistryOrder) {
    auto meta = [](std::string id, std::string version) {
        plugin::core::PluginMeta m;
        m.id = std::move(id);
        m.version = std::move(version);
        m.publisher = "Velkora";
        return m;
    };
    plugin::core::EffectRegistry effects;
    // The ids are not in alphabetical order, so the expected list also shows that the entries are
    // not sorted.
    for (auto [id, version] : {std::pair{"rainbow", "1.0.0"}, {"disabled-wave", "0.1.0"}}) {
        plugin::core::EffectPluginEntry entry;
        entry.meta = meta(id, version);
        effects.entries.push_back(std::move(entry));
    }
    plugin::core::ControllerRegistry controllers;
    plugin::core::ControllerPluginEntry controller;
    controller.meta = meta("acme.serial", "2.0.0");
    controllers.entries.push_back(std::move(controller));
    const auto properties = plugin_inventory_properties(effects, controllers, {});
    // Effects come before controllers in the one list. The count of extensions is there even
    // though it is zero.
    EXPECT_EQ(properties,
              json({{"plugins",
                     {{{"id", "rainbow"}, {"type", "effect"}, {"version", "1.0.0"}, {"publisher", "Velkora"}},
                      {{"id", "disabled-wave"}, {"type", "effect"}, {"version", "0.1.0"}, {"publisher", "Velkora"}},
                      {{"id", "acme.serial"}, {"type", "controller"}, {"version", "2.0.0"}, {"publisher", "Velkora"}}}},
                    {"effect_count", 2},
                    {"controller_count", 1},
                    {"extension_count", 0}}));
    // Empty registries must give an empty array; a default json value would be null.
    EXPECT_EQ(plugin_inventory_properties({}, {}, {})["plugins"], json::array());
}

TEST(UnknownDevice, KeysAndPropertiesNameTheInterfaceByHash) {
    manager::SerialCandidate com3;
    com3.port_name = "COM3";
    com3.vendor_id = 0x1a86;
    com3.product_id = 0x7523;
    // Vendor and product ids stay unset. The key then needs fillers, 0000 for both, while the
    // properties say null.
    manager::SerialCandidate bare;
    bare.port_name = "/dev/ttyS0";
    manager::HidCandidate hid;
    // The path names another product id than product_id below, so the expected key shows that the
    // number is taken from the field and not from the path.
    hid.path = "hid:vid=1b1c:pid=0a4e:mi=02";
    hid.vendor_id = 0x1b1c;
    hid.product_id = 0x0001;
    hid.interface_number = 2;
    hid.manufacturer = "Corsair";

    // The parts are transport, hash of the port, vendor, product and interface. The ids are
    // lowercase hex padded to four digits, so 0x0001 becomes 0001, and -1 stands for a serial
    // port's missing interface number.
    EXPECT_EQ(unknown_device_key(com3), "serial:6b8aaefda6dfdffa:1a86:7523:-1");
    EXPECT_EQ(unknown_device_key(bare), "serial:" + short_hash("/dev/ttyS0") + ":0000:0000:-1");
    EXPECT_EQ(unknown_device_key(hid), "hid:" + short_hash(hid.path) + ":1b1c:0001:2");
    manager::HidCandidate other_interface = hid;
    // Only the path changes; interface_number is still 2. The keys differ by the hash alone, so
    // two interfaces with equal numbers are kept apart.
    other_interface.path = "hid:vid=1b1c:pid=0a4e:mi=03";
    EXPECT_NE(unknown_device_key(other_interface), unknown_device_key(hid));

    EXPECT_EQ(unknown_device_properties(bare, "no_matching_controller"),
              json({{"transport", "serial"}, {"reason", "no_matching_controller"},
                    {"candidate_id_hash", short_hash("/dev/ttyS0")}, {"vid", nullptr}, {"pid", nullptr},
                    {"interface_number", nullptr}, {"manufacturer_string", nullptr}, {"product_string", nullptr}}));
    // The ids carry the prefix 0x here but not in the key. The product string was left unset and
    // is therefore null, while the manufacturer is passed on as it is.
    EXPECT_EQ(unknown_device_properties(hid, "controller_create_failed"),
              json({{"transport", "hid"}, {"reason", "controller_create_failed"}, {"candidate_id_hash", short_hash(hid.path)},
                    {"vid", "0x1b1c"}, {"pid", "0x0001"}, {"interface_number", 2}, {"manufacturer_string", "Corsair"},
                    {"product_string", nullptr}}));
}

}  // namespace
}  // namespace velkora::telemetry
