/*
 * Runs the Lua-facing HID functions against a fake backend and compares the text that each snippet
 * returns. The fixture adds two devices to the backend and registers the functions into a fresh
 * Lua state, keeping pointers to the device states so that a test can queue reports, inject
 * failures or hold transfers while Lua calls from the other side. Handles count up from 1 in a new
 * Lua state, so later snippets name handle 1 literally. Calls that wait are met by a helper that
 * acts once the call blocks. The final test turns to the real hidapi backend.
 */
#include "plugin/extension/api/hid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugin/extension_io/lua_fixture.hpp"
#include "support/blocked_call.hpp"

namespace api = velkora::plugin::extension::api;
namespace platform = velkora::platform;
using velkora::test::ExtLua;
using namespace std::chrono_literals;

namespace {

// The fixed fields give the enumeration test known values to compare. An omitted serial stays an
// empty string, which Lua must see as a string and not as nil, since the test joins it to other
// text.
platform::HidDeviceInfo device(std::string path, std::uint16_t vid, std::uint16_t pid, std::string serial = "") {
    platform::HidDeviceInfo info;
    info.path = std::move(path);
    info.vendor_id = vid;
    info.product_id = pid;
    info.serial_number = std::move(serial);
    info.manufacturer = "Maker";
    info.product = "Strip";
    info.interface_number = 1;
    info.usage = 1;
    info.usage_page = 0xff00;
    return info;
}

class HidApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend hands back the state it uses for the device, so changes made through these
        // pointers after registration reach the calls that Lua makes.
        strip = backend->add(device("/dev/hidraw3", 0x1a86, 0xfe07, "S1"));
        other = backend->add(device("/dev/hidraw4", 0x1234, 0x5678));
        auto registered = lua.register_into(false, [&](lua_State* L, int index, const auto& context) {
            return api::register_hid_access_api(L, index, context, backend);
        });
        ASSERT_TRUE(registered) << registered.error();
    }

    // The call is pasted in as Lua source, so an escape meant for Lua needs a doubled backslash in
    // an ordinary C++ literal. If the call succeeds, e is nil and the comparison with a message
    // fails.
    std::string error_of(std::string_view call) {
        return lua.run("local ok, e = pcall(function() " + std::string(call) + " end) return e");
    }

    std::shared_ptr<platform::FakeHidBackend> backend = std::make_shared<platform::FakeHidBackend>();
    std::shared_ptr<platform::FakeHidBackend::DeviceState> strip;
    std::shared_ptr<platform::FakeHidBackend::DeviceState> other;
    ExtLua lua;
};

TEST_F(HidApi, EnumerateFiltersWithZeroForAny) {
    // The path is added only when exactly one device matches. The last case pairs the vendor of
    // one device with the product of the other, so it gives 0 only if both filters must hold at
    // once.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ext.hid_enumerate()", "2"},
        {"ext.hid_enumerate(0, 0)", "2"},
        {"ext.hid_enumerate(nil, 0x5678)", "1 /dev/hidraw4"},
        {"ext.hid_enumerate(0x1a86)", "1 /dev/hidraw3"},
        {"ext.hid_enumerate(0x1a86, 0x5678)", "0"},
    };
    for (auto [call, expected] : cases)
        EXPECT_EQ(lua.run("local l = " + std::string(call) + " return #l .. (#l == 1 and ' ' .. l[1].path or '')"),
                  expected)
            << call;
    // Lua prints the numbers in decimal: 0x1234 is 4660, 0x5678 is 22136 and 0xff00 is 65280. The
    // brackets make the empty serial visible.
    EXPECT_EQ(lua.run(R"(local d = ext.hid_enumerate(0x1234)[1]
        return table.concat({d.vid, d.pid, "[" .. d.serial .. "]", d.manufacturer, d.product, d.interface_number,
            d.usage, d.usage_page}, ","))"),
              "4660,22136,[],Maker,Strip,1,1,65280");
    backend->fail_enumerate("udev gone");
    EXPECT_EQ(error_of("ext.hid_enumerate()"), "Failed to refresh HID device list: udev gone");
}

