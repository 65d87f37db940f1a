/*
 * Runs Lua snippets against the `device` object of a controller plugin and checks what the device
 * receives, what the script gets back and which errors it sees. The helper below builds a device
 * state from fixed fields and a transport and makes it a global of a plugin state. One fixture
 * puts a pseudo-terminal behind it, the other three fake HID interfaces. Snippets act on the
 * shared device state, and the tests then look at the far end of the terminal, at the fake's
 * records or at the fields under the state's lock. The last test uses both transports to check
 * that a waiting transfer ends with its call.
 */
#include "plugin/controller/device_handle.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../lua/lua_eval.hpp"
#include "controller_fixture.hpp"
#include "support/blocked_call.hpp"

namespace velkora::plugin::controller {
namespace {

using namespace std::chrono_literals;
using velkora::test::LogCapture;

// A plugin state with `device` over a state of its own; snippets run in it as the plugin's code.
class Handle {
public:
    explicit Handle(DeviceTransport transport) {
        // The serial id, product id and image URL stay unset, so that the tests can see how
        // missing values look to a script.
        ControllerDeviceFields fields;
        fields.controller_id = "test.controller";
        fields.controller_name = "Test Controller";
        fields.port = "PORT-1";
        fields.device_path = "PATH-1";
        fields.manufacturer = "Acme Inc.";
        fields.model = "Strip 5";
        fields.description = "A strip";
        fields.vendor_id = 0x1a86;
        fields.interface_number = 2;
        // The object pushed into Lua and the tests share this one state, so what a script sets can
        // be read back through fields().
        state = std::make_shared<ControllerDeviceState>(std::move(fields), std::move(transport));
        auto entry = vm.enter();
        lua_State* L = entry.state();
        // Pushing values and setting a global can raise a Lua error; outside a protected call that
        // would end in Lua's panic handler and abort the whole test program.
        const int status = lua::protected_call(L, 0, 0, [this](lua_State* S) {
            push_device_handle(S, state);
            lua_setglobal(S, "device");
            return 0;
        });
        EXPECT_EQ(status, LUA_OK);
    }

    // Several return values come back as one text with tabs between them: `return type(t), #t`
    // gives "table\t0" for an empty table. An empty string leaves its place empty, while nil is
    // spelled out.
    std::expected<std::string, std::string> run(std::string_view code) { return lua::test::eval(vm, code); }
    // The result, or the error text with "runtime error: " taken off.
    std::string result(std::string_view code) {
        // Success and failure give the same type here, so an expected "" means that the snippet
        // ran and returned nothing or an empty string, while a failed one shows its message.
        auto r = run(code);
        if (r) return *r;
        constexpr std::string_view prefix = "runtime error: ";
        return r.error().starts_with(prefix) ? r.error().substr(prefix.size()) : r.error();
    }
    template <class F>
    auto fields(F&& fn) {
        // The function runs under the state's lock, and the plain `auto` return type makes the
        // result a copy that can be used after the lock is released. It must not be called once
        // the lock is poisoned, since the result is taken without a check.
        return *state->with(std::forward<F>(fn));
    }

    SharedDeviceState state;
    // Built before the constructor's body, which already enters it. Being the last member it is
    // destroyed first, while the device state is still held by the member above.
    lua::PluginLuaVm vm = std::move(*lua::create_plugin_lua_vm("test.controller", ".", "plugins", nullptr));
};

class SerialHandle : public ::testing::Test {
protected:
    SerialHandle() : pty_(test::open_pty()), handle_(open_port()) {}

    DeviceTransport open_port() {
        auto port = platform::make_termios_serial_opener()->open(pty_.device_name(), {115200, 200});
        EXPECT_TRUE(port) << port.error();
        return std::move(*port);
    }
    // The bytes a snippet sent, as the device receives them.
    std::string sent(std::string_view code) {
        // The far end is drained after every snippet, so the bytes of one case do not show up in
        // the next.
        const auto ran = handle_.run(code);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return pty_.drain(100);
    }

