/*
 * Checks the Lua functions through which an extension registers, lists, changes and removes
 * devices, and the limits on LEDs, outputs and devices. Most tests run a script in a HostTable,
 * compare its result as text, and then read the controller back from the device manager, so the
 * script's answer and the stored state are checked separately. The recorded devices-changed events
 * and telemetry connections show whether a call was announced. Build must succeed before a script
 * is run. The last test drives ExtensionDevice directly, without a script, through the frame queue
 * that it shares with a receiver.
 */
#include "plugin/extension/api/devices.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "extension_fixture.hpp"
#include "manager/fake_controller.hpp"
#include "manager/inventory.hpp"
#include "manager/logical_device.hpp"
#include "plugin/extension/extension_device.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::extension::test {
namespace {

using velkora::api::DeviceType;
using velkora::api::MatrixMap;
using velkora::api::SegmentType;

// What the device manager holds under the port: the extension device's description and outputs.
struct Registered {
    // The snapshot in registered() fills this struct by position, so the order of the fields must
    // match the getters there. Two swapped strings would still compile and would only show as odd
    // test failures.
    std::string port, device_path, manufacturer, model, serial_id, description, controller_id, controller_name;
    std::optional<std::string> owner, image_url;
    DeviceType type = DeviceType::Unknown;
    std::vector<manager::OutputDescriptor> outputs;
};

// Finds the port among the candidates of each logical device and copies what its controller
// reports. The result is a snapshot: a test that changes the device has to call this again to see
// the change. An unknown port gives nullopt, which the refusal tests use to show that nothing was
// kept.
std::optional<Registered> registered(manager::DeviceManager& manager, const std::string& port) {
    manager::SharedController controller;
    {
        // The table is locked only while the shared pointer is copied. That pointer keeps the
        // controller alive after the lock is released, so the controller can be read without
        // holding the table.
        std::lock_guard lock(manager.table.mutex);
        for (auto& [logical, device] : manager.table.devices)
            if (auto it = device.candidates.find(port); it != device.candidates.end()) controller = it->second.controller;
    }
    if (!controller) return std::nullopt;
    // All getters run inside one call of with, so the fields come from a single visit to the
    // controller. An empty result from with is reported like an unknown port.
    auto seen = controller->with([](manager::Controller& c) {
        return Registered{c.port(),          c.device_path(),   c.manufacturer(), c.model(),
                          c.serial_id(),     c.description(),   c.controller_id(), c.controller_name(),
                          c.owner_plugin_id(), c.image_url(),   c.device_type(),  c.outputs()};
    });
    if (!seen) return std::nullopt;
    return *seen;
}

TEST(ExtensionDevices, RegistersADeviceWithTheDefaults) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // run gives back the script's return values as text, joined by tabs when there are several. A
    // script that returns nothing gives an empty string, which later tests use as the sign of
    // success.
    EXPECT_EQ(host.run("return ext.register_device({controller_port = 'ext:lamp'})"), "ext:lamp");
    const auto device = registered(*host.world.manager, "ext:lamp");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device_path, "ext:lamp");
    // Joining the four strings checks them together: the sum is empty only if each of them is.
    EXPECT_EQ(device->manufacturer + device->model + device->serial_id + device->description, "");
    // Without a controller_id both the id and the name are built from the extension's id, here
    // acme.ext with the prefix "extension.".
    EXPECT_EQ(device->controller_id, "extension.acme.ext");
    EXPECT_EQ(device->controller_name, "extension.acme.ext");
    EXPECT_EQ(device->owner, "acme.ext");
    EXPECT_EQ(device->type, DeviceType::Light);
    EXPECT_FALSE(device->image_url);
    EXPECT_TRUE(device->outputs.empty());

    // It is listed like any device, announced, and reported to telemetry once.
    EXPECT_EQ(host.run("local d = ext.get_devices() return #d, d[1].port, d[1].device_type"), "1\text:lamp\tLight");
    EXPECT_EQ(host.run("return ext.get_device_info('ext:lamp').port"), "ext:lamp");
    // The error text arrives without a script position in front of it, so the whole answer can be
    // compared exactly.
    EXPECT_EQ(host.run("return pcall(ext.get_device_info, 'nope')"), "false\tDevice not found");
    ASSERT_EQ(host.world.sink->data_of("devices-changed").size(), 1u);
    EXPECT_EQ(host.world.sink->data_of("devices-changed")[0].at(0).at("port"), "ext:lamp");
    EXPECT_EQ(host.world.telemetry->connected().size(), 1u);

    // A second registration of the port keeps the first device and reports no new connection.
    EXPECT_EQ(host.run("return ext.register_device({controller_port = 'ext:lamp', model = 'Other'})"), "ext:lamp");
    EXPECT_EQ(registered(*host.world.manager, "ext:lamp")->model, "");
    // The repeated registration is still announced, which makes two events, although the stored
    // device is unchanged and telemetry stays at one connection. The two counters therefore follow
    // different rules.
    EXPECT_EQ(host.world.sink->data_of("devices-changed").size(), 2u);
    EXPECT_EQ(host.world.telemetry->connected().size(), 1u);

    // A missing argument, a missing port and a port that is a table must each raise an error. Only
    // the failure is checked here, not its wording.
    for (const char* bad : {"ext.register_device()", "ext.register_device({})", "ext.register_device({controller_port = {}})"})
        EXPECT_NE(host.run(std::string("return pcall(function() ") + bad + " end)").find("false\t"), std::string::npos) << bad;
}

