#pragma once
// Serial-port enumeration: the machine's serial ports ("/dev/ttyUSB0", "/dev/ttyACM0", ...) and,
// for USB ports, the vendor id, product id, interface number, manufacturer and product texts.
// Ports of other transports (PCI, Bluetooth, unknown) carry only their name.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

struct SerialPortInfo {
    std::string name;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::uint8_t> interface_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

class SerialEnumerator {
public:
    virtual ~SerialEnumerator() = default;
    // The ports in the order the system lists them.
    virtual std::expected<std::vector<SerialPortInfo>, std::string> enumerate() = 0;
};

// The environment variable that names further ports, separated by ':', which the machine's
// enumeration cannot see (pseudo-terminals, which the process tests use as devices).
inline constexpr const char* kExtraPortsVariable = "VELKORA_EXTRA_SERIAL_PORTS";

// libserialport, with the USB interface number from udev (ID_USB_INTERFACE_NUM, else the
// interface's bInterfaceNumber in sysfs), then the ports of `kExtraPortsVariable`.
std::unique_ptr<SerialEnumerator> make_libserialport_enumerator();

// Answers what it was given; thread-safe.
class FakeSerialEnumerator final : public SerialEnumerator {
public:
    void set(std::vector<SerialPortInfo> ports);
    void fail(std::string error);  // every call fails until `set`
    std::expected<std::vector<SerialPortInfo>, std::string> enumerate() override;

private:
    std::mutex mutex_;
    std::vector<SerialPortInfo> ports_;
    std::optional<std::string> error_;
};

}  // namespace velkora::platform