    // The order of these two members matters: handle_ is built by open_port(), which needs the
    // device name of a terminal that is already open.
    platform::PseudoTerminal pty_;
    Handle handle_;
};

TEST_F(SerialHandle, WriteTurnsDataIntoBytes) {
    // Numbers are rounded and held to a byte: 300 gives 0xff, -5 and NaN give 0, 65.5 gives 66,
    // which is "B". A table ends at its first element that is no number, so {1, 2, 'x', 4} sends
    // two bytes, though the string '66' counts as a number. The second argument shortens tables
    // and strings; a negative or too large one sends everything, and for a single number even 0
    // changes nothing. Where a zero byte is expected, the length is given, as the literal would
    // end there.
    const struct {
        const char* code;
        std::string bytes;
    } cases[] = {
        {"assert(device:write({1, 2, 300, -5}) == true)", std::string("\x01\x02\xff\x00", 4)},
        {"device:write({1, 2, 'x', 4})", "\x01\x02"},
        {"device:write({65, 66, 67}, 2)", "AB"},
        {"device:write({'66', 67.0})", "BC"},
        {"device:write('abcdef', 3)", "abc"},
        {"device:write('abc', 10)", "abc"},
        {"device:write('abc', -1)", "abc"},
        {"device:write(65.5)", "B"},
        {"device:write(-0.5)", std::string(1, '\0')},
        {"device:write(0/0)", std::string(1, '\0')},
        {"device:write(1e9, 0)", "\xff"},
        {"device:write(nil)", ""},
        {"device:write()", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sent(c.code), c.bytes) << c.code;
    EXPECT_EQ(handle_.result("device:write(true)"), "Unsupported packet type: boolean (true)");
    // A function is shown with its address, which differs from run to run, so only the start of
    // the message can be compared.
    EXPECT_TRUE(handle_.result("device:write(print)").starts_with("Unsupported packet type: function (0x"));
}

TEST_F(SerialHandle, ReadReturnsWhatCameOrNothingAfterTheTimeOut) {
    ASSERT_TRUE(pty_.write("hello"));
    // A read may return less than it asked for, and bytes it did not take stay for the next one: 3
    // of the 5 come first, then the other 2 although 64 were asked for.
    EXPECT_EQ(handle_.result("return device:read(3, 500)"), "hel");
    EXPECT_EQ(handle_.result("return device:read(64, 500)"), "lo");

    // Sizes that are not positive Lua integers read nothing and leave the port alone.
    ASSERT_TRUE(pty_.write("Z"));
    EXPECT_EQ(handle_.result("return device:read(0, 500) .. device:read() .. device:read(64.0, 500) .. device:read(-3)"),
              "");
    EXPECT_EQ(handle_.result("return device:read(64, 500)"), "Z");

    // One byte over the limit is an error; the size is not quietly cut down.
    EXPECT_EQ(handle_.result("return device:read(1048577)"), "Read size 1048577 exceeds the limit of 1048576 bytes");
}

TEST_F(SerialHandle, ReadTimeOutsLastForLaterReads) {
    const auto timed = [this](std::string_view code) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(handle_.result(code), "");
        return std::chrono::steady_clock::now() - start;
    };
    const auto first = timed("return device:read(64, 100)");
    // The lower bounds lie 5 ms under the time-out asked for. The upper one keeps this read apart
    // from one that waits 500 ms.
    EXPECT_GE(first, 95ms);
    EXPECT_LT(first, 400ms);
    EXPECT_GE(timed("return device:read(64, 500)"), 495ms);
    EXPECT_GE(timed("return device:read(64)"), 495ms);  // the 500 ms stay in force
}

TEST_F(SerialHandle, ClearInputDiscardsWhatWasNotRead) {
    ASSERT_TRUE(pty_.write("junk"));
    // Reading one byte first makes sure that input has arrived. Otherwise the clearing could run
    // before the bytes come, and they would turn up in the read after it.
    EXPECT_EQ(handle_.result("return device:read(1, 500)"), "j");
    EXPECT_EQ(handle_.result("device:clear_input() return device:read(64, 50)"), "");
}

TEST_F(SerialHandle, HidCallsOnASerialDevice) {
    // A size of 0 is answered with an empty string before the kind of transport matters; with size
    // 9 the same call is refused.
    EXPECT_EQ(handle_.result("return device:hid_get_feature_report(0)"), "");
    EXPECT_EQ(handle_.result("return device:hid_get_feature_report(9)"),
              "hid_get_feature_report is only supported for HID devices");
    EXPECT_EQ(handle_.result("return device:hid_send_feature_report({1})"),
              "hid_send_feature_report is only supported for HID devices");
    EXPECT_EQ(handle_.result("local t = device:hid_interfaces() return type(t), #t"), "table\t0");
}

TEST_F(SerialHandle, FieldsAreReadOnlyCopiesOfTheState) {
    // The device id joins manufacturer, model and serial id with hyphens. Inside a part other
    // characters become underscores and are dropped at its ends, so "Acme Inc." gives "Acme_Inc";
    // an empty serial id gives "unknown". The vendor id 0x1a86 reads as 6790. An empty serial id
    // is an empty string to the script, while unset optional fields and unknown names are nil.
    EXPECT_EQ(handle_.result("return device.controller_port, device.manufacturer, device.model, device.serial_id, "
                             "device.device_id, device.description, device.image_url, device.vendor_id, "
                             "device.product_id, device.interface_number, device.no_such_field"),
              "PORT-1\tAcme Inc.\tStrip 5\t\tAcme_Inc-Strip_5-unknown\tA strip\tnil\t6790\tnil\t2\tnil");
    EXPECT_NE(handle_.result("device.model = 'x'"), "");
    EXPECT_EQ(handle_.result("return device.write == device.write, type(device.add_output)"), "true\tfunction");
}

TEST_F(SerialHandle, SettersNameTheDevice) {
    // The number 5 is taken as the text "5". The model keeps its outer spaces but the image URL
    // loses them, and the device type is accepted in mixed case with a hyphen.
    EXPECT_TRUE(handle_.run("device:set_model(' M ') device:set_manufacturer(5) device:set_serial_id('S-1') "
                            "device:set_description('D') device:set_image_url('  https://x/y.png  ') "
                            "device:set_device_type('LED-Strip')"));
    handle_.fields([](ControllerDeviceFields& f) {
        EXPECT_EQ(f.model, " M ");
        EXPECT_EQ(f.manufacturer, "5");
        EXPECT_EQ(f.serial_id, "S-1");
        EXPECT_EQ(f.description, "D");
        EXPECT_EQ(f.image_url, "https://x/y.png");
        EXPECT_EQ(f.device_type, api::DeviceType::LedStrip);
    });
    // The id follows the setters at once. The hyphen in "S-1" becomes an underscore, so that
    // hyphens only separate the parts.
    EXPECT_EQ(handle_.result("return device.device_id"), "5-M-S_1");
    // A URL of nothing but white space counts as none, just like nil.
    EXPECT_TRUE(handle_.run("device:set_image_url(' \\t ')"));
    EXPECT_EQ(handle_.fields([](ControllerDeviceFields& f) { return f.image_url; }), std::nullopt);
    EXPECT_TRUE(handle_.run("device:set_image_url('u') device:set_image_url(nil)"));
    EXPECT_EQ(handle_.fields([](ControllerDeviceFields& f) { return f.image_url; }), std::nullopt);

    EXPECT_EQ(handle_.result("device:set_device_type('lamp')"), "Unknown device type: lamp");
    EXPECT_EQ(handle_.result("device:set_model(true)"),
              "bad argument #1 to 'set_model' (error converting Lua boolean to String)");
    EXPECT_EQ(handle_.result("device:set_model('\\xff')"), "bad argument #1 to 'set_model' (invalid UTF-8 in string)");
    // The two refused calls above left the model as it was: the argument is checked before the
    // field is changed.
    EXPECT_EQ(handle_.fields([](ControllerDeviceFields& f) { return f.model; }), " M ");
}

TEST_F(SerialHandle, LogAndErrorWriteRecordsOfTheDevice) {
    // Has to exist before the snippet runs, or the records would be missed. Unlike Lua's own
    // error(), device:error only writes a record and does not raise, which is why the snippet
    // succeeds.
    LogCapture logs;
    EXPECT_TRUE(handle_.run("device:log('hello') device:error('oops')"));
    const auto info = logs.with_message("controller plugin device log");
    const auto error = logs.with_message("controller plugin device error");
    ASSERT_EQ(info.size(), 1u);
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(info[0].value("level", ""), "INFO");
    EXPECT_EQ(error[0].value("level", ""), "ERROR");
    for (const auto* record : {&info[0], &error[0]}) {
        EXPECT_EQ(record->value("plugin", ""), "test.controller");
        EXPECT_EQ(record->value("port", ""), "PORT-1");
    }
    EXPECT_EQ(info[0].value("msg", ""), "hello");
    EXPECT_EQ(error[0].value("msg", ""), "oops");
}

TEST_F(SerialHandle, AddOutputInItsShortForm) {
    // A negative count becomes 0 and still adds an output. A first argument that is neither a
    // string nor a table adds nothing and raises nothing, so the six calls leave three outputs.
    EXPECT_TRUE(handle_.run("device:add_output('main', 30) device:add_output('second', 2) device:add_output('zero', -4)"
                            "device:add_output(nil) device:add_output(5) device:add_output(true)"));
    EXPECT_TRUE(handle_.run("device:add_output('main', 12)"));  // replaces, keeping its place
    const auto outputs = handle_.fields([](ControllerDeviceFields& f) { return f.outputs; });
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].id, "main");
    EXPECT_EQ(outputs[0].name, "main");
    EXPECT_EQ(outputs[0].output_type, api::SegmentType::Linear);
    EXPECT_EQ(outputs[0].leds_count, 12u);
    // The short form fixes the size: minimum, maximum and the only allowed total are all the given
    // count, here the 12 of the second call.
    EXPECT_FALSE(outputs[0].capabilities.editable);
    EXPECT_EQ(outputs[0].capabilities.min_total_leds, 12u);
    EXPECT_EQ(outputs[0].capabilities.max_total_leds, 12u);
    EXPECT_EQ(outputs[0].capabilities.allowed_total_leds, std::vector<std::uint64_t>{12});
    EXPECT_FALSE(outputs[0].matrix);
    EXPECT_FALSE(outputs[0].default_effect);
    EXPECT_EQ(outputs[1].id, "second");
    EXPECT_EQ(outputs[2].leds_count, 0u);
    EXPECT_EQ(handle_.result("return device:output_led_count('main'), device:output_led_count('none')"), "12\t0");

