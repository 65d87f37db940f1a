// The running core with two devices that an extension registers, one on a faulty effect plugin and
// one on a sound one, watched through the WebSocket as an interface sees them: a broken effect
// costs one warning, not one per frame, and a hung effect lets go of its device when another
// choice is made there. Time is counted in the sound device's frames (60 a second).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../server/ws_test_support.hpp"
#include "support/core_process.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using server::test_support::all_leds_are;
using server::test_support::devices_listed;
using server::test_support::RunningCore;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kEffectFaultsPrivateNetwork = test::enter_private_network();

constexpr const char* kBridge = R"(
return {
  on_start = function()
    ext.register_device({controller_port = 'bridge:1', model = 'Faulty Lamp', outputs = {{id = 'strip', leds_count = 3}}})
    ext.register_device({controller_port = 'bridge:2', model = 'Sound Lamp', outputs = {{id = 'strip', leds_count = 3}}})
  end,
}
)";

constexpr const char* kRed = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 255, 0, 0) end end }
)";

const json kRedLed = {{"r", 255}, {"g", 0}, {"b", 0}};
const json kBlackLed = {{"r", 0}, {"g", 0}, {"b", 0}};

struct Lamps {
    test::TempDir tmp;

    explicit Lamps(std::initializer_list<std::pair<const char*, std::string>> effects, const char* bridge = kBridge) {
        if (!kEffectFaultsPrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
        test::install_lua_plugin(tmp.path() / "config", "acme.bridge", "Bridge", "extension", bridge);
        test::install_lua_plugin(tmp.path() / "config", "fx.red", "Red", "effect", kRed);
        for (const auto& [id, script] : effects) test::install_lua_plugin(tmp.path() / "config", id, id, "effect", script);
    }
};

// Waits until the extension has registered both lamps.
bool both_listed(RunningCore& core) { return devices_listed(core, "bridge:", 2); }

// The records of the core's all.log with this message, oldest first.
std::vector<json> records(RunningCore& core, std::string_view message) {
    return test::log_records(core.core.log_dir, message);
}

// What the plugins printed so far.
std::vector<std::string> printed(RunningCore& core) {
    std::vector<std::string> lines;
    for (const json& record : records(core, "lua print")) lines.push_back(record.value("msg", ""));
    return lines;
}

// Waits until the plugins have printed `line` (the core writes its log from its own threads).
bool wait_for_print(RunningCore& core, const std::string& line) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        for (const std::string& printed_line : printed(core))
            if (printed_line == line) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

json select_effect(RunningCore& core, const std::string& port, const json& effect_id) {
    return core.call("set_scope_effect", {{"port", port}, {"effectId", effect_id}});
}

bool all_leds(const json& data, const json& led) { return all_leds_are(data, 3, led); }

// Reads frames until `done` takes one of the faulty lamp's, counting the sound lamp's frames on
// the way; the error says what did not come within `limit` frames of the sound lamp.
std::expected<int, std::string> sound_frames_until(RunningCore& core, int limit,
                                                   const std::function<bool(const json&)>& done) {
    int sound = 0;
    bool taken = false;
    const auto event = core.client->next_event("device-led-update", [&](const json& data) {
        if (data.value("port", "") == "bridge:2") return ++sound > limit;
        return taken = done(data);
    });
    if (!event) return std::unexpected(event.error());
    if (!taken) return std::unexpected("not within " + std::to_string(limit) + " frames of the sound lamp");
    return sound;
}

// A lamp on an effect whose script does not compile, beside a lamp on a sound effect: the first is
// black and its failure is logged once, while the second keeps its frames coming.
TEST(EffectFaultsProcess, ABrokenEffectIsLoggedOnceWhileTheOtherDeviceGoesOn) {
    Lamps lamps({{"fx.broken", "return { on_tick = function(t, buffer) buffer:set(1, 1, 1 1) end }"}});
    RunningCore core(lamps.tmp.path());
    ASSERT_TRUE(both_listed(core)) << core.core.core_log();
    ASSERT_EQ(select_effect(core, "bridge:2", "fx.red"), nullptr);
    ASSERT_EQ(select_effect(core, "bridge:1", "fx.broken"), nullptr);

    const auto black = sound_frames_until(core, 600, [](const json& data) {
        return data.value("port", "") == "bridge:1" && all_leds(data, kBlackLed);
    });
    ASSERT_TRUE(black) << black.error() << "\n" << core.core.core_log();
    int red = 0;
    const auto counted = core.client->next_event("device-led-update", [&](const json& data) {
        return data.value("port", "") == "bridge:2" && all_leds(data, kRedLed) && ++red == 180;
    });
    ASSERT_TRUE(counted) << counted.error();
    const auto failures = records(core, "failed to create segment runtime");
    ASSERT_EQ(failures.size(), 1u) << core.core.core_log();
    EXPECT_EQ(failures[0]["port"], "bridge:1");
    EXPECT_EQ(failures[0]["segment_id"], "<output>");
    EXPECT_TRUE(failures[0].value("err", "").starts_with("syntax error")) << failures[0].dump();
}

// A lamp on an effect whose on_tick fails in most frames (it draws in every 20th), beside the sound
// lamp: over 300 frames of the sound lamp (5 s) the effect is still called in every frame, so its
// drawn frames keep reaching the client, while core.log gains one warning for a text that stays
// the same, and 8 for a text that changes in every frame, instead of one per frame.
TEST(EffectFaultsProcess, AFailingTickKeepsBeingCalledAndIsLoggedAFewTimes) {
    struct Case {
        std::string_view name;
        std::string error;  // Lua expression of the error text
        std::size_t logged;
    };
    const Case cases[] = {
        {"the same text", "'bad frame'", 1},
        {"a new text in every frame", "'bad frame ' .. frames", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const std::string failing = "local frames = 0\n"
                                    "return { on_tick = function(t, buffer)\n"
                                    "  frames = frames + 1\n"
                                    "  if frames % 20 ~= 0 then error(" + c.error + ", 0) end\n"
                                    "  for i = 1, buffer:len() do buffer:set(i, 255, 0, 0) end\n"
                                    "end }\n";
        Lamps lamps({{"fx.failing", failing}});
        RunningCore core(lamps.tmp.path());
        ASSERT_TRUE(both_listed(core)) << core.core.core_log();
        ASSERT_EQ(select_effect(core, "bridge:2", "fx.red"), nullptr);
        ASSERT_EQ(select_effect(core, "bridge:1", "fx.failing"), nullptr);
        ASSERT_TRUE(sound_frames_until(core, 600, [](const json& data) {
            return data.value("port", "") == "bridge:1" && !all_leds(data, kBlackLed);
        })) << core.core.core_log();

        int sound = 0, drawn = 0;
        (void)core.client->next_event("device-led-update", [&](const json& data) {
            if (data.value("port", "") == "bridge:1" && !all_leds(data, kBlackLed)) ++drawn;
            return data.value("port", "") == "bridge:2" && ++sound == 300;
        });
        ASSERT_EQ(sound, 300);
        EXPECT_GE(drawn, 5) << "a drawn frame in every 20th, about 15 in 300";
        const std::string log = core.core.wait_for_log("lua effect tick failed", c.logged);
        EXPECT_EQ(test::count_of(log, "lua effect tick failed"), c.logged) << log;
    }
}

// How soon another choice shows on a lamp whose effect hangs, in frames of the sound lamp: the
// hung call has a grace of 0.3 s, and creating the new effect takes a moment more; 3 s leave room
// for a loaded machine, whose frames come slower too.
constexpr int kShownWithinSoundFrames = 180;

// A lamp whose effect never returns from a callback: another choice made there is shown within
// kShownWithinSoundFrames, and the hung instance is gone.
TEST(EffectFaultsProcess, AHungEffectLetsGoOfItsDeviceWhenAnotherChoiceIsMade) {
    struct Case {
        std::string_view name;
        std::string script;
        std::string method;
        json params;
        json shown;                 // every LED of the lamp afterwards
        std::string_view stopped;   // the record of the ended call, whose error tells why
        bool shuts_down;            // an instance was made: it is dropped, and its on_shutdown runs
    };
    const std::string on_tick = R"(return {
        on_tick = function() print('hang started') while true do end end,
        on_shutdown = function() print('hang shut down') end,
    })";
    const std::string on_init = R"(return {
        on_init = function() print('hang started') while true do end end,
    })";
    const Case cases[] = {
        {"on_tick, another effect", on_tick, "set_scope_effect", {{"effectId", "fx.red"}}, kRedLed,
         "lua effect tick failed", true},
        {"on_tick, switched off", on_tick, "set_scope_power", {{"off", true}}, kBlackLed, "lua effect tick failed",
         true},
        {"on_init, another effect", on_init, "set_scope_effect", {{"effectId", "fx.red"}}, kRedLed,
         "failed to create segment runtime", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Lamps lamps({{"fx.hang", c.script}});
        RunningCore core(lamps.tmp.path());
        ASSERT_TRUE(both_listed(core)) << core.core.core_log();
        ASSERT_EQ(select_effect(core, "bridge:2", "fx.red"), nullptr);
        ASSERT_EQ(select_effect(core, "bridge:1", "fx.hang"), nullptr);
        ASSERT_TRUE(wait_for_print(core, "hang started")) << core.core.core_log();

        // Hung: the lamp sends nothing at all while the sound one goes on.
        const auto silent = sound_frames_until(core, 30, [](const json& data) { return data.value("port", "") == "bridge:1"; });
        ASSERT_FALSE(silent) << "the lamp sent a frame before its effect was replaced";

        json params = c.params;
        params["port"] = "bridge:1";
        ASSERT_EQ(core.call(c.method, params), nullptr) << core.core.core_log();
        const auto shown = sound_frames_until(core, kShownWithinSoundFrames, [&](const json& data) {
            return data.value("port", "") == "bridge:1" && all_leds(data, c.shown);
        });
        EXPECT_TRUE(shown) << shown.error() << "\n" << core.core.core_log();

        if (c.shuts_down) {
            EXPECT_TRUE(wait_for_print(core, "hang shut down"));
        }
        const auto ended = records(core, c.stopped);
        ASSERT_EQ(ended.size(), 1u) << core.core.core_log();
        EXPECT_NE(ended[0].value("err", "").find("plugin call interrupted"), std::string::npos) << ended[0].dump();
        EXPECT_EQ(records(core, "stopped segment effect that did not return").size(), c.shuts_down ? 1u : 0u);
        const auto lines = printed(core);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "hang started"), 1) << "made once, not again";
    }
}