TEST(ExtensionDevices, ReadsTheDescriptionKeys) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // Numbers are accepted where text is expected: port 7 becomes "7" and serial 12 becomes "12".
    // The keys left out are filled from others: vendor stands in for manufacturer, the model
    // serves as description, and controller_id serves as the controller's name. The image URL
    // loses its surrounding blanks.
    ASSERT_EQ(host.run(R"(return ext.register_device({controller_port = 7, device_path = '/dev/x', vendor = 'V',
        model = 'M', serial_id = 12, controller_id = 'acme.ctl', device_type = 'KeyBoard', image_url = '  pic.png '}))"),
              "7");
    const auto device = registered(*host.world.manager, "7");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device_path, "/dev/x");
    EXPECT_EQ(device->manufacturer, "V");
    EXPECT_EQ(device->description, "M");
    EXPECT_EQ(device->serial_id, "12");
    EXPECT_EQ(device->controller_name, "acme.ctl");
    EXPECT_EQ(device->type, DeviceType::Keyboard);
    EXPECT_EQ(device->image_url, "pic.png");

    // With both keys present manufacturer wins over vendor. An image URL of blanks alone is empty
    // after trimming and counts as absent, not as an empty string.
    ASSERT_EQ(host.run("return ext.register_device({controller_port = 'b', manufacturer = 'Mf', vendor = 'V', image_url = '  '})"), "b");
    EXPECT_EQ(registered(*host.world.manager, "b")->manufacturer, "Mf");
    EXPECT_FALSE(registered(*host.world.manager, "b")->image_url);
}

TEST(ExtensionDevices, NamesDeviceTypes) {
    // Case is ignored, but blanks and hyphens are not: " gpu" and "led-strip" match no name and
    // fall back to Light, as the empty string does. The word "unknown" is a name of its own and
    // gives Unknown, so it must not be mixed up with the fallback.
    const std::pair<std::string_view, DeviceType> cases[] = {
        {"keyboard", DeviceType::Keyboard}, {"KEYBOARD", DeviceType::Keyboard}, {"Led_Strip", DeviceType::LedStrip},
        {"ledstrip", DeviceType::LedStrip}, {"led-strip", DeviceType::Light},   {"memory", DeviceType::Dram},
        {"mouse_mat", DeviceType::MouseMat}, {"headsetstand", DeviceType::HeadsetStand},
        {"unknown", DeviceType::Unknown},   {"light", DeviceType::Light},       {"", DeviceType::Light},
        {" gpu", DeviceType::Light},
    };
    for (auto [name, type] : cases) EXPECT_EQ(extension_device_type(name), type) << name;
}

TEST(ExtensionDevices, ReadsOutputsAndMatrices) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // Seven entries go in and six outputs come out, because the string is passed over without
    // failing the registration. The later indexes therefore count tables only: outputs[1] is the
    // entry with id 'm', not the string.
    ASSERT_EQ(host.run(R"(return ext.register_device({controller_port = 'p', outputs = {
        {},
        'skipped',
        {id = 'm', name = 'Grid', output_type = 'Matrix', leds_count = 3, editable = 1, min_total_leds = -4,
         max_total_leds = 0, allowed_total_leds = {10, -1, 'x', 20}, default_effect = 'rainbow',
         matrix = {width = 2, height = 2, map = {0, 1.9, -3}}},
        {id = 's', output_type = 'single', allowed_total_leds = {}, matrix = {width = 0, height = 2, map = {}}},
        {id = 'g', output_type = 'grid', leds_count = '5', matrix = {width = 1, height = 1}},
        {id = 'b', min_total_leds = 10, max_total_leds = 30},
        {id = 'huge', matrix = {width = 2048, height = 1024, map = {}}},
      }}))"),
              "p");
    const auto device = registered(*host.world.manager, "p");
    ASSERT_TRUE(device);
    const auto& outputs = device->outputs;
    ASSERT_EQ(outputs.size(), 6u);

    const auto& plain = outputs[0];
    EXPECT_EQ(plain.id, "default");
    EXPECT_EQ(plain.name, "default");
    // With no count, a minimum of 0 and no maximum, the count is the minimum and not half of the
    // huge default maximum checked below.
    EXPECT_EQ(plain.leds_count, 0u);
    EXPECT_EQ(plain.output_type, SegmentType::Linear);
    EXPECT_FALSE(plain.capabilities.editable);
    EXPECT_EQ(plain.capabilities.min_total_leds, 0u);
    // This is 2^63 - 1, the largest signed 64-bit integer, and stands for "no maximum given".
    EXPECT_EQ(plain.capabilities.max_total_leds, 9223372036854775807u);
    EXPECT_FALSE(plain.capabilities.allowed_total_leds);
    EXPECT_FALSE(plain.matrix);
    EXPECT_FALSE(plain.default_effect);

    const auto& grid = outputs[1];
    EXPECT_EQ(grid.name, "Grid");
    EXPECT_EQ(grid.output_type, SegmentType::Matrix);
    // The count given by the script is kept as it is, even though this output's maximum is 0; it
    // is not clamped to the bounds.
    EXPECT_EQ(grid.leds_count, 3u);
    EXPECT_TRUE(grid.capabilities.editable);
    // A maximum of 0 that is written out stays 0 and is not taken for a missing one.
    EXPECT_EQ(grid.capabilities.max_total_leds, 0u);
    // The negative number and the string are dropped from the list one by one, while the valid
    // entries keep their order.
    EXPECT_EQ(grid.capabilities.allowed_total_leds, (std::vector<std::uint64_t>{10, 20}));
    EXPECT_EQ(grid.default_effect, "rainbow");
    // A 2 by 2 matrix needs four cells but the map has three. 0 stays, 1.9 is cut to 1, -3 becomes
    // -1, and the missing fourth cell is filled with -1 as well.
    EXPECT_EQ(grid.matrix, (MatrixMap{2, 2, {0, 1, -1, -1}}));

    EXPECT_EQ(outputs[2].output_type, SegmentType::Single);
    // An empty list of allowed totals reads as no list, so it does not mean that no total is
    // allowed.
    EXPECT_FALSE(outputs[2].capabilities.allowed_total_leds);
    EXPECT_FALSE(outputs[2].matrix);  // width 0
    // 'grid' is not a known output type and falls back to Linear instead of failing. The count '5'
    // on the same output shows that numeric text is read as a number.
    EXPECT_EQ(outputs[3].output_type, SegmentType::Linear);
    EXPECT_EQ(outputs[3].leds_count, 5u);
    EXPECT_FALSE(outputs[3].matrix);  // no map
    EXPECT_EQ(outputs[4].leds_count, 20u);  // the midpoint of its bounds
    EXPECT_FALSE(outputs[5].matrix);        // 2^21 cells are more than a matrix may have
}