TEST_F(HidApi, HandlesAreSharedByBothOpensAndNeverReused) {
    // The opens give 1, 2 and, although 1 has been closed by then, 3. That makes "123", and a
    // write to the closed handle is refused by its number.
    EXPECT_EQ(lua.run(R"(
        local a = ext.hid_open(0x1a86, 0xfe07)
        local b = ext.hid_open_path("/dev/hidraw4")
        ext.hid_close(a)
        local ok, e = pcall(ext.hid_write, a, "\0x")
        local c = ext.hid_open(0x1a86, 0xfe07, "S1")
        return a .. b .. c .. " " .. e)"),
              "123 Invalid HID handle 1");
    // Failed opens use up no number.
    EXPECT_EQ(error_of("ext.hid_open(0x1a86, 0x7523)"),
              "Failed to open HID device (0x1a86:0x7523): No HID devices with requested VID/PID found in the system.");
    EXPECT_EQ(error_of("ext.hid_open(0x1a86, 0xfe07, 'other serial')"),
              "Failed to open HID device (0x1a86:0xfe07): No HID devices with requested VID/PID found in the system.");
    EXPECT_EQ(error_of("ext.hid_open_path('/dev/hidraw9')"),
              "Failed to open HID device at '/dev/hidraw9': No such file or directory");
    // Lua turns the escape into a zero byte. "/dev/hid" fills positions 0 to 7, so the zero byte
    // is found at position 8.
    EXPECT_EQ(error_of("ext.hid_open_path('/dev/hid\\0raw3')"),
              "Invalid HID path: nul byte found in provided data at position: 8");
    // Three opens have succeeded and four have failed, so the count is 3 and the next handle is 4.
    EXPECT_EQ(backend->opened(), 3);
    EXPECT_EQ(lua.run("return ext.hid_open_path('/dev/hidraw3')"), "4");
    EXPECT_EQ(error_of("ext.hid_close(1)"), "Invalid HID handle 1");
}

TEST_F(HidApi, ReportsGoThroughUnchanged) {
    strip->push_input(std::string("\x01\x02\x03\x04\x05\x06", 6));
    strip->features[3] = std::string("\x03\xaa\xbb", 3);
    // A read of 4 takes the front of the six-byte report and the other two bytes are dropped, so
    // the next read, given no timeout, returns an empty string at once. Byte 2 of the feature
    // report is 0xaa, which prints as 170.
    EXPECT_EQ(lua.run(R"(
        local h = ext.hid_open(0x1a86, 0xfe07)
        local n = ext.hid_write(h, "\0\1\2")
        local short = ext.hid_read(h, 4, 100)
        local none = ext.hid_read(h, 64)
        local sent = ext.hid_send_feature_report(h, "\3\9")
        local feature = ext.hid_get_feature_report(h, 9, 3)
        return n .. " " .. #short .. " [" .. none .. "] " .. sent .. " " .. #feature .. ":" .. feature:byte(2))"),
              "3 4 [] 2 3:170");
    // The explicit length matters: built from the bare literal, the string would end at its
    // leading zero byte and be empty.
    EXPECT_EQ(strip->written, std::vector<std::string>{std::string("\0\1\2", 3)});
    EXPECT_EQ(strip->features_sent, std::vector<std::string>{std::string("\3\x09", 2)});
    ASSERT_EQ(strip->feature_requests.size(), 1u);
    // The request buffer is as long as the size asked for, with the report id in its first byte
    // and zeros after it. The answer may be shorter, here 3 bytes of 9.
    EXPECT_EQ(strip->feature_requests[0], std::string("\3\0\0\0\0\0\0\0\0", 9));
    // Without a report id the request asks for report 0.
    EXPECT_EQ(error_of("ext.hid_get_feature_report(1, 9)"), "HID get_feature_report failed: no such feature report");
    EXPECT_EQ(strip->feature_requests.back(), std::string(9, '\0'));
}

TEST_F(HidApi, RefusedWritesAndSizes) {
    ASSERT_EQ(lua.run("return ext.hid_open(0x1a86, 0xfe07)"), "1");
    // The device now takes one byte of a feature report, so sending two must raise an error and
    // not return a short count.
    strip->feature_send_limit = 1;
    // Two kinds of refusal are told apart. A number that does not fit its parameter is a Lua
    // argument error with a position: 70000 exceeds 65535, 1 << 31 is one above the largest signed
    // 32-bit value, and 256 exceeds 255. A size over the limit gets a HID message, and 1 << 40
    // must appear in it whole, not wrapped.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ext.hid_write(1, '')", "HID write failed: Zero buffer/length"},
        {"ext.hid_send_feature_report(1, '')", "HID send_feature_report failed: Zero buffer/length"},
        {"ext.hid_send_feature_report(1, '\\1\\2')", "HID send_feature_report failed: sent 1 of 2 bytes"},
        {"ext.hid_read(1, 65537)", "HID read failed: 65537 bytes asked, more than the limit of 65536"},
        {"ext.hid_get_feature_report(1, 1 << 40)",
         "HID get_feature_report failed: 1099511627776 bytes asked, more than the limit of 65536"},
        {"ext.hid_open(70000, 1)", "test:1: bad argument #1 to 'hid_open' (number out of range)"},
        {"ext.hid_read(1, 8, 1 << 31)", "test:1: bad argument #3 to 'hid_read' (number out of range)"},
        {"ext.hid_get_feature_report(1, 8, 256)",
         "test:1: bad argument #3 to 'hid_get_feature_report' (number out of range)"},
    };
    for (auto [call, error] : cases) EXPECT_EQ(error_of(call), error) << call;
    strip->fail = "device gone";
    EXPECT_EQ(error_of("ext.hid_read(1, 8)"), "HID read failed: device gone");
    // A failure leaves the device open.
    strip->fail.reset();
    EXPECT_EQ(lua.run("return ext.hid_write(1, 'x')"), "1");
}

