#pragma once
// HID interface identity: turns one HID interface as hidapi enumerates it ("/dev/hidraw3" with
// its vendor, product, interface and usage) into a stable identity text that the device keys
// parse, in the form "HID#VID_1A86&PID_FE07&MI_00&Col01#<instance>". The instance is the USB
// topology of the device ("3-1.2"), so all interfaces and collections of one device share it and
// it survives re-plugging into the same port; the collection number is the position of the
// interface's top-level usage in the report descriptor, given only when there are several.
// The hidraw path is kept unchanged for opening the device.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace velkora::platform {

// One enumerated HID interface (hidapi's fields).
struct HidEnumeratedInterface {
    std::string path;  // the path that opens the device, e.g. "/dev/hidraw3"
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    int interface_number = -1;  // below 0: absent
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
};

struct HidInterfaceIdentity {
    std::string identity_path;  // "HID#VID_1A86&PID_FE07&MI_00&Col01#3-1.2"
    std::string open_path;      // unchanged enumeration path
};

class HidIdentitySource {
public:
    virtual ~HidIdentitySource() = default;
    // Never fails: what sysfs cannot tell is left out of the identity (no instance, no
    // collection), the vendor and product ids always come from the enumeration.
    virtual HidInterfaceIdentity identify(const HidEnumeratedInterface& hid) const = 0;
};

// The Linux back-end; reads the sysfs tree under `sysfs_root`.
std::unique_ptr<HidIdentitySource> make_sysfs_hid_identity_source(
    std::filesystem::path sysfs_root = "/sys");

// Fixed answers by enumeration path, for tests; an unknown path gets the identity without an
// instance.
class FakeHidIdentitySource final : public HidIdentitySource {
public:
    void set(std::string open_path, std::string identity_path);
    HidInterfaceIdentity identify(const HidEnumeratedInterface& hid) const override;

private:
    std::map<std::string, std::string> identities_;
};

// The identity text of the given parts; `collection` 0 means none, an empty instance none.
std::string format_hid_identity_path(const HidEnumeratedInterface& hid, std::uint8_t collection,
                                     const std::string& instance);

}  // namespace velkora::platform