TEST(ExtensionDevices, BoundsLedCounts) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // Without a maximum an output has its minimum, never the midpoint up to 2^63.
    ASSERT_EQ(host.run("return ext.register_device({controller_port = 'p', outputs = {{id = 'a', min_total_leds = 12}}})"), "p");
    EXPECT_EQ(registered(*host.world.manager, "p")->outputs.at(0).leds_count, 12u);

    // Each case fails on the count the output would report, wherever it comes from: its own count,
    // its minimum, or the midpoint. In the last case the minimum is 0 and the maximum 10^12, so
    // the midpoint is 500000000000.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"{controller_port = 'q', outputs = {{id = 'a', leds_count = 65537}}}",
         "Output 'a': LED count 65537 exceeds the limit of 65536"},
        {"{controller_port = 'q', outputs = {{id = 'a', min_total_leds = 100000}}}",
         "Output 'a': LED count 100000 exceeds the limit of 65536"},
        {"{controller_port = 'q', outputs = {{id = 'a', max_total_leds = 10^12}}}",
         "Output 'a': LED count 500000000000 exceeds the limit of 65536"},
    };
    for (auto [arguments, error] : refused)
        EXPECT_EQ(host.run("return pcall(ext.register_device, " + std::string(arguments) + ")"), "false\t" + std::string(error)) << arguments;
    // The three refusals share one port, so a single lookup shows that none of them left a device
    // behind.
    EXPECT_FALSE(registered(*host.world.manager, "q"));
    // Exactly 65536 is still allowed, so the limit is inclusive.
    EXPECT_EQ(host.run("return pcall(ext.register_device, {controller_port = 'q', outputs = {{leds_count = 65536}}})"), "true\tq");
}

// A device may have at most 65,536 LEDs over all its outputs, as they report them (a count of
// its own, else the midpoint of its bounds), a matrix counting its cells when they are more; a
// registration beyond fails with the limit's text and keeps nothing.
TEST(ExtensionDevices, BoundsTheLedsOfADeviceOverItsOutputs) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // Builds the expected error text for the whole device. The cells argument adds the remark that
    // appears when a matrix has raised the total above the plain LED counts.
    const auto refusal = [](std::string_view port, std::string_view total, std::string_view cells = "") {
        return "false\tDevice '" + std::string(port) + "': LED count " + std::string(total) + " over its outputs" +
               std::string(cells) + " exceeds the limit of 65536 per device";
    };
    const std::string_view cells = " (a matrix counting its cells)";
    // The totals sit on both sides of 65536. Bounds of 10 and 30 give 20, so 20 + 65516 fits and
    // 20 + 65517 does not. A matrix of 256 by 255 has 65280 cells, and 257 more LEDs make 65537.
    // In the last case the single output is already too large, so its own error comes before the
    // one for the device.
    const std::pair<std::string_view, std::string> cases[] = {
        {"{{leds_count = 65536}}", "true\tp"},
        {"{{id = 'a', leds_count = 32768}, {id = 'b', leds_count = 32768}}", "true\tp"},
        {"{{id = 'a', leds_count = 32768}, {id = 'b', leds_count = 32769}}", refusal("p", "65537")},
        {"{{id = 'a', leds_count = 35000}, {id = 'b', leds_count = 35000}}", refusal("p", "70000")},
        // Two outputs with the same id count twice.
        {"{{id = 'a', leds_count = 40000}, {id = 'a', leds_count = 40000}}", refusal("p", "80000")},
        {"{{id = 'a', min_total_leds = 10, max_total_leds = 30}, {id = 'b', leds_count = 65516}}", "true\tp"},
        {"{{id = 'a', min_total_leds = 10, max_total_leds = 30}, {id = 'b', leds_count = 65517}}", refusal("p", "65537")},
        // 256 outputs of 256 LEDs each are the most; one LED more is too many.
        {"(function() local t = {} for i = 1, 256 do t[i] = {id = 'o' .. i, leds_count = 256} end return t end)()",
         "true\tp"},
        {"(function() local t = {} for i = 1, 256 do t[i] = {id = 'o' .. i, leds_count = 256} end "
         "t[1].leds_count = 257 return t end)()",
         refusal("p", "65537")},
        // A matrix is rendered cell by cell, whatever its LED count.
        {"{{id = 'm', leds_count = 1, matrix = {width = 256, height = 256, map = {0}}}}", "true\tp"},
        {"{{id = 'm', leds_count = 1, matrix = {width = 257, height = 256, map = {0}}}}",
         refusal("p", "65792", cells)},
        {"{{id = 'm', matrix = {width = 256, height = 255, map = {}}}, {id = 'l', leds_count = 257}}",
         refusal("p", "65537", cells)},
        {"{{id = 'm', leds_count = 65537, matrix = {width = 2, height = 2, map = {}}}}",
         "false\tOutput 'm': LED count 65537 exceeds the limit of 65536"},
    };
    for (const auto& [outputs, answer] : cases) {
        const std::string result = host.run("return pcall(ext.register_device, {controller_port = 'p', outputs = " +
                                            std::string(outputs) + "})");
        EXPECT_EQ(result, answer) << outputs;
        if (answer == "true\tp") {
            // The port has to be freed before the next case. A registration of a known port
            // returns the port and keeps the old device, so a later case would succeed without its
            // outputs being looked at.
            EXPECT_EQ(host.run("ext.remove_extension_device('p')"), "") << outputs;
        } else {
            EXPECT_FALSE(registered(*host.world.manager, "p")) << outputs;
        }
    }
}