constexpr const char* kPairBridge = R"(
return {
  on_start = function()
    ext.register_device({controller_port = 'pair:1', model = 'Pair Lamp', outputs = {{id = 'a', leds_count = 3}, {id = 'b', leds_count = 3}}})
  end,
}
)";

// An effect whose every tick does a million turns of plain Lua arithmetic, drawing blue.
constexpr const char* kSlowBlue = R"(
return {
  on_init = function() print('slow created') end,
  on_tick = function(t, buffer)
    local n = 0
    for i = 1, 1000000 do n = n + i % 7 end
    for i = 1, buffer:len() do buffer:set(i, 0, 0, 255) end
  end,
}
)";

constexpr const char* kGreen = R"(
return { on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 0, 255, 0) end end }
)";

// Draws yellow; its on_shutdown never returns.
constexpr const char* kStuckTeardown = R"(
return {
  on_tick = function(t, buffer) for i = 1, buffer:len() do buffer:set(i, 255, 255, 0) end end,
  on_shutdown = function() print('stuck shutting down') while true do end end,
}
)";

const json kBlueLed = {{"r", 0}, {"g", 0}, {"b", 255}};
const json kYellowLed = {{"r", 255}, {"g", 255}, {"b", 0}};

// The LEDs of one output of the pair lamp in a "device-led-update" of it ("a": the first three,
// "b": the last three).
bool output_is(const json& data, bool first, const json& led) {
    if (data.value("port", "") != "pair:1") return false;
    const auto colors = data.find("colors");
    if (colors == data.end() || !colors->is_array() || colors->size() != 6) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if ((*colors)[first ? i : 3 + i] != led) return false;
    return true;
}

