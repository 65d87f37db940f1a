#include "manager/device_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/text.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kWindowsPath =
    "\\\\?\\HID#VID_1A86&PID_FE07&MI_00&Col01#8&1F3C4F0E&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

TEST(HidPathParse, ReadsIdsInterfaceCollectionAndInstance) {
    const auto info = parse_hid_device_path(kWindowsPath);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendor_id, 0x1A86);
    EXPECT_EQ(info->product_id, 0xFE07);
    EXPECT_EQ(info->interface_number, std::optional<std::uint8_t>(0));
    EXPECT_EQ(info->collection, std::optional<std::uint8_t>(1));
    EXPECT_EQ(info->instance, std::optional<std::string>("8&1f3c4f0e&0&0000"));
    EXPECT_EQ(format_hid_identity_key(*info),
              "hid:vid=1a86:pid=fe07:inst=8&1f3c4f0e&0&0000:mi=00:col=01");
}

TEST(HidPathParse, KeysOfPathTable) {
    struct Case {
        std::string_view path;
        std::optional<std::string> interface_key;  // none: not a HID path
        std::optional<std::string> physical_key;
    };
    const Case cases[] = {
        {"HID#VID_046D&PID_C08B&MI_01#7&ABC&0&0000", "hid:vid=046d:pid=c08b:inst=7&abc&0&0000:mi=01",
         "hid:vid=046d:pid=c08b:inst=7&abc&0&0000"},
        // a vendor id of only two digits fails the whole path
        {"HID#VID_04&PID_C08B#x", std::nullopt, std::nullopt},
        // the only part after the id part starts with "{": no instance
        {"HID#VID_1A86&PID_FE07&MI_02&COL03#{guid}", "hid:vid=1a86:pid=fe07:mi=02:col=03",
         "hid:vid=1a86:pid=fe07"},
        // one digit after MI_ means no interface number
        {"HID#VID_1A86&PID_FE07&MI_0#inst", "hid:vid=1a86:pid=fe07:inst=inst", "hid:vid=1a86:pid=fe07:inst=inst"},
        // lower case, forward slashes and blanks around parts
        {"  hid/vid_abcd&pid_00ef/ Inst-1 ", "hid:vid=abcd:pid=00ef:inst=inst-1", "hid:vid=abcd:pid=00ef:inst=inst-1"},
        // the first part with both tokens is the id part; empty parts are skipped for the instance
        {"HID##VID_0001&PID_0002##\\Z", "hid:vid=0001:pid=0002:inst=z", "hid:vid=0001:pid=0002:inst=z"},
        // the key form itself does not parse again
        {"hid:vid=1a86:pid=fe07", std::nullopt, std::nullopt},
        {"COM3", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \t\xE3\x80\x80", std::nullopt, std::nullopt},
        // a product id with a non-hex digit
        {"HID#VID_1A86&PID_FG07#x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto info = parse_hid_device_path(c.path);
        EXPECT_EQ(info.has_value(), c.interface_key.has_value()) << c.path;
        if (info) {
            EXPECT_EQ(format_hid_identity_key(*info), *c.interface_key) << c.path;
        }
        EXPECT_EQ(physical_device_key(c.path), c.physical_key) << c.path;
        const std::string trimmed(util::trim_unicode_whitespace(c.path));
        EXPECT_EQ(canonical_port_key(c.path), c.interface_key.value_or(trimmed)) << c.path;
        EXPECT_EQ(candidate_key(CandidateKind::HidInterface, c.path), c.interface_key.value_or(trimmed))
            << c.path;
    }
}

TEST(HidPathParse, SerialCandidatesUseTheTrimmedPortName) {
    EXPECT_EQ(candidate_key(CandidateKind::SerialPort, " COM3\n"), "COM3");
    // a serial port whose name happens to look like a HID path is still a port name
    EXPECT_EQ(candidate_key(CandidateKind::SerialPort, "HID#VID_0001&PID_0002"), "HID#VID_0001&PID_0002");
    EXPECT_EQ(canonical_port_key("hid:vid=1a86:pid=fe07"), "hid:vid=1a86:pid=fe07");
}

TEST(DeviceIdentity, SameDeviceTable) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"HID#VID_1A86&PID_FE07&MI_00#8&AB", "hid#vid_1a86&pid_fe07&mi_01&col02#8&ab", true},
        {"HID#VID_1A86&PID_FE07#8&AB", "HID#VID_1A86&PID_FE07#8&AC", false},
        {"COM3", "com3", false},
        {" COM3 ", "COM3", true},
        {"", "  ", true},
        // a stored physical key names the same device as the path it came from
        {"HID#VID_1A86&PID_FE07", "hid:vid=1a86:pid=fe07", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_device_identity(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(DeviceIdentity, PathOrderComparesIdentityThenRawText) {
    EXPECT_TRUE(compare_device_paths(" COM3", "COM3") < 0);
    EXPECT_TRUE(compare_device_paths("COM3", " COM3") > 0);
    EXPECT_TRUE(compare_device_paths("COM3", "COM3") == 0);
    EXPECT_TRUE(compare_device_paths("COM10", "COM3") < 0);
    // HID paths order by their physical key, so the interface part decides only on a tie
    EXPECT_TRUE(compare_device_paths("HID#VID_0002&PID_0001", "HID#VID_0001&PID_0009&MI_05") > 0);
    EXPECT_TRUE(compare_device_paths("HID#VID_0001&PID_0001&MI_01", "HID#VID_0001&PID_0001&MI_00") > 0);
}

TEST(DeviceIdentity, SanitizedIdParts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" Foo  Corp. ", "Foo_Corp"},
        {"__", "unknown"},
        {"", "unknown"},
        {"RGB-Strip Pro", "RGB_Strip_Pro"},
        {"A:B", "A_B"},
        {"Caf\xC3\xA9 Lumi\xC3\xA8re", "Caf_Lumi_re"},
        {"\xC2\xA0K1\xE2\x80\x83", "K1"},
        {"x\xE2\x9C\x93\xE2\x9C\x93y", "x_y"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(sanitize_id_part(in), out) << in;
    EXPECT_EQ(format_device_id("", "K1", "A:B"), "unknown-K1-A_B");
    EXPECT_EQ(format_device_id(" Foo Corp ", "RGB-Strip Pro", ""), "Foo_Corp-RGB_Strip_Pro-unknown");
    EXPECT_EQ(format_device_id("", "", ""), "unknown-unknown-unknown");
}

TEST(DeviceType, ReadsPluginTexts) {
    using T = api::DeviceType;
    const std::pair<std::string_view, std::optional<T>> cases[] = {
        {"Memory", T::Dram},          {"LED-Strip", T::LedStrip}, {"Mouse-Mat", T::MouseMat},
        {"HEADSET_STAND", T::HeadsetStand}, {"monitor", T::Monitor}, {"case", T::Case},
        {"Unknown", std::nullopt},    {" mouse", std::nullopt},   {"", std::nullopt},
        {"led strip", std::nullopt},
    };
    for (auto [text, type] : cases) EXPECT_EQ(parse_device_type(text), type) << text;
}

}  // namespace
}  // namespace velkora::manager