// Two extensions on one device manager: the host's ("acme.ext") and "other.ext".
struct TwoExtensions {
    // The order of the members matters twice. The manager reference is taken from host's world, so
    // host must be constructed first, and the tests unpack the struct with a structured binding
    // that goes by position.
    HostTable host;
    HostTable other{{}, "other.ext"};
    manager::DeviceManager& manager = *host.world.manager;

    // The host is built first because the second table joins its world instead of using its own.
    // If the host fails, the second build is not tried.
    bool build() { return host.build() && other.build_in(host.world); }
};

// An extension may have at most 256 devices at a time; the 257th fails with the limit's text and
// keeps nothing, while another extension, a port that is known already and a slot freed by a
// removal are not refused.
TEST(ExtensionDevices, BoundsTheDevicesOfAnExtension) {
    TwoExtensions two;
    ASSERT_TRUE(two.build());
    auto& [host, other, manager] = two;
    // The first through the script, the others filed directly (each registration lists every device).
    ASSERT_EQ(host.run("return ext.register_device({controller_port = 'd:1', serial_id = 'd1'})"), "d:1");
    // The loop adds 255 devices to the one made by the script, which brings the extension to
    // exactly 256.
    for (int i = 2; i <= 256; ++i) {
        ExtensionDeviceInfo info;
        info.port = "d:" + std::to_string(i);
        info.serial_id = "d" + std::to_string(i);
        // The owner id is what places these devices in the host extension's share. Without it the
        // next registration would not meet the limit.
        info.owner_extension_id = "acme.ext";
        auto device = std::make_unique<ExtensionDevice>(std::move(info), runtime::ExtensionFrameSender{});
        ASSERT_TRUE(manager::attach_controller(manager.table, std::move(device), manager::ControllerOrigin::extension));
    }
    // The counts are taken after the setup, so the checks below compare with this state and do not
    // depend on what filling the table announced.
    const auto changed = host.world.sink->data_of("devices-changed").size();
    const auto connected = host.world.telemetry->connected().size();

    EXPECT_EQ(host.run("return pcall(ext.register_device, {controller_port = 'd:257', serial_id = 'd257'})"),
              "false\tDevice 'd:257': extension 'acme.ext' already has 256 devices, the limit per extension");
    EXPECT_FALSE(registered(manager, "d:257"));
    EXPECT_EQ(host.world.sink->data_of("devices-changed").size(), changed) << "nothing announced";
    EXPECT_EQ(host.world.telemetry->connected().size(), connected);

    // A known port is no new device: it keeps its device as before.
    EXPECT_EQ(host.run("return pcall(ext.register_device, {controller_port = 'd:1', model = 'Other'})"), "true\td:1");
    EXPECT_EQ(registered(manager, "d:1")->model, "");
    EXPECT_EQ(other.run("return pcall(ext.register_device, {controller_port = 'o:1', serial_id = 'o1'})"), "true\to:1");

    // Removing one device takes the extension from 256 to 255, and the port that was refused above
    // now fits.
    EXPECT_EQ(host.run("ext.remove_extension_device('d:256')"), "");
    EXPECT_EQ(host.run("return pcall(ext.register_device, {controller_port = 'd:257', serial_id = 'd257'})"), "true\td:257");
    // The list is not limited to the caller's own devices: 256 belong to the host and one to the
    // other extension.
    EXPECT_EQ(host.run("return #ext.get_devices()"), "257");
}

// The outputs of `count` LED strips as a Lua expression, their ids `prefix` 1 .. count.
std::string strips(std::size_t count, std::string_view prefix = "o") {
    // One LED for each strip keeps the LED limit out of the way. Even 20000 strips are only 20000
    // LEDs, below 65536, so a refusal can come only from the number of outputs.
    return "(function() local t = {} for i = 1, " + std::to_string(count) + " do t[i] = {id = '" +
           std::string(prefix) + "' .. i, leds_count = 1} end return t end)()";
}