bool is_pair_frame(const json& data) { return data.value("port", "") == "pair:1"; }

// One lamp with two outputs. Output "a" runs a slow effect (a tick of a million Lua turns) while
// output "b" is switched 40 times and dimmed 10 times: the slow effect is made once, never
// interrupted, and "a" never falls back to black (which a new instance would fade in from).
// Then "b" runs an effect whose on_shutdown never returns, and another is chosen there: the lamp
// shows it and goes on sending frames, the teardown is ended and logged once, and "a" still runs
// its first instance.
TEST(EffectFaultsProcess, ASlowEffectAndAHungTeardownCostOnlyTheirOwnOutput) {
    Lamps lamps({{"fx.slow", kSlowBlue}, {"fx.green", kGreen}, {"fx.stuck", kStuckTeardown}}, kPairBridge);
    RunningCore core(lamps.tmp.path());
    ASSERT_TRUE(devices_listed(core, "pair:", 1)) << core.core.core_log();
    const auto select_at = [&](const char* output, const char* effect_id) {
        return core.call("set_scope_effect", {{"port", "pair:1"}, {"outputId", output}, {"effectId", effect_id}});
    };
    ASSERT_EQ(select_at("b", "fx.red"), nullptr);
    ASSERT_EQ(select_at("a", "fx.slow"), nullptr);
    ASSERT_TRUE(core.client->next_event("device-led-update", [](const json& data) { return output_is(data, true, kBlueLed); }))
        << core.core.core_log();

    {
        SCOPED_TRACE("a slow effect beside an output that changes");
        for (int i = 0; i < 50; ++i) {
            const json answer = i % 5 == 4 ? core.call("set_scope_brightness", {{"port", "pair:1"}, {"outputId", "b"},
                                                                                 {"brightness", i == 49 ? 100 : 40 + i}})
                                           : select_at("b", i % 2 == 0 ? "fx.green" : "fx.red");
            ASSERT_EQ(answer, nullptr) << i << ": " << answer.dump();
        }
        // Every frame of the lamp since the changes began, and 20 after them.
        std::size_t during = 0;
        for (const std::string& text : core.client->events)
            if (text.find("\"pair:1\"") != std::string::npos) ++during;
        std::size_t seen = 0, a_black = 0, a_blue = 0;
        const auto read = core.client->next_event("device-led-update", [&](const json& data) {
            if (!is_pair_frame(data)) return false;
            if (output_is(data, true, kBlackLed)) ++a_black;
            if (output_is(data, true, kBlueLed)) ++a_blue;
            return ++seen >= during + 20;
        }, 60s);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(a_black, 0u) << "output a was made anew and faded in from black";
        EXPECT_GE(a_blue, 20u);
        const auto lines = printed(core);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "slow created"), 1) << core.core.core_log();
        EXPECT_TRUE(records(core, "lua effect tick failed").empty()) << core.core.core_log();
    }
    {
        SCOPED_TRACE("an on_shutdown that never returns");
        ASSERT_EQ(select_at("b", "fx.stuck"), nullptr);
        ASSERT_TRUE(core.client->next_event("device-led-update", [](const json& data) { return output_is(data, false, kYellowLed); }))
            << core.core.core_log();
        ASSERT_EQ(select_at("b", "fx.red"), nullptr);
        ASSERT_TRUE(core.client->next_event("device-led-update", [](const json& data) { return output_is(data, false, kRedLed); }))
            << core.core.core_log();
        int later = 0;
        ASSERT_TRUE(core.client->next_event("device-led-update", [&](const json& data) {
            return output_is(data, false, kRedLed) && output_is(data, true, kBlueLed) && ++later == 10;
        })) << "the lamp stopped sending frames\n" << core.core.core_log();
        EXPECT_TRUE(wait_for_print(core, "stuck shutting down"));
        const auto ended = test::wait_for_log_records(core.core.log_dir, "lua effect on_shutdown did not return", 1);
        ASSERT_EQ(ended.size(), 1u) << core.core.core_log();
        EXPECT_EQ(ended[0].value("plugin", ""), "fx.stuck");
        const auto lines = printed(core);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "slow created"), 1) << "output a was made anew";
    }
}

}  // namespace
}  // namespace velkora::manager::engine
