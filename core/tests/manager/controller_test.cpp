/*
 * Checks the defaults of the controller interface and the handle that guards a controller, using a
 * fake that records its calls in a shared log. Tests that count calls copy the log pointer before
 * the fake moves into make_controller_handle, so they can still read it once the handle owns the
 * fake. Work goes in as lambdas through with() or as frames through update(), and comes back as a
 * value or an error string. An exception on either path poisons the handle, and later calls get
 * that error without reaching the controller.
 */
#include "manager/controller.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_controller.hpp"

namespace velkora::manager {
namespace {
using testing::FakeController;

// Keeps every default of the interface.
class MinimalController : public FakeController {
public:
    // The qualified call skips virtual dispatch and runs the interface's own body, whatever
    // FakeController does with release().
    std::optional<std::string> release() override { return Controller::release(); }
};

TEST(ControllerDefaults, ClearAllOutputsSendsBlackInOutputOrder) {
    MinimalController c;
    // An output without LEDs still gets its entry in the frame, with an empty colour list. Three
    // LEDs at three bytes each give the 9 zeros expected below.
    c.outputs_ = {testing::linear_output("empty", 0), testing::linear_output("three", 3)};
    ASSERT_TRUE(c.clear_all_outputs());
    ASSERT_EQ(c.log->frames.size(), 1u);
    const auto& frame = c.log->frames.front();
    ASSERT_EQ(frame.size(), 2u);
    EXPECT_EQ(frame[0].id, "empty");
    EXPECT_TRUE(frame[0].colors.empty());
    EXPECT_EQ(frame[1].id, "three");
    EXPECT_EQ(frame[1].colors, std::vector<std::uint8_t>(9, 0));
}

TEST(ControllerDefaults, IdentityUpdateOutputAndRelease) {
    MinimalController c;
    c.manufacturer_ = " Foo Corp ";
    c.model_ = "RGB-Strip Pro";
    c.serial_ = "";
    // The parts are joined with '-', so a '-' or a space inside a part turns into '_'. Outer
    // blanks are trimmed and the empty serial reads "unknown", while identity() keeps the raw
    // strings.
    EXPECT_EQ(c.device_id(), "Foo_Corp-RGB_Strip_Pro-unknown");
    EXPECT_EQ(c.identity(), (DeviceIdentity{" Foo Corp ", "RGB-Strip Pro", ""}));
    auto updated = c.update_output("x", 4, api::MatrixMap{2, 2, {0, 1, 2, 3}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "Controller does not support output updates");
    EXPECT_EQ(c.release(), std::nullopt);
}

TEST(ControllerHandle, AThrowingCallPoisonsTheHandleForGood) {
    auto fake = std::make_unique<FakeController>();
    fake->throw_on_outputs = true;
    auto log = fake->log;
    auto handle = make_controller_handle(std::move(fake));

    auto first = handle->with([](Controller& c) { return c.outputs(); });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Controller lock poisoned");
    EXPECT_TRUE(handle->poisoned());

    // later callers get the same answer and the controller is not reached again
    auto second = handle->with([](Controller& c) { return c.port(); });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Controller lock poisoned");
    EXPECT_EQ(log->outputs_calls, 1);
}

TEST(ControllerHandle, PassesResultsAndErrorsThrough) {
    auto fake = std::make_unique<FakeController>();
    fake->refuse_led_count_ = "LED count 7 out of range [1, 5]";
    auto handle = make_controller_handle(std::move(fake));
    EXPECT_EQ(handle->with([](Controller& c) { return c.port(); }).value(), "COM1");
    auto refused = handle->with([](Controller& c) { return c.set_output_led_count("o", 7); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "LED count 7 out of range [1, 5]");
    // A refusal is an ordinary error value; only an exception may poison the handle.
    EXPECT_FALSE(handle->poisoned());
}

// A controller whose frames run a plugin takes them outside the handle's lock: a frame that does
// not end holds up none of the other calls.
TEST(ControllerHandle, AFrameThatRunsApartHoldsUpNoOtherCall) {
    using namespace std::chrono_literals;
    auto fake = std::make_unique<FakeController>();
    fake->updates_apart = true;
    fake->outputs_ = {testing::linear_output("o", 3)};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A promise can be set once, so this hook serves a single frame; a second would throw from
    // set_value().
    fake->on_update = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    auto handle = make_controller_handle(std::move(fake));

    std::thread frame([&] { EXPECT_TRUE(handle->update({{"o", std::vector<std::uint8_t>(9, 1)}})); });
    // Without this wait the other calls could finish before the frame has begun, and the test
    // would prove nothing.
    entered.get_future().wait();
    auto others = std::async(std::launch::async, [&] {
        auto port = handle->with([](Controller& c) { return c.port(); });
        auto set = handle->with([](Controller& c) { return c.set_output_led_count("o", 5); });
        auto outputs = handle->with([](Controller& c) { return c.outputs(); });
        return port && set && outputs && outputs->at(0).leds_count == 5;
    });
    const bool in_time = others.wait_for(10s) == std::future_status::ready;
    // Release and join come before the assertion because ASSERT_TRUE returns on failure:
    // destroying a joinable thread ends the process, and the future from std::async would block in
    // its destructor.
    release.set_value();
    frame.join();
    ASSERT_TRUE(in_time) << "the other calls waited for the frame";
    EXPECT_TRUE(others.get());
}

TEST(ControllerHandle, AThrowingFrameThatRunsApartPoisonsTheHandle) {
    auto fake = std::make_unique<FakeController>();
    fake->updates_apart = true;
    fake->on_update = [] { throw std::runtime_error("device vanished"); };
    auto log = fake->log;
    auto handle = make_controller_handle(std::move(fake));

    EXPECT_EQ(handle->update({}).error(), "Controller lock poisoned");
    EXPECT_TRUE(handle->poisoned());
    EXPECT_EQ(handle->update({}).error(), "Controller lock poisoned");
    EXPECT_EQ(handle->with([](Controller& c) { return c.port(); }).error(), "Controller lock poisoned");
    // The one frame is the one that threw, so neither the second update() nor the port call got
    // through.
    EXPECT_EQ(log->frames.size(), 1u) << "the controller is not reached again";
}

}  // namespace
}  // namespace velkora::manager