    // Refused calls raise an error and add nothing, so three outputs are still there at the end.
    // An unknown id, in contrast, simply has 0 LEDs.
    EXPECT_EQ(handle_.result("device:add_output('big', 65536)"), "LED count 65536 exceeds the limit of 65535");
    EXPECT_EQ(handle_.result("device:add_output('\\xff', 1)"),
              "bad argument #1 to 'add_output' (invalid UTF-8 in string)");
    EXPECT_EQ(handle_.fields([](ControllerDeviceFields& f) { return f.outputs.size(); }), 3u);
}

TEST_F(SerialHandle, AddOutputFromATable) {
    const auto ran = handle_.run(R"(
        device:add_output({ id = 'ranged', capabilities = { editable = true, min_total_leds = 10, max_total_leds = 50 } })
        device:add_output({ id = 'caps', name = 'Fan', type = 'MATRIX', size = 4, default_effect = 'rainbow',
                            matrix = { width = 2, height = 2, map = { 0, 1, 5, 'x' } },
                            capabilities = { editable = 0, max_total_leds = -3, allowed_total_leds = { 4, 'x', -1, 8, nil, 9 } } })
        device:add_output({ id = 'ring', type = 'ring', size = 3.0 })
        device:add_output({ id = 'single', type = 'single', size = 1, matrix = { width = 1, height = 1, map = { 0 } } })
        device:add_output({ id = 7, size = 'x', capabilities = 5 })
        device:add_output({ id = 'wide', type = 'matrix', size = 2, matrix = { width = 2000, height = 2000, map = {} } })
        device:add_output({ id = 'huge', type = 'matrix', size = 2,
                            matrix = { width = math.maxinteger, height = math.maxinteger, map = {} } })
        device:add_output({ id = 'bad', type = 'matrix', size = 2, matrix = { width = -1, height = 1, map = {} } })
    )");
    ASSERT_TRUE(ran) << ran.error();
    const auto outputs = handle_.fields([](ControllerDeviceFields& f) { return f.outputs; });
    ASSERT_EQ(outputs.size(), 8u);

    const auto& ranged = outputs[0];
    EXPECT_EQ(ranged.name, "ranged");
    // No size was given, so the count is derived from the range: 30 lies midway between 10 and 50.
    EXPECT_EQ(ranged.leds_count, 30u);
    EXPECT_TRUE(ranged.capabilities.editable);
    EXPECT_EQ(ranged.capabilities.allowed_total_leds, std::nullopt);

    const auto& caps = outputs[1];
    EXPECT_EQ(caps.name, "Fan");
    EXPECT_EQ(caps.output_type, api::SegmentType::Matrix);
    // The output has 4 LEDs, so 0 and 1 are valid places in the map. The index 5 is out of range
    // and 'x' is no number; both become -1, and the map keeps its 2 by 2 cells.
    EXPECT_EQ(caps.matrix, (api::MatrixMap{2, 2, {0, 1, -1, -1}}));
    EXPECT_EQ(caps.default_effect, "rainbow");
    EXPECT_TRUE(caps.capabilities.editable);  // 0 counts as true in Lua
    // A missing minimum falls back to the size, 4, while the given maximum of -3 is raised to 0.
    EXPECT_EQ(caps.capabilities.min_total_leds, 4u);
    EXPECT_EQ(caps.capabilities.max_total_leds, 0u);
    // From { 4, 'x', -1, 8, nil, 9 } the 'x' is skipped, -1 becomes 0 and the nil ends the list,
    // so 9 is never reached.
    EXPECT_EQ(caps.capabilities.allowed_total_leds, (std::vector<std::uint64_t>{4, 0, 8}));
    EXPECT_EQ(caps.leds_count, 4u);

    // An unknown type name is no error but gives a linear output, and the float 3.0 is taken as a
    // size of 3.
    EXPECT_EQ(outputs[2].output_type, api::SegmentType::Linear);
    EXPECT_EQ(outputs[2].leds_count, 3u);
    EXPECT_EQ(outputs[3].output_type, api::SegmentType::Single);
    EXPECT_FALSE(outputs[3].matrix);  // only Matrix outputs read one
    // The id is converted to text, but a size that is no number counts as 0 and capabilities that
    // are no table are ignored, leaving the fixed size 0.
    EXPECT_EQ(outputs[4].id, "7");
    EXPECT_EQ(outputs[4].leds_count, 0u);
    EXPECT_EQ(outputs[4].capabilities.allowed_total_leds, std::vector<std::uint64_t>{0});
    // Sides that are negative, or whose product is far too large or would overflow, cost the
    // output only its matrix; the output itself is kept.
    for (std::size_t i = 5; i < 8; ++i) EXPECT_FALSE(outputs[i].matrix) << outputs[i].id;

    // These errors end the call before anything is added, as the final count of 8 shows. The last
    // case raises from a metamethod while the table is read: its message must come through
    // unchanged, and level 0 keeps Lua from putting a position before it.
    const struct {
        const char* code;
        const char* error;
    } refused[] = {
        {"device:add_output({ name = 'x' })", "error converting Lua nil to String"},
        {"device:add_output({ id = true })", "error converting Lua boolean to String"},
        {"device:add_output({ id = '\\xff' })", "error converting Lua string to String (invalid UTF-8)"},
        {"device:add_output({ id = 'x', size = 70000 })", "LED count 70000 exceeds the limit of 65535"},
        {"device:add_output({ id = 'x', capabilities = { max_total_leds = 65536 } })",
         "LED count 65536 exceeds the limit of 65535"},
        {"device:add_output(setmetatable({}, { __index = function() error('no keys', 0) end }))", "no keys"},
    };
    for (const auto& c : refused) EXPECT_EQ(handle_.result(c.code), c.error) << c.code;
    EXPECT_EQ(handle_.fields([](ControllerDeviceFields& f) { return f.outputs.size(); }), 8u);
}