// A registration, in a pcall, of the device `port` with `outputs` LED strips.
std::string registration(std::string_view port, std::size_t outputs) {
    // The pcall turns a refusal into "false", a tab and the error text, so callers can compare
    // success and failure in the same way.
    return "return pcall(ext.register_device, {controller_port = '" + std::string(port) + "', serial_id = '" +
           std::string(port) + "', outputs = " + strips(outputs) + "})";
}

TEST(ExtensionDevices, OutputBoundsAdmitUpToTheLimitAndNoMore) {
    // The check functions return an error text, or nullopt when the count is admitted. They are
    // called directly here, without a script or a device manager.
    EXPECT_EQ(check_extension_device_outputs("p", 0), std::nullopt);
    EXPECT_EQ(check_extension_device_outputs("p", kMaxExtensionDeviceOutputs), std::nullopt);
    EXPECT_EQ(check_extension_device_outputs("p", kMaxExtensionDeviceOutputs + 1),
              "Device 'p': 257 outputs exceed the limit of 256 per device");
    // Each row holds the outputs already owned, the outputs to add, and whether they fit. The last
    // row guards against overflow: 1 plus the largest size_t wraps to 0, so a check that simply
    // added the two would let it through.
    const std::tuple<std::size_t, std::size_t, bool> cases[] = {
        {0, 0, true}, {0, 1024, true}, {1000, 24, true}, {1024, 0, true},
        {0, 1025, false}, {1000, 25, false}, {1024, 1, false}, {1025, 0, false},
        {1, std::numeric_limits<std::size_t>::max(), false},
    };
    for (const auto& [owned, count, admitted] : cases)
        EXPECT_EQ(!check_extension_outputs("p", "acme.ext", owned, count), admitted) << owned << " + " << count;
    EXPECT_EQ(check_extension_outputs("p", "acme.ext", 1000, 25),
              "Device 'p': extension 'acme.ext' already has 1000 outputs, 25 more would exceed the limit of 1024 per "
              "extension");
}

// A device may have at most 256 outputs, counted before any is read (entries that are no table
// are not outputs); beyond, the registration fails with the limit's text and keeps nothing.
TEST(ExtensionDevices, BoundsTheOutputsOfADevice) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // The string placed at index 257 must not count, or that case would be refused with 257
    // outputs. The case after it breaks both the output limit and the LED limit, and so fixes
    // which error is reported first.
    const std::pair<std::string, std::string> cases[] = {
        {strips(256), "true\tp"},
        {strips(257), "false\tDevice 'p': 257 outputs exceed the limit of 256 per device"},
        {strips(20000), "false\tDevice 'p': 20000 outputs exceed the limit of 256 per device"},
        {"(function() local t = " + strips(256) + " t[257] = 'not an output' return t end)()", "true\tp"},
        // Counted before the LED counts are read, so the count is what fails.
        {"(function() local t = " + strips(257) + " t[1].leds_count = 70000 return t end)()",
         "false\tDevice 'p': 257 outputs exceed the limit of 256 per device"},
    };
    for (const auto& [outputs, answer] : cases) {
        // The count is taken anew for each case, because the successful cases change it.
        const auto changed = host.world.sink->data_of("devices-changed").size();
        EXPECT_EQ(host.run("return pcall(ext.register_device, {controller_port = 'p', outputs = " + outputs + "})"),
                  answer)
            << outputs.substr(0, 80);
        if (answer == "true\tp") {
            EXPECT_EQ(registered(*host.world.manager, "p")->outputs.size(), 256u);
            EXPECT_EQ(host.run("ext.remove_extension_device('p')"), "");
        } else {
            EXPECT_FALSE(registered(*host.world.manager, "p"));
            EXPECT_EQ(host.world.sink->data_of("devices-changed").size(), changed) << "nothing announced";
        }
    }
}

// An extension's devices may have at most 1,024 outputs together: a device that would take its
// extension beyond fails with the limit's text and keeps nothing, while another extension, a
// port that is known already and outputs freed by a removal are not refused.
TEST(ExtensionDevices, BoundsTheOutputsOfAnExtension) {
    TwoExtensions two;
    ASSERT_TRUE(two.build());
    auto& [host, other, manager] = two;
    // Three devices of 256 outputs make 768, and d4 adds 200 for 968. That leaves room for 56
    // more.
    for (const char* port : {"d1", "d2", "d3"}) ASSERT_EQ(host.run(registration(port, 256)), std::string("true\t") + port);
    ASSERT_EQ(host.run(registration("d4", 200)), "true\td4");
    const auto changed = host.world.sink->data_of("devices-changed").size();
    const auto connected = host.world.telemetry->connected().size();

    // 57 is the smallest number that does not fit, as 968 + 57 is 1025. 256 is allowed for a
    // single device, so here only the extension's share can refuse it.
    const std::pair<std::size_t, std::string_view> refused[] = {
        {57, "Device 'd5': extension 'acme.ext' already has 968 outputs, 57 more would exceed the limit of 1024 per "
             "extension"},
        {256, "Device 'd5': extension 'acme.ext' already has 968 outputs, 256 more would exceed the limit of 1024 per "
              "extension"},
    };
    for (const auto& [outputs, error] : refused)
        EXPECT_EQ(host.run(registration("d5", outputs)), "false\t" + std::string(error)) << outputs;
    EXPECT_FALSE(registered(manager, "d5"));
    EXPECT_EQ(host.world.sink->data_of("devices-changed").size(), changed) << "nothing announced";
    EXPECT_EQ(host.world.telemetry->connected().size(), connected);

    // The last 56 fit, and a device without outputs still counts as a device only.
    EXPECT_EQ(host.run(registration("d5", 56)), "true\td5");
    // The share of outputs is full at 1024, yet a device with no outputs adds nothing to it and is
    // accepted.
    EXPECT_EQ(host.run("return pcall(ext.register_device, {controller_port = 'd6', serial_id = 'd6'})"), "true\td6");
    EXPECT_EQ(host.run(registration("d7", 1)),
              "false\tDevice 'd7': extension 'acme.ext' already has 1024 outputs, 1 more would exceed the limit of 1024 "
              "per extension");
    // A known port is no new device, and another extension has a share of its own.
    EXPECT_EQ(host.run(registration("d1", 256)), "true\td1");
    EXPECT_EQ(other.run(registration("o1", 256)), "true\to1");
    // A removal frees its outputs.
    EXPECT_EQ(host.run("ext.remove_extension_device('d4')"), "");
    // Without d4 the total is 1024 - 200 = 824, so 200 more reach the limit exactly.
    EXPECT_EQ(host.run(registration("d7", 200)), "true\td7");
}

