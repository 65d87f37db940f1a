/*
 * Builds the JSON that interfaces receive from already filled records. The schemas write the
 * stored members first; for devices and output locks the functions then add the derived keys and
 * overwrite one array with a sorted one. Sorting runs on vectors of pointers, so the const records
 * keep their own order and nothing is copied just to be ordered. The list writers call the
 * single-record writers, so both give the same shape.
 */
#include "api/device_dto.hpp"

#include <algorithm>

namespace velkora::api {

std::string device_display_name(const DeviceDto& device) {
    if (device.nickname && !device.nickname->empty()) return *device.nickname;
    if (!device.model.empty()) return device.model;
    if (!device.description.empty()) return device.description;
    // The last fallback is unchecked: with an empty id as well, the name is empty.
    return device.id;
}

json::Value device_dto_to_value(const DeviceDto& device) {
    json::Value value = json::to_value(device);
    value["name"] = device_display_name(device);

    // These pointers refer into `device` and serve only until the sorted array is built.
    std::vector<const AvailableControllerDto*> controllers;
    controllers.reserve(device.available_controllers.size());
    for (const auto& c : device.available_controllers) controllers.push_back(&c);
    // std::string compares its bytes as unsigned char, which is the raw byte order.
    std::stable_sort(controllers.begin(), controllers.end(),
                     [](const auto* a, const auto* b) { return a->name.raw < b->name.raw; });
    json::Value listed = json::Value::array();
    for (const auto* c : controllers) listed.push_back(json::to_value(*c));
    value["available_controllers"] = std::move(listed);
    return value;
}

json::Value devices_to_value(const std::vector<DeviceDto>& devices) {
    json::Value list = json::Value::array();
    for (const auto& d : devices) list.push_back(device_dto_to_value(d));
    return list;
}

json::Value screen_state_to_value(const ScreenStateDto& state) { return json::to_value(state); }

json::Value audio_device_state_to_value(const AudioDeviceStateDto& state) { return json::to_value(state); }

json::Value output_locks_to_value(const OutputLocksDto& locks) {
    json::Value value = json::to_value(locks);
    std::vector<const LedLockDto*> leds;
    leds.reserve(locks.locked_leds.size());
    for (const auto& l : locks.locked_leds) leds.push_back(&l);
    // Locks that share an index keep their stored order.
    std::stable_sort(leds.begin(), leds.end(), [](const auto* a, const auto* b) { return a->led_index < b->led_index; });
    json::Value listed = json::Value::array();
    for (const auto* l : leds) listed.push_back(json::to_value(*l));
    value["locked_leds"] = std::move(listed);
    // Counts entries, not distinct LEDs: two locks on index 5 count as 2.
    value["locked_led_count"] = static_cast<std::uint64_t>(locks.locked_leds.size());
    return value;
}

json::Value led_locks_to_value(const std::vector<OutputLocksDto>& locks) {
    std::vector<const OutputLocksDto*> sorted;
    sorted.reserve(locks.size());
    for (const auto& l : locks) sorted.push_back(&l);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        // Ports compare as text, not as numbers: "COM10" comes before "COM3".
        if (a->port != b->port) return a->port < b->port;
        return a->output_id < b->output_id;
    });
    json::Value list = json::Value::array();
    for (const auto* l : sorted) list.push_back(output_locks_to_value(*l));
    return list;
}

}  // namespace velkora::api