TEST_F(SerialHandle, ColoursOfTheLastFrame) {
    EXPECT_TRUE(handle_.run("device:add_output('main', 30)"));
    // Before the first frame there are no colours at all, not 30 LEDs of black.
    EXPECT_EQ(handle_.result("return #device:get_colors('main'), #device:get_rgb_bytes('main')"), "0\t0");
    handle_.fields([](ControllerDeviceFields& f) {
        // Thirty LEDs take three bytes each, which makes 90. Lua counts from 1, so index 89 here
        // is c[90] and b:byte(90) in the script.
        std::vector<std::uint8_t> colors(90, 0);
        colors[0] = 255;
        colors[89] = 7;
        f.frame_colors["main"] = colors;
    });
    EXPECT_EQ(handle_.result("local c = device:get_colors('main') return #c, c[1], c[2], c[90]"), "90\t255\t0\t7");
    EXPECT_EQ(handle_.result("local b = device:get_rgb_bytes('main') return #b, b:byte(1), b:byte(90)"), "90\t255\t7");
    EXPECT_EQ(handle_.result("return #device:get_colors('other'), device:get_rgb_bytes('other')"), "0\t");
    // The byte string can be passed straight to write, zero bytes included, and its length
    // argument cuts it like other strings.
    EXPECT_EQ(sent("device:write(device:get_rgb_bytes('main'), 2)"), std::string("\xff\x00", 2));
}

