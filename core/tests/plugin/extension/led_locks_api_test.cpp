#include "plugin/extension/api/led_locks.hpp"

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "plugin/extension/extension_runtime.hpp"

namespace velkora::plugin::extension::test {
namespace {

using nlohmann::json;

// Registers a four-LED lamp, takes LEDs with every kind of index, colours them, and reports each
// new frame of the lamp and the answers of the lock functions as page messages.
constexpr std::string_view kLampScript = R"(
local last
return {
  on_start = function()
    ext.register_device({controller_port = 'ext:lamp', model = 'Lamp', outputs = {{id = 'a', leds_count = 4}}})
    local held, refused = ext.lock_leds('ext:lamp', 'a', {1, 2, 'x', -1, 3.0})
    local held_again, refused_again = ext.lock_leds('ext:lamp', 'a', {1, 2, 'x', -1, 3.0})
    local zero = ext.lock_leds('ext:lamp', 'a', {0})
    ext.set_leds('ext:lamp', 'a', {{1, 300, -2, 10}, 'bad', {3, 1, 2, 3.7}, {-2, 9, 9, 9}, {'x', 9, 9, 9}, {2, 7, 7, 7}})
    ext.page_emit({cb = 'locked', counts = {held, refused, held_again, refused_again, zero}})
  end,
  on_device_frame = function(port, frame)
    local text = ext.json_encode(frame)
    if text ~= last then
      last = text
      ext.page_emit({cb = 'frame', port = port, frame = frame})
    end
  end,
  on_page_message = function(data)
    if data == 'unlock' then
      ext.unlock_leds('ext:lamp', 'a', {1, -1, 'not a number'})
      ext.unlock_leds('ext:lamp', 'a', {2})
      ext.page_emit({cb = 'unlocked', mine = ext.get_led_locks('ext:lamp', 'a'), by_output = ext.get_led_locks(nil, 'a'),
                     none = ext.get_led_locks('elsewhere')})
    end
  end,
}
)";

std::vector<json> sent(const ExtensionWorld& world, std::string_view cb) {
    std::vector<json> out;
    for (const auto& data : world.sink->data_of(page_event("acme.lamps")))
        if (data.value("cb", "") == cb) out.push_back(data);
    return out;
}

// Waits until the extension has sent a message of this kind that satisfies `ok`.
template <class Ok>
std::optional<json> wait_sent(const ExtensionWorld& world, std::string_view cb, Ok ok) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        for (const auto& data : sent(world, cb))
            if (ok(data)) return data;
        (void)world.sink->wait_for(page_event("acme.lamps"), world.sink->data_of(page_event("acme.lamps")).size() + 1,
                                   100ms);
    }
    return std::nullopt;
}

json lock(std::uint64_t index, std::string_view owner, int r, int g, int b) {
    return {{"led_index", index}, {"owner", owner}, {"color", {{"r", r}, {"g", g}, {"b", b}}}};
}

TEST(ExtensionLedLocks, LockAndColourLedsOfARegisteredDeviceThroughItsRunner) {
    ExtensionWorld world(true);
    auto runtime = std::make_shared<ExtensionRuntime>(world.manager, world.sink, world.manager->led_locks);
    world.add_extension("acme.lamps", kLampScript);
    world.load();
    // Another extension holds LED 2 in blue.
    world.manager->led_locks->lock_leds("other.ext", "ext:lamp", "a", {2}, {0, 0, 255});
    start_extension(*runtime, "acme.lamps");

    const auto locked = wait_sent(world, "locked", [](const json&) { return true; });
    ASSERT_TRUE(locked);
    // LEDs 1, 2 and 3 are asked for: 2 is refused, the others held, again on the second call.
    EXPECT_EQ(locked->at("counts"), json::parse("[2, 1, 2, 1, 1]"));

    // "led-locks-changed" names the port and lists all its locks.
    const auto changes = world.sink->wait_for("led-locks-changed", 3);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[1], (json{{"affectedPorts", {"ext:lamp"}},
                                {"locks",
                                 {{{"port", "ext:lamp"},
                                   {"output_id", "a"},
                                   {"locked_led_count", 3},
                                   {"locked_leds",
                                    {lock(1, "acme.lamps", 0, 0, 0), lock(2, "other.ext", 0, 0, 255),
                                     lock(3, "acme.lamps", 0, 0, 0)}}}}}}));

    // The runner's frames reach the script, keyed by output id, three bytes per LED: the entry
    // for -2 addresses no LED (LED 0 stays black), channels are clamped, another's lock is kept.
    const json expected = {{"a", {0, 0, 0, 255, 0, 10, 0, 0, 255, 1, 2, 3}}};
    const auto frame = wait_sent(world, "frame", [&](const json& data) { return data.at("frame") == expected; });
    ASSERT_TRUE(frame) << json(sent(world, "frame")).dump();
    EXPECT_EQ(frame->at("port"), "ext:lamp");

    const auto before_unlock = world.sink->data_of("led-locks-changed").size();
    send_page_message(*runtime, "acme.lamps", "unlock");
    const auto unlocked = wait_sent(world, "unlocked", [](const json&) { return true; });
    ASSERT_TRUE(unlocked);
    const json remaining = {{{"port", "ext:lamp"},
                             {"output_id", "a"},
                             {"locked_led_count", 3},
                             {"locked_leds",
                              {lock(0, "acme.lamps", 0, 0, 0), lock(2, "other.ext", 0, 0, 255),
                               lock(3, "acme.lamps", 1, 2, 3)}}}};
    EXPECT_EQ(unlocked->at("mine"), remaining);
    EXPECT_EQ(unlocked->at("by_output"), remaining);
    EXPECT_EQ(unlocked->at("none"), json::object());  // an empty Lua table
    // Only the unlock that removed something was announced.
    const auto after_unlock = world.sink->data_of("led-locks-changed").size();
    EXPECT_EQ(after_unlock, before_unlock + 1);

    // The stop removes the device once, reports it, and releases only this extension's locks.
    const auto changed = world.sink->data_of("devices-changed").size();
    stop_extension(*runtime, "acme.lamps");
    EXPECT_EQ(world.sink->data_of("devices-changed").size(), changed + 1);
    EXPECT_EQ(world.sink->data_of("devices-changed").back(), json::array());
    EXPECT_EQ(world.telemetry->disconnected(),
              (std::vector<std::pair<std::string, std::string>>{{"ext:lamp", "unknown-Lamp-unknown"}}));
    const auto left = world.manager->led_locks->get_led_locks(std::nullopt, std::nullopt);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].locked_leds.size(), 1u);
    EXPECT_EQ(left[0].locked_leds[0].owner, "other.ext");
    EXPECT_EQ(world.sink->data_of("led-locks-changed").size(), after_unlock + 1);
}

}  // namespace
}  // namespace velkora::plugin::extension::test