// A new run of an extension whose earlier run is still winding down registers a port of that run:
// its device takes the place of the earlier one, within the extension's share without the device it
// replaces. One that would take the extension beyond fails with the limit's text, and the earlier
// device stays as it was.
TEST(ExtensionDevices, ADeviceThatReplacesOneOfAnEarlierRunStaysWithinTheShare) {
    HostTable earlier;
    HostTable later;
    // Both tables keep the same default extension id and differ only in the run number, which is
    // set before they are built. They therefore draw on one share, while the device of the other
    // run is replaced instead of kept.
    earlier.context.run = 1;
    later.context.run = 2;
    ASSERT_TRUE(earlier.build());
    ASSERT_TRUE(later.build_in(earlier.world));
    manager::DeviceManager& manager = *earlier.world.manager;
    // Together with d4 and d5 the earlier run holds 768 + 1 + 255 = 1024 outputs, the full share.
    // A replacement can succeed only if the device it replaces is left out of the sum.
    for (const char* port : {"d1", "d2", "d3"})
        ASSERT_EQ(earlier.run(registration(port, 256)), std::string("true\t") + port);
    ASSERT_EQ(earlier.run(registration("d4", 1)), "true\td4");
    ASSERT_EQ(earlier.run(registration("d5", 255)), "true\td5");
    const auto changed = earlier.world.sink->data_of("devices-changed").size();

    // The message says 1023 and not 1024 because the single output of the earlier d4 is already
    // taken off.
    EXPECT_EQ(later.run(registration("d4", 256)),
              "false\tDevice 'd4': extension 'acme.ext' already has 1023 outputs, 256 more would exceed the limit of "
              "1024 per extension");
    ASSERT_TRUE(registered(manager, "d4"));
    EXPECT_EQ(registered(manager, "d4")->outputs.size(), 1u) << "the earlier run's device stays";
    EXPECT_EQ(earlier.world.sink->data_of("devices-changed").size(), changed) << "nothing announced";

    // Within the share the new run's device takes the place of the earlier one.
    EXPECT_EQ(later.run(registration("d4", 2)),
              "false\tDevice 'd4': extension 'acme.ext' already has 1023 outputs, 2 more would exceed the limit of "
              "1024 per extension");
    // 1023 + 1 is exactly 1024. For d5 below, the sum is 1024 - 255 + 255, which fits for the same
    // reason.
    EXPECT_EQ(later.run(registration("d4", 1)), "true\td4");
    EXPECT_EQ(later.run(registration("d5", 255)), "true\td5");
    EXPECT_EQ(registered(manager, "d5")->outputs.size(), 255u);
}