// The exception thrown inside `with` does not reach this test. It leaves the lock poisoned, and
// from then on the listed calls raise this one message instead of using fields that may be half
// changed.
TEST_F(SerialHandle, APoisonedLockRaisesFromEverythingThatReachesTheState) {
    (void)handle_.state->with([](ControllerDeviceFields&) -> int { throw std::runtime_error("boom"); });
    for (const char* code : {"return device.model", "return device.image_url", "device:set_model('x')",
                             "device:set_image_url(nil)", "device:set_device_type('gpu')", "device:log('x')",
                             "device:write('a')", "device:read(1)", "device:clear_input()",
                             "device:hid_send_feature_report('a')", "device:hid_get_feature_report(2)",
                             "device:hid_interfaces()", "device:add_output('a', 1)", "device:add_output({ id = 'a' })",
                             "device:output_led_count('a')", "device:get_colors('a')", "device:get_rgb_bytes('a')"})
        EXPECT_EQ(handle_.result(code), "Device mutex poisoned") << code;
    // The calls that end before they reach the state.
    EXPECT_EQ(handle_.result("device:add_output(nil) return device:read(0), device:hid_get_feature_report(0)"), "\t");
}

class HidHandle : public ::testing::Test {
protected:
    HidHandle() : handle_(open_set()) {}

