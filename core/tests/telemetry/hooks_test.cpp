#include "telemetry/hooks.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "manager/device_manager.hpp"
#include "telemetry/events.hpp"
#include "telemetry_rig.hpp"

namespace velkora::telemetry {
namespace {

using nlohmann::json;
using test_rig::Rig;

// The device manager knows nothing of telemetry: its events reach the client through the hook
// that the start of telemetry installs, with the properties of telemetry's own builders.
TEST(TelemetryHooks, TheDeviceManagersEventsReachTheClientOnceTelemetryStarts) {
    Rig rig;
    rig.init();
    const auto events = manager::make_process_telemetry();
    manager::SerialCandidate port;
    port.port_name = "/dev/ttyUSB7";
    events->report_unknown_device(port, "no_matching_controller");
    events->device_disconnected("COM3", "device-1");
    events->effect_usage_ended("device-1", "rainbow", 12, "output", "effect_changed");
    rig.flush();

    const std::pair<std::string, json> expected[] = {
        {"unknown_device_report", unknown_device_properties(port, "no_matching_controller")},
        {"device_disconnected", device_disconnected_properties("device-1")},
        {"effect_usage_duration",
         effect_usage_duration_properties(short_hash("device-1"), "rainbow", 12, "output", "effect_changed")},
    };
    const auto sent = rig.sent_events();
    for (const auto& [name, properties] : expected) {
        const auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& e) { return e.name == name; });
        ASSERT_NE(it, sent.end()) << name;
        for (const auto& [key, value] : properties.items()) EXPECT_EQ(it->properties[key], value) << name << " " << key;
    }
}

}  // namespace
}  // namespace velkora::telemetry
