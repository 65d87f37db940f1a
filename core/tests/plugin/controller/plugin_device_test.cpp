#include "plugin/controller/plugin_device.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "manager/effect.hpp"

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

// Lua that waits for a byte from the test and then, inside a coroutine (whose stop hook asks at
// every thousand instructions whether the call is due to end), does three million instructions
// more: a call that this runs in is ended there exactly when it is due.
constexpr std::string_view kWaitForTheTest =
    "device:read(1, 60000) coroutine.wrap(function() local n = 0 for i = 1, 3000000 do n = n + i end end)()";

// Advances the clock a grace at a time until the call has ended: the stop of a runner counts from
// when the device first sees it, which its Lua state asks every few milliseconds.
template <class Pending>
bool advance_until_ready(Pending& pending, util::ManualClock& clock) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (pending.wait_for(50ms) == std::future_status::ready) return true;
        clock.advance(manager::kHungCallGrace);
    }
    return false;
}

// How the device lets go of a frame that never returns: the stop of the runner whose frame it is
// (the runner's flag), or the manager dropping the device (`release`), which reaches any frame,
// also one made on a thread that is no runner's. The frame is ended only once it has run its
// grace past that moment on the device's clock: until then it goes on (it still writes 'S').
struct HungCallStop {
    const char* name;
    bool on_a_runner;
};

class PluginDeviceHungTick : public PluginDeviceTest, public ::testing::WithParamInterface<HungCallStop> {};

TEST_P(PluginDeviceHungTick, HoldsUpNoOtherCallAndEndsAGraceAfterItsStop) {
    auto created = make(R"(
        device:add_output({ id = 'main', size = 2, capabilities = { editable = true, min_total_leds = 1, max_total_leds = 9 } })
        return { on_tick = function() device:write('H') )" + std::string(kWaitForTheTest) + R"( device:write('S') while true do end end })");
    ASSERT_TRUE(created);
    const auto handle = manager::make_controller_handle(std::move(created));
    const auto running = std::make_shared<std::atomic<bool>>(true);
    auto frame = std::async(std::launch::async, [handle, running, on_a_runner = GetParam().on_a_runner] {
        if (on_a_runner) manager::set_thread_runner_flag(running);
        return handle->update({});
    });
    const auto abandon = [&] { new auto(std::move(frame)); };  // the call runs on for ever, and the device with it
    ASSERT_EQ(pty_.read(1, 10000), "H");

    // The frame hangs in the plugin; the device's other calls answer meanwhile.
    auto others = std::async(std::launch::async, [&handle, port = pty_.device_name()] {
        return handle->with([&port](manager::Controller& c) {
            return c.port() == port && c.outputs().size() == 1 && c.set_output_led_count("main", 4) &&
                   c.controller_id() == "test.controller";
        });
    });
    const bool in_time = others.wait_for(10s) == std::future_status::ready;

    if (GetParam().on_a_runner) running->store(false);
    else (void)handle->with([](manager::Controller& c) { return c.release(); });
    services_.clock.advance(manager::kHungCallGrace - 1ms);
    ASSERT_TRUE(pty_.write("x"));
    const std::string within_grace = pty_.read(1, 10000);
    if (GetParam().on_a_runner) {
        if (!advance_until_ready(frame, services_.clock)) {
            abandon();
            FAIL() << "the hung call was not stopped";
        }
    } else {
        services_.clock.advance(1ms);
        if (frame.wait_for(10s) != std::future_status::ready) {
            abandon();
            FAIL() << "the hung call was not stopped";
        }
    }
    EXPECT_EQ(within_grace, "S") << "ended before its grace";
    EXPECT_TRUE(in_time) << "the other calls waited for the plugin";
    EXPECT_TRUE(others.get().value_or(false));
    const auto stopped = frame.get();
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().find("plugin call interrupted"), std::string::npos) << stopped.error();
}

void PrintTo(const HungCallStop& stop, std::ostream* out) { *out << stop.name; }