    std::unique_ptr<platform::HidDevice> open(const std::string& path) {
        platform::HidDeviceInfo info;
        info.path = path;
        // The device has to be added before its path can be opened. The record is kept by path, so
        // a test can queue input and see what was sent while the handle owns the open device.
        records_[path] = devices_.add(std::move(info));
        return std::move(*devices_.open_path(path));
    }
    DeviceTransport open_set() {
        // The set covers three ways to find an interface: the primary one, one by its number 1,
        // and one that has only a port key and no number.
        HidInterfaceSet set;
        set.primary_port_key = "P0";
        set.primary_interface_number = 0;
        set.primary = open("p0");
        set.by_number[1] = HidInterfaceEntry{"P1", open("p1")};
        set.by_port_key["PX"] = open("px");
        return set;
    }
    platform::FakeHidBackend::DeviceState& record(const std::string& path) { return *records_.at(path); }

    // Both members must stand before handle_, because open_set() fills them while handle_ is being
    // built.
    platform::FakeHidBackend devices_;
    std::map<std::string, std::shared_ptr<platform::FakeHidBackend::DeviceState>> records_;
    Handle handle_;
};

TEST_F(HidHandle, WritesAndReadsReportsOnThePrimaryInterface) {
    // Each read takes one whole report. The first asks for 2 bytes of a 3-byte report, and the
    // third byte is lost: the next read starts with the following report, not with the 0x07.
    for (const char* report : {"\x09\x08\x07", "\x01", "\x02\x03"}) record("p0").push_input(report);
    EXPECT_EQ(handle_.result("device:write({1, 2}) return device:read(2, 5), device:read(8), device:read(8, 1 << 40)"),
              "\x09\x08\t\x01\t\x02\x03");
    EXPECT_EQ(record("p0").written, std::vector<std::string>{"\x01\x02"});
    // A read without a time-out does not wait, which the fake records as 0. The value 1 << 40 does
    // not fit an int and is held to the largest one instead of wrapping round.
    EXPECT_EQ(record("p0").read_timeouts, (std::vector<int>{5, 0, 2147483647}));
    EXPECT_EQ(handle_.result("return device:read(65537)"), "Read size 65537 exceeds the limit of 65536 bytes");
    record("p0").fail = "device gone";
    EXPECT_EQ(handle_.result("device:write('x')"), "device gone");
    EXPECT_EQ(handle_.result("device:read(1)"), "device gone");
    // Clearing the input does not touch a HID device, so it raises nothing even while the other
    // calls fail.
    EXPECT_EQ(handle_.result("device:clear_input()"), "");
}

