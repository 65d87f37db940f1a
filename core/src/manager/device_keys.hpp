#pragma once
// Device keys and identity: how the manager recognises one physical device across its HID
// interfaces, its controllers, re-plugging and the texts that drivers and stored files use.
// Every function here is pure and total: it never fails and falls back to the trimmed input.
// "Trim" means Unicode white space; upper and lower case are ASCII only.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/layout.hpp"

namespace velkora::manager {

// A device's identity as a controller reports it; kept as identity aliases of the device.
// Ordered by manufacturer, then model, then serial id, byte by byte.
struct DeviceIdentity {
    std::string manufacturer;
    std::string model;
    std::string serial_id;
    auto operator<=>(const DeviceIdentity&) const = default;
};

// A parsed HID device path ("HID#VID_1A86&PID_FE07&MI_00&Col01#8&1F3C4F0E&0&0000#{...}").
struct HidPathInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::uint8_t> interface_number;
    std::optional<std::uint8_t> collection;
    std::optional<std::string> instance;  // lower case
    bool operator==(const HidPathInfo&) const = default;
};

std::optional<HidPathInfo> parse_hid_device_path(std::string_view path);

// "hid:vid=1a86:pid=fe07[:inst=...][:mi=00][:col=01]"
std::string format_hid_identity_key(const HidPathInfo& info);

// The key shared by every interface and collection of one HID device (no ":mi=", ":col="),
// or none when the text is not a HID path.
std::optional<std::string> physical_device_key(std::string_view path);

// The HID interface key of a HID path, else the trimmed text.
std::string canonical_port_key(std::string_view port);

enum class CandidateKind : std::uint8_t { HidInterface, SerialPort };

// The key that tells whether a probed candidate is already known: for a HID interface the
// interface key of its path (else the trimmed path), for a serial port the trimmed port name.
std::string candidate_key(CandidateKind kind, std::string_view path_or_port);

// Whether two device paths name the same physical device: HID paths compare by physical key
// (no case, no interface or collection), other texts exactly after trimming.
bool same_device_identity(std::string_view a, std::string_view b);

// The device path order: by physical key (or trimmed text), then by the untrimmed texts.
std::strong_ordering compare_device_paths(std::string_view a, std::string_view b);

// ASCII letters and digits kept; every run of other characters becomes one "_"; leading and
// trailing "_" removed; empty becomes "unknown".
std::string sanitize_id_part(std::string_view part);

// sanitize_id_part of the three parts joined with "-".
std::string format_device_id(std::string_view manufacturer, std::string_view model,
                             std::string_view serial_id);

// A device type from a plugin's text: lower-cased (ASCII), "-" read as "_", not trimmed;
// "unknown" and every other text give none.
std::optional<api::DeviceType> parse_device_type(std::string_view text);

}  // namespace velkora::manager
