#pragma once
// One probed serial port or HID interface before any controller exists, and what can turn it
// into a controller: the native drivers (asked first; none is registered in this system) and the
// controller plugins (through the factory that the plugin runtimes install).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manager/controller.hpp"

namespace velkora::manager {

struct HidCandidate {
    std::string path;  // identity text, invalid UTF-8 replaced
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::int32_t> interface_number;  // absent when reported below 0
    std::string path_bytes;  // opens the device; ends with its zero byte
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

struct SerialCandidate {
    std::string port_name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::uint8_t> interface_number;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
};

using DeviceCandidate = std::variant<HidCandidate, SerialCandidate>;

// The candidate's key (see device_keys.hpp: the HID interface key of a HID path, else the
// trimmed path or port name).
std::string candidate_key(const DeviceCandidate& candidate);
// The HID path or the port name, for logs.
const std::string& candidate_location(const DeviceCandidate& candidate);

// A created controller, nothing (the candidate is not for this creator: a null pointer), or an
// error text.
using ControllerCreation = std::expected<std::unique_ptr<Controller>, std::string>;

struct ControllerDriver {
    std::string name;
    std::function<ControllerCreation(const DeviceCandidate&)> create;
};

// The native drivers of the process, asked in this order. Fixed for the process; empty here.
const std::vector<ControllerDriver>& native_controller_drivers();

// The controller plugins: the controller of the first enabled plugin that accepts the
// candidate, a null pointer when none does, or an error text.
class ControllerPluginFactory {
public:
    virtual ~ControllerPluginFactory() = default;
    virtual ControllerCreation create_controller(const DeviceCandidate& candidate) = 0;
};

}  // namespace velkora::manager
