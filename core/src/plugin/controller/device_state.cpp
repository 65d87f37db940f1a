/*
 * Looks up and updates the parts of a device's shared state: an open HID interface by selector, an
 * output by id. Nothing here takes a lock, so callers work inside `with` or `with_transport` and
 * keep the returned pointers no longer than that.
 */
#include "plugin/controller/device_state.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "util/exception_text.hpp"

namespace velkora::plugin::controller {

platform::HidDevice* find_hid_interface(HidInterfaceSet& set, const HidInterfaceSelector& selector) {
    if (std::holds_alternative<std::monostate>(selector)) return set.primary.get();
    if (const auto* number = std::get_if<std::int32_t>(&selector)) {
        if (set.primary_interface_number == *number) return set.primary.get();
        const auto it = set.by_number.find(*number);
        return it != set.by_number.end() ? it->second.device.get() : nullptr;
    }
    const std::string_view key = std::get<std::string_view>(selector);
    if (key == set.primary_port_key) return set.primary.get();
    if (const auto it = set.by_port_key.find(key); it != set.by_port_key.end()) return it->second.get();
    // Numbered siblings are not filed under their key, so they are searched here in ascending
    // interface number.
    for (auto& [number, entry] : set.by_number)
        if (entry.port_key == key) return entry.device.get();
    return nullptr;
}

void ControllerDeviceFields::register_output(manager::OutputDescriptor output) {
    const auto same = std::find_if(outputs.begin(), outputs.end(),
                                   [&](const manager::OutputDescriptor& o) { return o.id == output.id; });
    // Assigning in place keeps the output's position and its id unique.
    if (same != outputs.end())
        *same = std::move(output);
    else
        outputs.push_back(std::move(output));
}

const manager::OutputDescriptor* ControllerDeviceFields::find_output(std::string_view id) const {
    const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const manager::OutputDescriptor& o) { return o.id == id; });
    // The pointer goes into the vector: an output appended later may move the elements and leave
    // it dangling.
    return it != outputs.end() ? &*it : nullptr;
}

void ControllerDeviceState::note_poisoned(std::exception_ptr error) {
    VLOG_ERROR(kRuntimeTarget, "controller device call failed; device lock poisoned",
               {{"err", util::exception_text(error)}});
}

}  // namespace velkora::plugin::controller
