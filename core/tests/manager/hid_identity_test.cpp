/*
 * Checks how an identity string for a hidraw node is built from a sysfs tree laid out in a
 * temporary folder. add_hidraw writes the descriptor and the links, a source made over that folder
 * is asked about a node path, and the answer is compared with the exact string. The USB test also
 * hands the strings to the key functions of the device manager, so a change of format shows up
 * there too. The last test checks that the fake source answers from the paths it was given and
 * otherwise builds an id from the numbers.
 */
#include "platform/hid_identity.hpp"

#include <gtest/gtest.h>

#include "manager/device_keys.hpp"
#include "temp_dir.hpp"

namespace velkora::platform {
namespace {
namespace fs = std::filesystem;
using manager::testing::TempDir;
using manager::testing::write_file;

// The length comes from the list, so zero bytes inside a descriptor stay in the string.
std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

// A keyboard collection and a vendor-defined collection on one interface.
const std::string kTwoCollections = bytes({
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0,  //
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0xA1, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91,
    0x02, 0xC0, 0xC0});
// With this descriptor the expected identities carry no Col part; with the one above they do.
const std::string kOneCollection =
    bytes({0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0});

// Lays out sysfs as the kernel does: class/hidraw/<name> links into the device tree, and the
// hidraw node's "device" link points at the HID device below its USB interface.
void add_hidraw(const fs::path& root, const std::string& name, const fs::path& hid_dir_rel,
                const std::string& descriptor) {
    const auto hid_dir = root / hid_dir_rel;
    write_file(hid_dir / "report_descriptor", descriptor);
    const auto node = hid_dir / "hidraw" / name;
    fs::create_directories(node);
    // A relative link is resolved from the folder that holds it, here hid_dir/hidraw/<name>: three
    // steps up lead to the parent of hid_dir, and its own name leads back down to it.
    fs::create_directory_symlink("../../../" + hid_dir.filename().string(), node / "device");
    fs::create_directories(root / "class" / "hidraw");
    // Relative as well, so the tree holds no absolute path out of the temporary folder.
    fs::create_directory_symlink(fs::relative(node, root / "class" / "hidraw"), root / "class" / "hidraw" / name);
}

TEST(HidIdentity, UsbInterfacesShareTheTopologyAndNumberTheirCollections) {
    TempDir sys;
    const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.2";
    write_file(sys / (usb / "3-1.2:1.0/bInterfaceNumber").string(), "00\n");
    write_file(sys / (usb / "3-1.2:1.1/bInterfaceNumber").string(), "01\n");
    add_hidraw(sys.path(), "hidraw3", usb / "3-1.2:1.0/0003:1A86:FE07.0005", kTwoCollections);
    add_hidraw(sys.path(), "hidraw4", usb / "3-1.2:1.1/0003:1A86:FE07.0006", kOneCollection);
    const auto source = make_sysfs_hid_identity_source(sys.path());

    // Both requests name the same node and interface and differ only in the last two numbers:
    // 0x0001 with 0x0006 gives Col01, 0xFF00 with 0x0001 gives Col02.
    const auto keyboard = source->identify({"/dev/hidraw3", 0x1A86, 0xFE07, 0, 0x0001, 0x0006});
    const auto vendor = source->identify({"/dev/hidraw3", 0x1A86, 0xFE07, 0, 0xFF00, 0x0001});
    // hidapi left the interface number out: it comes from the USB interface
    const auto second = source->identify({"/dev/hidraw4", 0x1A86, 0xFE07, -1, 0xFF00, 0x0001});
    EXPECT_EQ(keyboard.identity_path, "HID#VID_1A86&PID_FE07&MI_00&Col01#3-1.2");
    EXPECT_EQ(vendor.identity_path, "HID#VID_1A86&PID_FE07&MI_00&Col02#3-1.2");
    EXPECT_EQ(second.identity_path, "HID#VID_1A86&PID_FE07&MI_01#3-1.2");
    EXPECT_EQ(vendor.open_path, "/dev/hidraw3");

    EXPECT_EQ(manager::canonical_port_key(vendor.identity_path), "hid:vid=1a86:pid=fe07:inst=3-1.2:mi=00:col=02");
    // The physical key drops the mi and col parts, which is why the two interfaces count as one
    // device in the next check.
    EXPECT_EQ(manager::physical_device_key(second.identity_path), "hid:vid=1a86:pid=fe07:inst=3-1.2");
    EXPECT_TRUE(manager::same_device_identity(keyboard.identity_path, second.identity_path));
}

TEST(HidIdentity, BluetoothDevicesUseTheirAddressAndMissingNodesStillGetIds) {
    TempDir sys;
    const fs::path hid = "devices/virtual/misc/uhid/0005:046D:B01A.0003";
    add_hidraw(sys.path(), "hidraw7", hid, kOneCollection);
    write_file(sys / (hid / "uevent").string(), "HID_ID=0005:0000046D:0000B01A\nHID_PHYS=x/y\nHID_UNIQ=aa:bb:cc:dd:ee:ff\n");
    const auto source = make_sysfs_hid_identity_source(sys.path());

    // The part after the last '#' is the HID_UNIQ value from uevent. No interface number is given
    // and none is in the tree, so there is no MI part.
    EXPECT_EQ(source->identify({"/dev/hidraw7", 0x046D, 0xB01A, -1, 0xFF00, 1}).identity_path,
              "HID#VID_046D&PID_B01A#aa:bb:cc:dd:ee:ff");
    // No hidraw9 is in the tree, so the id is made of the request's numbers alone: interface 2
    // gives MI_02, and -1 in the next request gives no MI part.
    EXPECT_EQ(source->identify({"/dev/hidraw9", 0x046D, 0xB01A, 2, 0, 0}).identity_path,
              "HID#VID_046D&PID_B01A&MI_02");
    EXPECT_EQ(source->identify({"", 1, 2, -1, 0, 0}).identity_path, "HID#VID_0001&PID_0002");
}

TEST(HidIdentity, FakeAnswersByPath) {
    FakeHidIdentitySource fake;
    fake.set("/dev/hidraw0", "HID#VID_0001&PID_0002&MI_00#1-1");
    EXPECT_EQ(fake.identify({"/dev/hidraw0", 1, 2, 0, 0, 0}).identity_path, "HID#VID_0001&PID_0002&MI_00#1-1");
    EXPECT_EQ(fake.identify({"/dev/hidraw1", 1, 2, 3, 0, 0}).identity_path, "HID#VID_0001&PID_0002&MI_03");
}

}  // namespace
}  // namespace velkora::platform
