/*
 * Passes events raised by the device manager and by extension threads on to telemetry. A stateless
 * adapter turns manager callbacks into an event name with its properties and hands them to
 * `track_event`, except for unknown devices, which have a reporting function of their own. The
 * installer gives this adapter and a fault-forwarding lambda to the two lower layers.
 */
#include "telemetry/hooks.hpp"

#include <memory>
#include <string>

#include "manager/device_manager.hpp"
#include "plugin/extension/runtime/extension_thread.hpp"
#include "telemetry/client.hpp"
#include "telemetry/crash_reports.hpp"
#include "telemetry/events.hpp"

namespace velkora::telemetry {
namespace {

// The device manager's events, sent through the process-wide client.
class ManagerEvents final : public manager::DiscoveryTelemetry {
public:
    void report_unknown_device(const manager::DeviceCandidate& candidate, std::string_view reason) override {
        // The namespace must be spelled out: an unqualified call would find this member first and
        // recurse without end.
        telemetry::report_unknown_device(candidate, reason);
    }

    void device_connected(const nlohmann::json& view) override {
        track_event("device_connected", device_connected_properties(view));
    }

    void device_disconnected(std::string_view, std::string_view device_id) override {
        track_event("device_disconnected", device_disconnected_properties(device_id));
    }

    void effect_usage_ended(std::string_view device_id, std::string_view effect_id, std::uint64_t duration_secs,
                            std::string_view scope_level, std::string_view end_reason) override {
        // The device id enters the event only as a short hash.
        track_event("effect_usage_duration", effect_usage_duration_properties(short_hash(device_id), effect_id,
                                                                              duration_secs, scope_level, end_reason));
    }
};

}  // namespace

void install_telemetry_hooks() {
    manager::install_process_telemetry(std::make_shared<ManagerEvents>());
    plugin::extension::runtime::install_extension_fault_reporter(
        [](std::string_view component, std::string_view message) { report_extension_panic(component, message); });
}

}  // namespace velkora::telemetry
