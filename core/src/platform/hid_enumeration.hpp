#pragma once
// HID enumeration: every HID interface of the machine with the fields that native probing turns
// into candidates. The `path` is the identity text of the interface (see hid_identity.hpp:
// "HID#VID_1A86&PID_FE07&MI_00#3-1.2"), so that device keys group the interfaces of one device
// and survive re-plugging; `path_bytes` is the path that opens the device ("/dev/hidraw3"), as
// hidapi reported it, with its terminating zero byte.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid_identity.hpp"

namespace velkora::platform {

struct HidInterfaceInfo {
    std::string path;  // identity text
    std::string path_bytes;  // opening path plus its terminating zero byte
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    int interface_number = -1;  // below 0: absent
};

class HidEnumerator {
public:
    virtual ~HidEnumerator() = default;
    // All HID interfaces, in the library's order. The error covers initialisation and
    // enumeration alike; a failed initialisation is tried again by the next call, a successful
    // one holds for the rest of the process.
    virtual std::expected<std::vector<HidInterfaceInfo>, std::string> enumerate() = 0;
};

// hidapi (hidraw), with the identity texts from `identities` (sysfs when none is given).
std::unique_ptr<HidEnumerator> make_hidapi_enumerator(std::shared_ptr<const HidIdentitySource> identities = {});

// Answers what it was given; thread-safe.
class FakeHidEnumerator final : public HidEnumerator {
public:
    void set(std::vector<HidInterfaceInfo> interfaces);
    void fail(std::string error);  // every call fails until `set`
    std::expected<std::vector<HidInterfaceInfo>, std::string> enumerate() override;
    int calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<HidInterfaceInfo> interfaces_;
    std::optional<std::string> error_;
    int calls_ = 0;
};

// UTF-8 of a wide text as hidapi gives it (UTF-32 here); code points that are not Unicode
// scalar values become U+FFFD.
std::string utf8_from_wide(const wchar_t* text);

}  // namespace velkora::platform