TEST(ExtensionDevices, ChangesOutputs) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // Both outputs have the id 'a' on purpose, to show which of them a change by id reaches. The
    // first has bounds as well as a count, so its count can later be taken away and the midpoint
    // seen.
    ASSERT_EQ(host.run(R"(return ext.register_device({controller_port = 'p', outputs = {
        {id = 'a', min_total_leds = 10, max_total_leds = 30, leds_count = 4,
         matrix = {width = 2, height = 2, map = {0, 1, 2, 3}}},
        {id = 'a', leds_count = 7}}}))"),
              "p");
    auto& manager = *host.world.manager;
    // Reads the controller afresh on each call, since registered() returns a copy that would not
    // show later changes.
    const auto counts = [&] {
        const auto outputs = registered(manager, "p")->outputs;
        return std::pair(outputs.at(0).leds_count, outputs.at(1).leds_count);
    };
    const auto changed = [&] { return host.world.sink->data_of("devices-changed").size(); };
    const auto before = changed();

    EXPECT_EQ(host.run("ext.set_output_leds_count('p', 'a', 9)"), "");
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>(9, 7)));  // only the first of two ids
    // Zero does not switch the output off. It clears the output's own count, so the reported count
    // falls back to (10 + 30) / 2 = 20, and a negative number does the same.
    EXPECT_EQ(host.run("ext.set_output_leds_count('p', 'a', 0)"), "");
    EXPECT_EQ(counts().first, 20u);  // the midpoint again
    EXPECT_EQ(host.run("ext.set_output_leds_count('p', 'a', -5)"), "");
    EXPECT_EQ(counts().first, 20u);
    // The device's tree follows the count the device reports.
    EXPECT_EQ(host.run("return ext.get_device_info('p').outputs[1].leds_count"), "20");

    EXPECT_EQ(host.run("ext.update_output('p', 'a', {leds_count = 2, matrix = {width = 2, height = 1, map = {1, 0}}})"), "");
    EXPECT_EQ(registered(manager, "p")->outputs.at(0).matrix, (MatrixMap{2, 1, {1, 0}}));
    // An empty table treats its two missing keys differently: the matrix stays, but the output's
    // own count of 2 is cleared and the midpoint of 20 returns.
    EXPECT_EQ(host.run("ext.update_output('p', 'a', {})"), "");
    EXPECT_EQ(registered(manager, "p")->outputs.at(0).matrix, (MatrixMap{2, 1, {1, 0}}));  // kept
    EXPECT_EQ(counts().first, 20u);
    // Five calls succeeded: three to set the count and two updates. Each was announced, even the
    // one with -5, which left the count at 20.
    EXPECT_EQ(changed(), before + 5);

    const std::pair<std::string_view, std::string_view> errors[] = {
        {"ext.update_output('p', 'zz', {leds_count = 1})", "Output 'zz' not found"},
        {"ext.set_output_leds_count('nope', 'a', 1)", "Device not found"},
        {"ext.set_output_leds_count('p', 'a', 65537)", "LED count 65537 exceeds the limit of 65536"},
        {"ext.update_output('p', 'a', {leds_count = 70000})", "LED count 70000 exceeds the limit of 65536"},
    };
    for (auto [code, error] : errors)
        EXPECT_EQ(host.run("return pcall(function() " + std::string(code) + " end)"), "false\t" + std::string(error)) << code;
    // None of the failed calls may change a count or be announced, so both checks compare with the
    // state before them.
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>(20, 7)));
    EXPECT_EQ(changed(), before + 5);

    // The device's limit counts every output: 65,529 beside the other 7 is the most.
    const std::pair<std::string_view, std::string_view> over[] = {
        {"ext.set_output_leds_count('p', 'a', 65530)",
         "Device 'p': LED count 65537 over its outputs exceeds the limit of 65536 per device"},
        {"ext.update_output('p', 'a', {leds_count = 65536})",
         "Device 'p': LED count 65543 over its outputs exceeds the limit of 65536 per device"},
    };
    // Both values are within the limit for one output, so they get as far as the check of the
    // whole device: 65530 + 7 is 65537 and 65536 + 7 is 65543.
    for (auto [code, error] : over)
        EXPECT_EQ(host.run("return pcall(function() " + std::string(code) + " end)"), "false\t" + std::string(error)) << code;
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>(20, 7)));
    EXPECT_EQ(changed(), before + 5);
    EXPECT_EQ(host.run("ext.set_output_leds_count('p', 'a', 65529)"), "");
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>(65529, 7)));
    // A new matrix counts its cells; refused, the output keeps its count and its matrix.
    EXPECT_EQ(host.run("return pcall(ext.update_output, 'p', 'a', "
                       "{leds_count = 4, matrix = {width = 300, height = 300, map = {}}})"),
              "false\tDevice 'p': LED count 90007 over its outputs (a matrix counting its cells) exceeds the limit of "
              "65536 per device");
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>(65529, 7)));
    EXPECT_EQ(registered(manager, "p")->outputs.at(0).matrix, (MatrixMap{2, 1, {1, 0}}));
}

TEST(ExtensionDevices, SetsNicknames) {
    // The capture is set up before the host so that messages logged during registration are caught
    // too.
    velkora::test::LogCapture logs;
    HostTable host;
    ASSERT_TRUE(host.build());
    // A nickname given at registration is trimmed before it is stored.
    ASSERT_EQ(host.run("return ext.register_device({controller_port = 'p', nickname = '  Desk  '})"), "p");
    const auto nickname = [&] { return host.run("return ext.get_device_info('p').nickname"); };
    EXPECT_EQ(nickname(), "Desk");
    // A refused nickname leaves the device registered without it.
    ASSERT_EQ(host.run("return ext.register_device({controller_port = 'q', serial_id = 'q', nickname = string.rep('n', 65)})"), "q");
    EXPECT_EQ(host.run("return ext.get_device_info('q').nickname"), "nil");
    // Only the refusal for q is logged; p's valid nickname adds no message. The log is the one
    // sign of the problem here, because the registration itself returns the port as usual.
    EXPECT_EQ(logs.with_message("failed to apply registered device nickname").size(), 1u);

    EXPECT_EQ(host.run("ext.set_device_nickname('p', 'Shelf')"), "");
    EXPECT_EQ(nickname(), "Shelf");
    // Unlike at registration, a nickname that is too long makes this call fail, and the failure is
    // logged as well. The limit is 64 characters, and the old nickname stays.
    EXPECT_EQ(host.run("return pcall(ext.set_device_nickname, 'p', string.rep('x', 65))"),
              "false\tNickname must be at most 64 characters");
    EXPECT_EQ(logs.with_message("set_device_nickname failed").size(), 1u);
    EXPECT_EQ(nickname(), "Shelf");
    for (const char* clear : {"ext.set_device_nickname('p', '   ')", "ext.set_device_nickname('p')",
                              "ext.set_device_nickname('p', nil)"}) {
        // The nickname is set again in each round, so that every way of clearing it starts from a
        // device that has one.
        ASSERT_EQ(host.run("ext.set_device_nickname('p', 'Shelf')"), "");
        EXPECT_EQ(host.run(clear), "");
        EXPECT_EQ(nickname(), "nil") << clear;
    }
    EXPECT_EQ(host.run("return pcall(ext.set_device_nickname, 'nope', 'x')"), "false\tDevice not found");
}

