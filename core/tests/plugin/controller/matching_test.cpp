/*
 * Checks two pure decisions about controller devices: whether a plugin's manifest entry accepts a
 * probed candidate, and which key names the physical device behind a HID path. The first test runs
 * a table of entry and candidate pairs through the matcher, where the protocol has to fit the kind
 * of candidate before the rules count. The second compares keys built from path strings. The tests
 * share no state, so their order is free.
 */
#include "plugin/controller/matching.hpp"

#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace velkora::plugin::controller {
namespace {

using core::MatchProtocol;
using core::MatchRule;
using test::hid_candidate;
using test::hid_info;

// With the default empty rules the entry places no limit beyond its protocol.
core::ControllerPluginEntry entry_of(MatchProtocol protocol, std::vector<MatchRule> rules = {}) {
    core::ControllerPluginEntry entry;
    entry.protocol = protocol;
    entry.rules = std::move(rules);
    return entry;
}

TEST(MatchesControllerManifest, TakesTheCandidatesOfItsProtocolByItsRules) {
    manager::HidCandidate mi01 = hid_candidate(hid_info(1, "/dev/hidraw1"));
    mi01.interface_number.reset();  // the probe did not report it; the path still says MI_01
    const manager::HidCandidate mi00 = hid_candidate(hid_info(0, "/dev/hidraw0"));
    manager::HidCandidate no_number = hid_candidate(hid_info(-1, "/dev/hidraw2"));
    // Carries no vendor or product id, so a rule that names a vendor must reject it rather than
    // treat the absent id as a match.
    const manager::SerialCandidate bare_port = test::serial_port("/dev/ttyS0");
    manager::SerialCandidate usb_port = test::serial_port("/dev/ttyACM0");
    usb_port.vendor_id = 0x2341;
    usb_port.product_id = 0x0043;
    usb_port.interface_number = 0;

    // An unset field of a rule accepts any value: this one takes interfaces 0 and 1 alike, while
    // interface1 takes only the second.
    const MatchRule device{std::nullopt, 0x1a86, 0xfe07};
    const MatchRule interface1{1, 0x1a86, 0xfe07};
    const MatchRule arduino{std::nullopt, 0x2341, std::nullopt};
    const struct {
        const char* what;
        core::ControllerPluginEntry entry;
        manager::DeviceCandidate candidate;
        bool matches;
    } cases[] = {
        {"hid without rules, any interface", entry_of(MatchProtocol::Hid), no_number, true},
        {"hid plugin, serial port", entry_of(MatchProtocol::Hid), bare_port, false},
        {"serial without rules, a port without USB data", entry_of(MatchProtocol::Serial), bare_port, true},
        {"serial plugin, HID interface", entry_of(MatchProtocol::Serial), mi00, false},
        {"vid and pid, first interface", entry_of(MatchProtocol::Hid, {device}), mi00, true},
        {"vid and pid, second interface", entry_of(MatchProtocol::Hid, {device}), mi01, true},
        {"interface 1 from the path", entry_of(MatchProtocol::Hid, {interface1}), mi01, true},
        {"interface 1, interface 0", entry_of(MatchProtocol::Hid, {interface1}), mi00, false},
        {"interface 1, no number at all", entry_of(MatchProtocol::Hid, {interface1}), no_number, false},
        {"second rule matches", entry_of(MatchProtocol::Hid, {interface1, device}), mi00, true},
        {"vendor rule, port without USB data", entry_of(MatchProtocol::Serial, {arduino}), bare_port, false},
        {"vendor rule, USB port", entry_of(MatchProtocol::Serial, {arduino}), usb_port, true},
        {"usb protocol", entry_of(MatchProtocol::Usb), mi00, false},
        {"mdns protocol", entry_of(MatchProtocol::Mdns), bare_port, false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(matches_controller_manifest(c.entry, c.candidate), c.matches) << c.what;
}

TEST(HidPhysicalKey, GroupsTheInterfacesOfADeviceAndFallsBackToTheTrimmedPath) {
    // The interface and collection parts (MI_01, Col02) drop out and the rest is lowercased,
    // leaving vendor, product and instance.
    EXPECT_EQ(hid_physical_key("HID#VID_1A86&PID_FE07&MI_01&Col02#3-1.2"), "hid:vid=1a86:pid=fe07:inst=3-1.2");
    EXPECT_EQ(hid_physical_key("HID#VID_1A86&PID_FE07&MI_00#3-1.2"), hid_physical_key("HID#VID_1A86&PID_FE07#3-1.2"));
    // Without vendor and product ids in the path, the key is the path itself, trimmed and
    // lowercased.
    EXPECT_EQ(hid_physical_key("  /dev/HIDraw3\t"), "/dev/hidraw3");
}

}  // namespace
}  // namespace velkora::plugin::controller