INSTANTIATE_TEST_SUITE_P(, PluginDeviceHungTick,
                         ::testing::Values(HungCallStop{"RunnerStopped", true}, HungCallStop{"DeviceReleased", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame from a thread that is no runner (a request's black frame) has bounds of its own: it
// does not wait for ever behind a runner's frame that hangs, and its own `on_tick` is ended once
// it has run its time limit on the device's clock (it still writes 's' just before); the device
// then goes on.
TEST_F(PluginDeviceTest, AFrameFromAnotherThreadThanARunnerIsBounded) {
    auto created = make(R"(
        device:add_output('main', 1)
        local ticks = 0
        return { on_tick = function()
            ticks = ticks + 1
            device:write(tostring(ticks))
            if ticks == 2 then )" + std::string(kWaitForTheTest) + R"( device:write('s') end
            if ticks <= 2 then while true do end end
        end })");
    ASSERT_TRUE(created);
    const auto handle = manager::make_controller_handle(std::move(created));
    const auto running = std::make_shared<std::atomic<bool>>(true);
    const auto abandon = [](auto& pending) { new auto(std::move(pending)); };  // it runs on for ever

    // A runner's frame hangs: another thread's frame gives up after its wait.
    auto runner_frame = std::async(std::launch::async, [handle, running] {
        manager::set_thread_runner_flag(running);
        return handle->update({});
    });
    ASSERT_EQ(pty_.read(1, 10000), "1");
    const auto busy = handle->update({});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Device is busy with a frame that has not ended");
    running->store(false);
    if (!advance_until_ready(runner_frame, services_.clock)) {
        abandon(runner_frame);
        FAIL() << "the runner's stop did not end its frame";
    }

    // Another thread's own frame hangs: it ends once the device's clock has passed the limit.
    auto foreign_frame = std::async(std::launch::async, [handle] { return handle->update({}); });
    ASSERT_EQ(pty_.read(1, 10000), "2");
    services_.clock.advance(kForeignCallLimit - 1ms);
    ASSERT_TRUE(pty_.write("x"));
    EXPECT_EQ(pty_.read(1, 10000), "s") << "ended before its limit";
    services_.clock.advance(1ms);
    if (foreign_frame.wait_for(10s) != std::future_status::ready) {
        abandon(foreign_frame);
        FAIL() << "the frame was not ended at its limit";
    }
    const auto ended = foreign_frame.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().find("plugin call interrupted"), std::string::npos) << ended.error();

    // The device is not stopping: the next frame runs the plugin as usual.
    EXPECT_TRUE(handle->update({}));
    EXPECT_EQ(pty_.read(1, 10000), "3");
}

// A transfer that waits for the hardware holds the transport only: the device's other calls
// (its views, its outputs) go on meanwhile.
TEST_F(PluginDeviceTest, AWaitingReadHoldsUpNoReaderOfTheDevice) {
    auto device = make(R"(
        device:add_output('main', 2)
        return { on_tick = function() device:write('R') device:read(1, 60000) end })");
    ASSERT_TRUE(device);
    auto frame = std::async(std::launch::async, [&] { return device->update({}); });
    ASSERT_EQ(pty_.read(1, 10000), "R");

    auto reading = std::async(std::launch::async, [&] {
        return device->model() + "|" + std::to_string(device->outputs().size()) + "|" + device->port();
    });
    const bool in_time = reading.wait_for(10s) == std::future_status::ready;
    ASSERT_TRUE(pty_.write("x"));  // the read gets its byte and the frame ends
    EXPECT_TRUE(frame.get());
    EXPECT_TRUE(in_time) << "the device's readers waited for the plugin's read";
    EXPECT_EQ(reading.get(), "Test Controller|1|" + pty_.device_name());
}

// Dropping the device runs its `on_shutdown` within a limit of the device's clock: one that never
// returns runs until the limit (it still writes 'S' just before), is then ended and logged once,
// and the device goes.
TEST_F(PluginDeviceTest, DroppingTheDeviceEndsAnOnShutdownThatNeverReturnsAtItsLimit) {
    auto device = make("device:add_output('main', 1) return { on_shutdown = function() device:write('B') " +
                       std::string(kWaitForTheTest) + " device:write('S') while true do end end }");
    ASSERT_TRUE(device);
    auto dropped = std::async(std::launch::async, [d = std::shared_ptr<PluginDevice>(std::move(device))]() mutable { d.reset(); });
    const auto abandon = [&] { new auto(std::move(dropped)); };  // it runs on for ever
    ASSERT_EQ(pty_.read(1, 10000), "B");
    services_.clock.advance(kControllerShutdownLimit - 1ms);
    ASSERT_TRUE(pty_.write("x"));
    EXPECT_EQ(pty_.read(1, 10000), "S") << "ended before its limit";
    services_.clock.advance(1ms);
    if (dropped.wait_for(10s) != std::future_status::ready) {
        abandon();
        FAIL() << "dropping the device waited for its on_shutdown";
    }
    const auto ended = logs_.with_message("controller plugin on_shutdown did not return");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value("plugin", ""), "test.controller");
    EXPECT_EQ(ended[0].value("limit_ms", 0), std::chrono::milliseconds(kControllerShutdownLimit).count());
}

}  // namespace
}  // namespace velkora::plugin::controller
