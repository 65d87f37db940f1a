// HID and serial enumeration on this machine (which may have no such device at all) and the
// text conversions they rely on.

#include <gtest/gtest.h>

#include "platform/hid_enumeration.hpp"
#include "platform/serial_enumeration.hpp"
#include "support/desktop_session.hpp"

namespace velkora::platform {
namespace {

// A machine without HID devices gives an empty list, so the loop body then checks nothing and the
// test only requires that enumeration succeeds.
TEST(HidEnumeration, ListsThisMachinesInterfacesWithOpeningPaths) {
    auto enumerator = make_hidapi_enumerator();
    for (int round = 0; round < 2; ++round) {  // initialisation holds for later calls
        auto interfaces = enumerator->enumerate();
        ASSERT_TRUE(interfaces) << interfaces.error();
        for (const auto& hid : *interfaces) {
            EXPECT_TRUE(hid.path.starts_with("HID#VID_")) << hid.path;
            // This has to stop the test on an empty buffer, because back() on an empty container
            // is undefined.
            ASSERT_FALSE(hid.path_bytes.empty());
            // The terminating NUL is stored as part of path_bytes and is not just implied.
            EXPECT_EQ(hid.path_bytes.back(), '\0');
        }
    }
}

TEST(HidEnumeration, WideTextsBecomeUtf8WithReplacements) {
    // The UTF-8 literal for "Grüße" is split before its final "e", because a hex escape takes
    // every hex digit that follows and would read \x9Fe as one value. The two replacement cases
    // are built from a number, since neither value is a valid character to write in a literal.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", ""},
        {L"Acme", "Acme"},
        {L"Gr\u00FC\u00DFe", "Gr\xC3\xBC\xC3\x9F" "e"},
        {L"\u20AC\U0001F4A1", "\xE2\x82\xAC\xF0\x9F\x92\xA1"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), "\xEF\xBF\xBD"},    // a lone surrogate
        {std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& [wide, utf8] : cases) EXPECT_EQ(utf8_from_wide(wide.c_str()), utf8);
    // A null pointer is accepted and gives the same empty text as an empty string.
    EXPECT_EQ(utf8_from_wide(nullptr), "");
}

TEST(SerialEnumeration, ListsThisMachinesPorts) {
    auto ports = make_libserialport_enumerator()->enumerate();
    ASSERT_TRUE(ports) << ports.error();
    for (const auto& port : *ports) {
        EXPECT_TRUE(port.name.starts_with("/dev/")) << port.name;
        // Only one direction is required: a port without a vendor id must not carry an interface
        // number, while a port with a vendor id may still lack one.
        if (!port.vendor_id) {
            EXPECT_FALSE(port.interface_number.has_value()) << port.name;
        }
    }
}

TEST(SerialEnumeration, AddsThePortsNamedByTheEnvironment) {
    const auto listed = make_libserialport_enumerator()->enumerate();
    ASSERT_TRUE(listed) << listed.error();
    // A port the machine lists already is not listed twice.
    const std::string machine_port = listed->empty() ? "" : listed->front().name;
    // The value holds an empty entry, a port the machine may list already and /dev/pts/91 twice.
    // With two listed ports the result has 2 + 2 = 4 entries. With none listed, machine_port is
    // empty and adds just one more empty entry, which is skipped too.
    testing::ScopedEnv extra(kExtraPortsVariable, "/dev/pts/91::" + machine_port + ":/dev/pts/92:/dev/pts/91");
    const auto ports = make_libserialport_enumerator()->enumerate();
    ASSERT_TRUE(ports) << ports.error();
    ASSERT_EQ(ports->size(), listed->size() + 2);
    // The added ports come after the machine's own, in the order the variable names them.
    EXPECT_EQ(ports->at(listed->size()).name, "/dev/pts/91");
    EXPECT_EQ(ports->back().name, "/dev/pts/92");
    EXPECT_FALSE(ports->back().vendor_id);
}

TEST(FakeEnumerators, AnswerWhatTheyWereGiven) {
    FakeSerialEnumerator serial;
    EXPECT_TRUE(serial.enumerate()->empty());
    serial.fail("busy");
    EXPECT_EQ(serial.enumerate().error(), "busy");
    // Setting a list after fail() clears the error, so the next call succeeds again.
    serial.set({{"/dev/ttyACM0", 0x2341, 0x0043, 0, "Arduino", "Uno"}});
    EXPECT_EQ(serial.enumerate()->at(0).name, "/dev/ttyACM0");

    FakeHidEnumerator hid;
    hid.fail("no udev");
    EXPECT_EQ(hid.enumerate().error(), "no udev");
    // A call that answers with an error is counted as well.
    EXPECT_EQ(hid.calls(), 1);
}

}  // namespace
}  // namespace velkora::platform