TEST(ExtensionDevices, RemovesOnlyItsOwnExtensionDevices) {
    HostTable host;
    HostTable other({}, "other.ext");
    ASSERT_TRUE(host.build());
    ASSERT_TRUE(other.build_in(host.world));
    auto& manager = *host.world.manager;
    ASSERT_EQ(host.run("return ext.register_device({controller_port = 'mine', model = 'Lamp'})"), "mine");
    // A controller attached as native stands for a device that no extension registered. It must be
    // refused with a different message from the one for an unknown port.
    auto probed = std::make_unique<manager::testing::FakeController>();
    probed->port_ = "COM7";
    ASSERT_TRUE(manager::attach_controller(manager.table, std::move(probed), manager::ControllerOrigin::native));

    // To the other extension, a device of the first one looks the same as a port that does not
    // exist. Only the native controller is named as being of the wrong kind.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"return pcall(ext.remove_extension_device, 'mine')", "false\tExtension device 'mine' not found"},
        {"return pcall(ext.remove_extension_device, 'COM7')", "false\tController 'COM7' is not an extension device"},
        {"return pcall(ext.remove_extension_device, 'gone')", "false\tExtension device 'gone' not found"},
    };
    for (auto [code, answer] : refused) EXPECT_EQ(other.run(code), answer) << code;
    EXPECT_TRUE(registered(manager, "mine"));
    const auto changed = host.world.sink->data_of("devices-changed").size();

    EXPECT_EQ(host.run("ext.remove_extension_device('mine')"), "");
    EXPECT_FALSE(registered(manager, "mine"));
    EXPECT_EQ(host.world.sink->data_of("devices-changed").size(), changed + 1);
    ASSERT_EQ(host.world.telemetry->disconnected().size(), 1u);
    // The second part of the pair is built from the device's description, with "unknown" for what
    // is empty. This device was registered with a model but with no manufacturer and no serial id.
    EXPECT_EQ(host.world.telemetry->disconnected()[0], (std::pair<std::string, std::string>("mine", "unknown-Lamp-unknown")));
}

// ---- the device as a controller ------------------------------------------------------------------

ExtensionDeviceInfo lamp_info() {
    // Output a has a count of its own, while b has only bounds. The controller test needs both,
    // because a frame follows an output's own count and not the count it reports.
    ExtensionDeviceInfo info;
    info.port = "ext:lamp";
    info.owner_extension_id = "acme.ext";
    ExtensionOutput a;
    a.id = "a";
    a.leds_count = 2;
    ExtensionOutput b;
    b.id = "b";
    b.min_total_leds = 10;
    b.max_total_leds = 30;
    info.outputs = {a, b};
    return info;
}

TEST(ExtensionDeviceController, HandsFramesOnlyToAWaitingThreadAndNeverFails) {
    auto queues = runtime::make_extension_queues();
    ExtensionDevice device(lamp_info(), queues.frames);
    // b reports (10 + 30) / 2 = 20 LEDs although it has no count of its own.
    EXPECT_EQ(device.outputs().at(1).leds_count, 20u);

    // Nobody waits: dropped, and still a success.
    EXPECT_TRUE(device.update({{"a", {1, 2, 3, 4, 5, 6}}}));
    // The receiver is used from a second thread because wait blocks until work arrives. A failed
    // ASSERT inside the lambda leaves only the lambda, so the thread still ends and can be joined.
    std::thread waiter([&] {
        auto work = queues.receiver.wait();
        auto* frame = std::get_if<runtime::ExtensionFrame>(&work);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->port, "ext:lamp");
        ASSERT_EQ(frame->outputs.size(), 2u);
        // Clearing sends zeros for each LED: a has 2 LEDs of 3 bytes, which makes 6.
        EXPECT_EQ(frame->outputs[0].colors, std::vector<std::uint8_t>(6, 0));
        EXPECT_TRUE(frame->outputs[1].colors.empty());  // its own count is 0
    });
    // A frame sent before the other thread waits would be dropped, as the update above shows, so
    // the test must first see that the queue is accepting. The deadline keeps this loop from
    // spinning forever.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!queues.frames.accepting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(device.clear_all_outputs());
    // The join has to come before the receiver is moved away further down, because the thread uses
    // it by reference.
    waiter.join();

    EXPECT_EQ(device.update_output("zz", 1, std::nullopt).error(), "Output 'zz' not found");
    EXPECT_EQ(device.set_output_led_count("a", 65537).error(), "LED count 65537 exceeds the limit of 65536");
    // The refused count leaves the old one in place.
    EXPECT_EQ(device.outputs().at(0).leds_count, 2u);
    EXPECT_TRUE(device.set_output_led_count("a", 5));
    EXPECT_EQ(device.outputs().at(0).leds_count, 5u);

    // After the thread has gone, frames are dropped and the update still succeeds.
    { runtime::ExtensionReceiver gone = std::move(queues.receiver); }
    // The receiver was moved into a local that is destroyed at the closing brace, so the device
    // now holds a sender with nobody at the other end. The colours cover one LED while a has five,
    // and the update still reports success.
    EXPECT_TRUE(device.update({{"a", {1, 2, 3}}}));
    EXPECT_TRUE(device.clear_all_outputs());
}

}  // namespace
}  // namespace velkora::plugin::extension::test