TEST_F(HidHandle, FeatureReportsAddressAnInterface) {
    // Nil, 0 and values that are neither number nor string mean the primary interface. Numbers are
    // cut to an integer of 32 bits, so 1.9 and (1 << 32) + 1 both select interface 1. Strings are
    // compared with the port keys, which is the only way to reach "PX".
    const struct {
        const char* selector;
        const char* device;
    } cases[] = {
        {"nil", "p0"}, {"0", "p0"}, {"1", "p1"}, {"1.9", "p1"}, {"(1 << 32) + 1", "p1"},
        {"'P0'", "p0"}, {"'P1'", "p1"}, {"'PX'", "px"}, {"true", "p0"},
    };
    for (const auto& c : cases) {
        const std::string code = std::string("return device:hid_send_feature_report({5, 6}, nil, ") + c.selector + ")";
        EXPECT_EQ(handle_.result(code), "true") << c.selector;
        EXPECT_EQ(record(c.device).features_sent.back(), "\x05\x06") << c.selector;
    }
    // The total equals the number of cases, so each report went to one interface and to no other.
    EXPECT_EQ(record("p0").features_sent.size() + record("p1").features_sent.size() + record("px").features_sent.size(),
              std::size(cases));
    // A selector that matches nothing is an error; falling back on the primary interface would
    // send the report to the wrong place.
    for (const char* selector : {"3", "'P9'", "-1"})
        EXPECT_EQ(handle_.result(std::string("device:hid_send_feature_report(1, nil, ") + selector + ")"),
                  "HID interface not found")
            << selector;

    // The arguments are size, report id and interface. The id 300 does not fit a byte and is asked
    // for as 0, as the request of four zero bytes shows further down. The device holds 5 bytes, of
    // which the 4 asked for are returned.
    record("p0").features[0] = std::string("\0\xAA\xBB\xCC\xDD", 5);
    EXPECT_EQ(handle_.result("local r = device:hid_get_feature_report(4, 300) return #r, r:byte(1, -1)"),
              "4\t0\t170\t187\t204");
    record("p1").features[7] = "\x07\x01";
    EXPECT_EQ(handle_.result("local r = device:hid_get_feature_report(8, 7, 1) return #r, r:byte(1, -1)"), "2\t7\t1");
    EXPECT_EQ(record("p0").feature_requests, std::vector<std::string>{std::string(4, '\0')});
    // The request buffer has the full size asked for, with the report id first: 0x07 and seven
    // zeros for size 8. The result has only the 2 bytes the device gave.
    EXPECT_EQ(record("p1").feature_requests, std::vector<std::string>{std::string("\x07", 1) + std::string(7, '\0')});
    EXPECT_EQ(handle_.result("return device:hid_get_feature_report(65537)"),
              "Read size 65537 exceeds the limit of 65536 bytes");
}