// A write or feature report that the device does not take waits, hearing the stop as reads do;
// one it takes later goes through.
TEST(HidApiTransfers, AReportTheDeviceDoesNotTakeEndsAtTheStop) {
    const struct {
        std::string_view call;
        std::string_view taken;
        std::string_view error;
    } cases[] = {
        {"ext.hid_write(1, '\\0x')", "2", "HID write failed: interrupted because the extension is stopping"},
        {"ext.hid_send_feature_report(1, '\\3x')", "2",
         "HID send_feature_report failed: interrupted because the extension is stopping"},
        {"#ext.hid_get_feature_report(1, 4, 3)", "1",
         "HID get_feature_report failed: interrupted because the extension is stopping"},
    };
    for (const auto& [call, taken, error] : cases) {
        SCOPED_TRACE(call);
        // Each case has its own backend and Lua state, so the stop requested in one cannot reach
        // the next and the handle is 1 each time.
        auto backend = std::make_shared<platform::FakeHidBackend>();
        const auto strip = backend->add(device("/dev/hidraw3", 0x1a86, 0xfe07));
        // The stored feature report is its id byte alone, which is why the third case expects a
        // length of 1.
        strip->features[3] = "\x03";
        ExtLua lua;
        ASSERT_TRUE(lua.register_into(false, [&](lua_State* L, int index, const auto& context) {
            return api::register_hid_access_api(L, index, context, backend);
        }));
        ASSERT_EQ(lua.run("return ext.hid_open(0x1a86, 0xfe07)"), "1");
        strip->hold_transfers = true;
        {
            velkora::test::WhenBlocked later([&] { strip->release_transfers(); });
            EXPECT_EQ(lua.run("return " + std::string(call)), taken);
        }
        // The release let transfers through again, so the hold is set anew before the second half.
        // There the call has no pcall around it, and its error comes back as text starting with
        // "error: ".
        strip->hold_transfers = true;
        {
            velkora::test::WhenBlocked stop([&] { lua.context().stop->request(); });
            EXPECT_EQ(lua.run("return " + std::string(call)), "error: " + std::string(error));
        }
    }
}

TEST_F(HidApi, BlockingReadWaitsForAReportAndEndsAtTheStop) {
    ASSERT_EQ(lua.run("return ext.hid_open(0x1a86, 0xfe07)"), "1");
    {
        // A timeout of -1 waits without limit, so only the pushed report can end this read. The
        // block ends the first helper's life before the second one is made.
        velkora::test::WhenBlocked later([&] { strip->push_input("late"); });
        EXPECT_EQ(lua.run("return ext.hid_read(1, 64, -1)"), "late");
    }
    {
        velkora::test::WhenBlocked stop([&] { lua.context().stop->request(); });
        EXPECT_EQ(error_of("ext.hid_read(1, 64, -1)"), "HID read failed: interrupted because the extension is stopping");
    }
}

TEST(HidRegistration, LibraryThatCannotStartStopsTheRegistration) {
    ExtLua lua;
    auto backend = std::make_shared<platform::FakeHidBackend>();
    backend->fail_init("no hidraw");
    // The backend's failure to start becomes the error of the registration itself, and the
    // functions must then be absent from ext, not present and failing.
    auto registered = lua.register_into(false, [&](lua_State* L, int index, const auto& context) {
        return api::register_hid_access_api(L, index, context, backend);
    });
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "Failed to initialise HID API: no hidraw");
    EXPECT_EQ(lua.run("return type(ext.hid_read)"), "nil");
}

TEST(HidapiBackend, OpensNothingWhereNoDeviceMatches) {
    auto backend = platform::hidapi_backend();
    ASSERT_TRUE(backend->init());
    EXPECT_TRUE(backend->enumerate());
    // The serial is one that no real device should carry, so the result does not depend on what is
    // plugged into the machine. Starting the library and listing devices must succeed even with
    // none attached.
    EXPECT_FALSE(backend->open(0x1a86, 0x7523, std::string("none of these")));
    EXPECT_FALSE(backend->open_path("/nonexistent/hidraw"));
}

}  // namespace
