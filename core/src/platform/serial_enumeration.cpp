/*
 * Builds the list of serial ports from libserialport, asks udev for the interface number of each
 * USB port, and appends the ports named in the environment. The result holds copies of all texts,
 * so it outlives the library's port list and the udev context, both released before the extra
 * ports are added. Only a failed port listing ends in an error; a USB detail that cannot be found
 * leaves its field empty. The fake enumerator answers from a stored list or error instead, with
 * one mutex guarding both.
 */
#include "platform/serial_enumeration.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <utility>

#include <libserialport.h>
#include <libudev.h>

namespace velkora::platform {
namespace {

std::optional<std::string> text_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<std::uint8_t> parse_hex_byte(const char* text) {
    // An empty text would otherwise parse as 0, which is a valid interface number.
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    while (end != nullptr && (*end == '\n' || *end == ' ')) ++end;
    // The whole text must be a number that fits a byte: "01\n" gives 1 once the newline is
    // skipped, while "1ff" (511) and "0g" give nothing.
    if (end == nullptr || *end != '\0' || value > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// The USB interface number of a tty: udev's database first, then sysfs.
std::optional<std::uint8_t> usb_interface_number(udev* context, const std::string& port_name) {
    if (context == nullptr) return std::nullopt;
    // udev knows the device by its bare name: "/dev/ttyUSB0" becomes "ttyUSB0".
    const std::string sysname = std::filesystem::path(port_name).filename().string();
    udev_device* tty = udev_device_new_from_subsystem_sysname(context, "tty", sysname.c_str());
    if (tty == nullptr) return std::nullopt;
    // The property text belongs to the device object, so it is parsed before the unref below.
    std::optional<std::uint8_t> number = parse_hex_byte(udev_device_get_property_value(tty, "ID_USB_INTERFACE_NUM"));
    if (!number) {
        // The parent is owned by the child device.
        if (udev_device* interface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface"))
            number = parse_hex_byte(udev_device_get_sysattr_value(interface, "bInterfaceNumber"));
    }
    udev_device_unref(tty);
    return number;
}

std::string serial_error_text(sp_return code) {
    if (code == SP_ERR_FAIL) {
        // The library allocates this text; it is copied into a string before being freed.
        char* message = sp_last_error_message();
        std::string text = message != nullptr ? message : "serial port enumeration failed";
        sp_free_error_message(message);
        return text;
    }
    switch (code) {
    case SP_ERR_ARG: return "invalid argument";
    case SP_ERR_MEM: return "memory allocation failed";
    case SP_ERR_SUPP: return "serial port enumeration is not supported";
    default: return "serial port enumeration failed";
    }
}

// Ports named by the environment that no driver lists (a pseudo-terminal standing in for a
// device): separated by ':', added after the others, without USB details; a name already listed is
// not added again.
void append_extra_ports(std::vector<SerialPortInfo>& ports, const char* names) {
    if (names == nullptr) return;
    std::string_view rest(names);
    while (!rest.empty()) {
        // "/tmp/a::/tmp/b" yields "/tmp/a", then an empty name that is skipped, then "/tmp/b";
        // with no colon left, the rest is the last name and the loop ends.
        const auto colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (name.empty()) continue;
        // Names are compared as text, and ports added earlier in this loop count too, so a name
        // given twice is added once.
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.name == name; });
        if (!listed) ports.push_back(SerialPortInfo{std::string(name), {}, {}, {}, {}, {}});
    }
}

class LibserialportEnumerator final : public SerialEnumerator {
public:
    std::expected<std::vector<SerialPortInfo>, std::string> enumerate() override {
        sp_port** ports = nullptr;
        if (const sp_return result = sp_list_ports(&ports); result != SP_OK) return std::unexpected(serial_error_text(result));
        // May be null; the listing then goes on and the interface numbers stay empty.
        udev* context = udev_new();
        std::vector<SerialPortInfo> out;
        for (sp_port** p = ports; p != nullptr && *p != nullptr; ++p) {
            SerialPortInfo info;
            info.name = text_of(sp_get_port_name(*p)).value_or("");
            if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
                int vid = 0;
                int pid = 0;
                // Both ids are taken together or not at all, so the zeros above never pass for
                // real ids.
                if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                    info.vendor_id = static_cast<std::uint16_t>(vid);
                    info.product_id = static_cast<std::uint16_t>(pid);
                }
                info.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
                info.product = text_of(sp_get_port_usb_product(*p));
                info.interface_number = usb_interface_number(context, info.name);
            }
            out.push_back(std::move(info));
        }
        if (context != nullptr) udev_unref(context);
        sp_free_port_list(ports);
        append_extra_ports(out, std::getenv(kExtraPortsVariable));
        return out;
    }
};

}  // namespace

std::unique_ptr<SerialEnumerator> make_libserialport_enumerator() { return std::make_unique<LibserialportEnumerator>(); }

void FakeSerialEnumerator::set(std::vector<SerialPortInfo> ports) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
    error_.reset();
}

void FakeSerialEnumerator::fail(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::expected<std::vector<SerialPortInfo>, std::string> FakeSerialEnumerator::enumerate() {
    std::lock_guard lock(mutex_);
    // The error is copied, not moved, so that the next call can return it again.
    if (error_) return std::unexpected(*error_);
    return ports_;
}

}  // namespace velkora::platform