TEST_F(HidHandle, ListsItsOpenInterfacesPrimaryFirst) {
    // After the primary interface comes the numbered one, then the one known only by its port key,
    // whose number is nil to the script. The snippet uses tostring() because joining nil to a
    // string would raise.
    EXPECT_EQ(handle_.result(R"(
        local out = {}
        for i, t in ipairs(device:hid_interfaces()) do
            out[#out + 1] = tostring(t.interface_number) .. ' ' .. t.port_key .. ' ' .. tostring(t.primary)
        end
        return table.concat(out, ', '))"),
              "0 P0 true, 1 P1 false, nil PX false");
}

// A transfer that waits (a read that gets no byte, a write to a port that never drains, a HID
// report the device does not take) ends with its call: once the plugin's state is stopping or the
// call's interrupt is due, it stops waiting within a slice and the call ends as the stop hook ends
// one, also when the script catches the error. After an interrupt the device goes on as before.
TEST(DeviceTransfers, AWaitingTransferEndsWithItsCall) {
    struct Case {
        const char* name;
        bool hid;
        const char* code;
    };
    // A read that merely ran out of time would return an empty string without an error, so the
    // checks below can tell an ended call from an expired one. The serial write sends a megabyte
    // to a terminal whose far end is not read, which fills its buffer and blocks.
    const Case cases[] = {
        {"serial read", false, "return device:read(1, 30000)"},
        {"serial write that never drains", false, "device:write(string.rep('x', 1 << 20))"},
        {"HID read", true, "return device:read(1, 30000)"},
        {"HID write", true, "device:write({1, 2})"},
        {"HID feature report sent", true, "device:hid_send_feature_report({1, 2})"},
        {"HID feature report asked", true, "return device:hid_get_feature_report(8, 1)"},
    };
    enum class End { stop, interrupt, interrupt_caught };
    for (const Case& c : cases) {
        for (const End end : {End::stop, End::interrupt, End::interrupt_caught}) {
            SCOPED_TRACE(std::string(c.name) + (end == End::stop ? ", stop" : end == End::interrupt ? ", interrupt" : ", caught"));
            auto pty = test::open_pty();
            platform::FakeHidBackend devices;
            platform::HidDeviceInfo info;
            info.path = "p0";
            const auto record = devices.add(info);
            // Makes the HID transfers wait. Feature report 1 is stored all the same, so the call
            // that asks for it waits because of the hold and not because the report is missing.
            record->hold_transfers = true;
            record->features[1] = "\x01";
            DeviceTransport transport;
            if (c.hid) {
                HidInterfaceSet set;
                set.primary_port_key = "P0";
                set.primary = std::move(*devices.open_path("p0"));
                transport = std::move(set);
            } else {
                transport = std::move(*platform::make_termios_serial_opener()->open(pty.device_name(), {115200, 30000}));
            }
            Handle handle(std::move(transport));

            std::atomic<std::uint64_t> generation{0};
            std::expected<std::string, std::string> outcome;
            {
                // Set up before the snippet starts, because the snippet then blocks this thread
                // and could not be ended from here.
                velkora::test::WhenBlocked ending([&] {
                    if (end == End::stop) handle.vm.request_stop();
                    else generation.store(1);
                });
                // The call is due for interruption once the counter no longer has the value 0
                // given here, so storing 1 ends it. The entry must be gone before the later read:
                // the counter still holds 1 then, and that read would be interrupted too.
                auto interrupted = handle.vm.enter(lua::CallInterrupt{&generation, 0});
                // The script catches the error and tries to return normally. The call must fail
                // even so, or a plugin could carry on after an interrupt by wrapping its transfers
                // in pcall.
                const std::string code = end == End::interrupt_caught
                                             ? std::string("pcall(function() ") + c.code + " end) return 'went on'"
                                             : c.code;
                outcome = handle.run(code);
            }
            ASSERT_FALSE(outcome) << *outcome;
            EXPECT_NE(outcome.error().find(end == End::stop ? "plugin is stopping" : "plugin call interrupted"),
                      std::string::npos)
                << outcome.error();
            if (end == End::stop) continue;
            // Without this the fake would hold the next read as well. No input is queued, so that
            // read comes back empty after its short time-out.
            record->release_transfers();
            EXPECT_EQ(handle.result("return #device:read(1, 10)"), "0") << "the next call reads as before";
        }
    }
}

}  // namespace
}  // namespace velkora::plugin::controller
