#include "plugin/controller/plugin_device.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace velkora::plugin::controller {
namespace {

using test::ControllerPlugin;
using test::messages;
using test::open_pty;
using test::serial_port;
using test::Services;
using velkora::test::LogCapture;

std::vector<std::uint8_t> rgb(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// N LEDs of one colour.
std::vector<std::uint8_t> leds(std::size_t n, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {r, g, b});
    return out;
}

FrameColors stored(const PluginDevice& device) {
    return *device.state()->with([](ControllerDeviceFields& f) { return f.frame_colors; });
}

class PluginDeviceTest : public ::testing::Test {
protected:
    std::unique_ptr<PluginDevice> make(std::string_view script) {
        plugin_ = std::make_unique<ControllerPlugin>(script);
        return test::create_device(plugin_->entry(), serial_port(pty_.device_name()), services_);
    }

    LogCapture logs_;
    Services services_;
    platform::PseudoTerminal pty_ = open_pty();
    std::unique_ptr<ControllerPlugin> plugin_;
};

TEST_F(PluginDeviceTest, UpdatePadsOrCutsEveryOutputToItsLedCount) {
    auto device = make(R"(
        device:add_output('a', 12)
        device:add_output('b', 2)
        device:add_output('c', 2)
        device:add_output('d', 1)
        return {})");
    ASSERT_TRUE(device);
    manager::Frame frame{{"a", leds(10, 1, 2, 3)},
                         {"b", leds(3, 4, 5, 6)},
                         {"ghost", leds(5, 9, 9, 9)},
                         {"d", rgb({7, 7, 7})},
                         {"d", rgb({8, 8, 8, 9})}};
    ASSERT_TRUE(device->update(std::move(frame)));
    auto colors = stored(*device);
    auto a = leds(10, 1, 2, 3);
    a.resize(36, 0);
    EXPECT_EQ(colors["a"], a);
    EXPECT_EQ(colors["b"], leds(2, 4, 5, 6));
    EXPECT_EQ(colors["c"], leds(2, 0, 0, 0));
    EXPECT_EQ(colors["d"], rgb({8, 8, 8}));  // the later entry; its stray byte is no LED
    EXPECT_FALSE(colors.contains("ghost"));

    // A later frame with fewer outputs leaves no stale entry and reuses nothing wrongly.
    ASSERT_TRUE(device->update({{"a", leds(14, 5, 5, 5)}}));
    colors = stored(*device);
    EXPECT_EQ(colors["a"], leds(12, 5, 5, 5));
    EXPECT_EQ(colors["b"], leds(2, 0, 0, 0));
    EXPECT_EQ(colors.size(), 4u);
}

TEST_F(PluginDeviceTest, OnTickGetsTheTimeSinceThePreviousFrame) {
    auto device = make(R"(
        device:add_output('main', 30)
        return { on_tick = function(t) print(string.format('%.4f', t), #device:get_colors('main')) end })");
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->update({}));
    services_.clock.advance(std::chrono::microseconds(16'700));
    ASSERT_TRUE(device->update({}));
    services_.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(device->update({}));
    EXPECT_EQ(messages(logs_, "controller plugin lua print"),
              (std::vector<std::string>{"0.0000\t90", "0.0167\t90", "2.0000\t90"}));
}

TEST_F(PluginDeviceTest, OnTickThatIsMissingOrNotAFunctionOrFails) {
    for (const char* tick : {"nil", "5", "'tick'"}) {
        auto device = make(std::string("device:add_output('main', 1) return { on_tick = ") + tick + " }");
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->update({{"main", rgb({1, 2, 3})}})) << tick;
        EXPECT_EQ(stored(*device)["main"], rgb({1, 2, 3})) << tick;
    }
    auto device = make(R"(
        device:add_output('main', 1)
        local m = {}
        m.on_tick = function() m.on_tick = function() error('broken pipe', 0) end end
        return m)");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->update({}));  // the first tick replaces itself
    const auto failed = device->update({{"main", rgb({4, 5, 6})}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().substr(0, 26), "runtime error: broken pipe");
    EXPECT_EQ(stored(*device)["main"], rgb({4, 5, 6}));
}

TEST_F(PluginDeviceTest, ClearAllOutputsStoresBlackAndTicksOnce) {
    auto device = make(R"(
        device:add_output('a', 2)
        device:add_output('b', 1)
        return { on_tick = function() print('tick') end })");
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->update({{"a", leds(2, 9, 9, 9)}, {"b", rgb({9, 9, 9})}}));
    ASSERT_TRUE(device->clear_all_outputs());
    EXPECT_EQ(stored(*device), (FrameColors{{"a", leds(2, 0, 0, 0)}, {"b", leds(1, 0, 0, 0)}}));
    EXPECT_EQ(messages(logs_, "controller plugin lua print").size(), 2u);
    EXPECT_EQ(device->update_output("a", 5, std::nullopt).error(), "Controller does not support output updates");
    EXPECT_EQ(device->release(), std::nullopt);
    EXPECT_EQ(device->outputs()[0].leds_count, 2u);
}

TEST_F(PluginDeviceTest, SetOutputLedCountChecksTheCapabilities) {
    auto device = make(R"(
        device:add_output('fixed', 30)
        device:add_output({ id = 'range', size = 20, capabilities = { editable = true, min_total_leds = 10, max_total_leds = 50 } })
        device:add_output({ id = 'set', size = 30, capabilities = { editable = true, min_total_leds = 0, max_total_leds = 100,
                                                                     allowed_total_leds = { 30, 60 } } })
        return {})");
    ASSERT_TRUE(device);
    const struct {
        const char* output;
        std::uint64_t count;
        const char* error;  // empty: accepted
    } cases[] = {
        {"fixed", 30, "Output 'fixed' does not allow editing LED count"},
        {"nope", 30, "Output 'nope' not found"},
        {"range", 10, ""},
        {"range", 50, ""},
        {"range", 9, "LED count 9 out of range [10, 50]"},
        {"range", 51, "LED count 51 out of range [10, 50]"},
        {"set", 45, "LED count 45 is not in allowed set: [30, 60]"},
        {"set", 101, "LED count 101 out of range [0, 100]"},
        {"set", 60, ""},
    };
    for (const auto& c : cases) {
        const auto result = device->set_output_led_count(c.output, c.count);
        if (*c.error == '\0') EXPECT_TRUE(result) << c.output << " " << c.count;
        else EXPECT_EQ(result.error(), c.error) << c.output << " " << c.count;
    }
    const auto outputs = device->outputs();
    EXPECT_EQ(outputs[1].leds_count, 50u);
    EXPECT_EQ(outputs[2].leds_count, 60u);
    // The colours follow the new count on the next frame.
    ASSERT_TRUE(device->update({{"set", leds(30, 1, 1, 1)}}));
    EXPECT_EQ(stored(*device)["set"].size(), 180u);
}

TEST_F(PluginDeviceTest, APoisonedDeviceLockGivesTheFallbacks) {
    auto device = make("device:add_output('main', 1) return { on_tick = function() print(pcall(device.get_colors, device, 'main')) end }");
    ASSERT_TRUE(device);
    const auto poisoning = device->state()->with([](ControllerDeviceFields&) -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(poisoning.error(), "Device mutex poisoned");
    EXPECT_TRUE(device->state()->poisoned());

    EXPECT_EQ(device->port(), "unknown");
    EXPECT_EQ(device->device_path(), "unknown");
    EXPECT_EQ(device->manufacturer(), "unknown");
    EXPECT_EQ(device->model(), "unknown");
    EXPECT_EQ(device->description(), "unknown");
    EXPECT_EQ(device->serial_id(), "unknown");
    EXPECT_EQ(device->device_id(), "unknown-unknown-unknown");
    EXPECT_EQ(device->identity(), (manager::DeviceIdentity{"unknown", "unknown", "unknown"}));
    EXPECT_EQ(device->controller_id(), "core.unknown_controller");
    EXPECT_EQ(device->controller_name(), "Unknown Controller");
    EXPECT_EQ(device->device_type(), api::DeviceType::Light);
    EXPECT_EQ(device->image_url(), std::nullopt);
    EXPECT_TRUE(device->outputs().empty());
    EXPECT_EQ(device->owner_plugin_id(), std::nullopt);
    EXPECT_EQ(device->update({}).error(), "Device mutex poisoned");
    EXPECT_EQ(device->set_output_led_count("main", 1).error(), "Device mutex poisoned");
    EXPECT_EQ(device->clear_all_outputs().error(), "Device mutex poisoned");
    EXPECT_TRUE(messages(logs_, "controller plugin lua print").empty());  // on_tick never ran
    EXPECT_EQ(logs_.with_message("controller device call failed; device lock poisoned").size(), 1u);
}

TEST_F(PluginDeviceTest, DroppingTheDeviceCallsOnShutdownWhateverItDoes) {
    for (const char* shutdown : {"function() print('bye') end", "function() error('stuck') end", "3"}) {
        auto device = make(std::string("device:add_output('main', 1) return { on_shutdown = ") + shutdown + " }");
        ASSERT_TRUE(device);
        device.reset();
    }
    EXPECT_EQ(messages(logs_, "controller plugin lua print"), std::vector<std::string>{"bye"});
}

}  // namespace
}  // namespace velkora::plugin::controller
