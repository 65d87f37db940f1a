#include "plugin/effect/lua_effect.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "effect_fixture.hpp"
#include "plugin/core/enabled_states.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;
using test::EffectPlugin;
using test::tick_frame;
using velkora::test::LogCapture;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::size_t leds, std::uint8_t fill) { return std::vector<std::uint8_t>(3 * leds, fill); }

TEST(CreateLuaEffect, FailsWithTheTextOfWhatWentWrong) {
    LogCapture logs;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"return", "error converting Lua nil to table"},
        {"return 3", "error converting Lua number to table"},
        {"return {", "syntax error: "},
        {"error('at load', 0)", "runtime error: at load"},
        {"return { on_init = 5 }", "error converting Lua number to function"},
        {"return { on_init = function() error('init failed', 0) end, on_shutdown = function() print('down') end }",
         "runtime error: init failed"},
    };
    for (auto [script, error] : cases) {
        const auto effect = EffectPlugin(script).try_create();
        ASSERT_FALSE(effect) << script;
        EXPECT_TRUE(effect.error().starts_with(error)) << script << ": " << effect.error();
    }
    EXPECT_TRUE(logs.printed().empty());  // no on_shutdown without an instance
}

TEST(CreateLuaEffect, GivesTheHostTableAndRunsOnInit) {
    LogCapture logs;
    EffectPlugin plugin(R"(
        print('loading', host.hsv_to_rgb(-30, 1, 1))
        return {
            on_init = function()
                print(host.hsv_to_rgb(720, 1, 1))
                print(host.hsv_to_rgb('90', 2, -1))
                print(pcall(host.hsv_to_rgb, 1, 2))
                host.log('from host.log')
                host.log(2.5)
                print(pcall(host.log, {}))
                print(screen, audio, media)
            end,
            on_shutdown = function() print('shutdown') end,
        })");
    auto effect = plugin.create();
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->id(), "test.effect");
    EXPECT_EQ(effect->name(), "Test effect");
    EXPECT_TRUE(effect->is_ready());
    effect.reset();

    const auto lines = logs.printed();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "loading\t255\t0\t128");
    EXPECT_EQ(lines[1], "255\t0\t0");
    EXPECT_EQ(lines[2], "0\t0\t0");
    EXPECT_TRUE(lines[3].starts_with("false\t")) << lines[3];
    EXPECT_NE(lines[3].find("'v'"), std::string::npos) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("false\t")) << lines[4];
    EXPECT_EQ(lines[5], "nil\tnil\tnil");
    EXPECT_EQ(lines[6], "shutdown");
    const auto logged = logs.with_message("plugin log");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["plugin"], "test.effect");
    EXPECT_EQ(logged[0]["msg"], "from host.log");
    EXPECT_EQ(logged[1]["msg"], "2.5");
    EXPECT_EQ(logs.with_message("lua print")[0]["plugin"], "test.effect");
}

TEST(LuaEffectTick, BindsTheBufferOnlyDuringTheTick) {
    LogCapture logs;
    EffectPlugin plugin(R"(
        local kept
        return {
            on_tick = function(t, buffer, width, height)
                kept = buffer
                print(buffer:len(), width, height, math.type(width), math.type(t), t)
            end,
            on_params = function() print('outside', kept:len()) kept:set(1, 9, 9, 9) end,
        })");
    auto effect = plugin.create();
    const auto frame = tick_frame(*effect, 10, 7, 1500ms);
    EXPECT_EQ(frame, bytes(10, 7));  // what the script does not write keeps its value
    effect->set_params(json::object());
    EXPECT_EQ(frame, bytes(10, 7));
    effect->resize(5, 2);
    tick_frame(*effect, 10);
    effect->resize(0, 0);
    tick_frame(*effect, 10);
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"10\t10\t1\tinteger\tfloat\t1.5", "outside\t0",
                                                        "10\t5\t2\tinteger\tfloat\t0", "10\t10\t1\tinteger\tfloat\t0"}));
    EXPECT_TRUE(logs.warnings().empty());
}

TEST(LuaEffectTick, WritesThroughSetAndSetHsv) {
    struct Case {
        std::string_view body;  // of on_tick(t, b) on 10 LEDs that hold 7
        std::vector<std::pair<std::size_t, std::array<std::uint8_t, 3>>> leds;  // changed LEDs (from 0)
        bool black = false;
    };
    const Case cases[] = {
        {"b:set(0, 255, 0, 0) b:set(11, 255, 0, 0) b:set(-3, 1, 1, 1)", {}},
        {"b:set(10, 1, 2, 3)", {{9, {1, 2, 3}}}},
        {"b:set(1, 300, -5, 128.7)", {{0, {255, 0, 128}}}},
        {"b:set(1.9, 1, 2, 3) b:set(0.5, 4, 5, 6)", {{0, {1, 2, 3}}}},
        {"b:set('2', '4', 5, 6)", {{1, {4, 5, 6}}}},
        {"b:set_hsv(1, 0, 1, 1) b:set_hsv(2, 120, 1, 0.5) b:set_hsv(11, 0, 1, 1)", {{0, {255, 0, 0}}, {1, {0, 128, 0}}}},
        {"b:set(1, 2, 3)", {}, true},
        {"b:set(1, 2, 3, {})", {}, true},
        {"b:set_hsv(1, 'red', 1, 1)", {}, true},
        {"b:set(1, 2^63, 0, 0)", {}, true},
        {"b.set({}, 1, 2, 3, 4)", {}, true},
        {"b.len(setmetatable({}, getmetatable(b)))", {}, true},
    };
    for (const auto& c : cases) {
        EffectPlugin plugin("return { on_tick = function(t, b) " + std::string(c.body) + " end }");
        auto effect = plugin.create();
        auto expected = bytes(10, c.black ? 0 : 7);
        for (const auto& [led, rgb] : c.leds) std::copy(rgb.begin(), rgb.end(), expected.begin() + 3 * led);
        EXPECT_EQ(tick_frame(*effect, 10), expected) << c.body;
    }
}

TEST(LuaEffectTick, AFailingTickIsBlackAndIsCalledAgainNextFrame) {
    LogCapture logs;
    auto silent = EffectPlugin("return {}").create();
    EXPECT_EQ(tick_frame(*silent, 4), bytes(4, 0));
    auto not_a_function = EffectPlugin("return { on_tick = 'no' }").create();
    EXPECT_EQ(tick_frame(*not_a_function, 4), bytes(4, 0));
    EXPECT_TRUE(logs.warnings().empty());

    auto failing = EffectPlugin(R"(
        local calls = 0
        return { on_tick = function(t, b)
            calls = calls + 1
            b:set(1, 1, 1, 1)
            if calls % 2 == 1 then error('bad frame', 0) end
        end })")
                       .create();
    for (int frame = 0; frame < 4; ++frame)
        EXPECT_EQ(tick_frame(*failing, 2), frame % 2 == 0 ? bytes(2, 0) : (std::vector<std::uint8_t>{1, 1, 1, 7, 7, 7}));
    const auto warnings = logs.with_message("lua effect tick failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["plugin"], "test.effect");
    EXPECT_TRUE(warnings[0].value("err", "").starts_with("runtime error: bad frame")) << warnings[0].dump();
    EXPECT_FALSE(warnings[0].contains("unlogged_failure_count"));
}

// The warnings of an instance whose on_tick fails are bounded: its first failure and each new
// error text (the first 8 of them) at once, any other failure about once a minute of its running
// time, with the count of the failures not logged since the record before. on_tick runs in every
// frame all the same. The script fails with the text it was last given ("" draws instead).
TEST(LuaEffectTick, BoundsTheWarningsOfAFailingTick) {
    struct Run {
        std::string text;
        int frames;
        std::chrono::nanoseconds every;  // from the frame before (the first frame is at 0)
    };
    struct Case {
        std::string_view name;
        std::vector<Run> runs;
        std::vector<std::pair<std::string, std::uint64_t>> logged;  // error text, count not logged before it
    };
    const auto texts = [](int first, int last) {
        std::vector<Run> runs;
        for (int n = first; n <= last; ++n) runs.push_back({"e" + std::to_string(n), 1, 20ms});
        return runs;
    };
    std::vector<Run> many = texts(1, 10);
    many.push_back({"e1", 1, 20ms});
    many.push_back({"e11", 1, 60s});
    many.push_back({"e12", 1, 20ms});
    const Case cases[] = {
        {"one text in every frame for two minutes", {{"same", 6001, 20ms}}, {{"same", 0}, {"same", 2999}, {"same", 2999}}},
        {"a new text at once, an old one waits",
         {{"a", 100, 20ms}, {"b", 1, 20ms}, {"a", 1, 20ms}, {"b", 1, 61s}},
         {{"a", 0}, {"b", 99}, {"b", 1}}},
        {"eight texts at once, the rest once a minute", many,
         {{"e1", 0}, {"e2", 0}, {"e3", 0}, {"e4", 0}, {"e5", 0}, {"e6", 0}, {"e7", 0}, {"e8", 0}, {"e11", 3}}},
        {"a minute of good frames between two failures", {{"x", 1, 0ns}, {"", 3000, 20ms}, {"x", 2, 20ms}},
         {{"x", 0}, {"x", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        LogCapture logs;
        auto effect = EffectPlugin(R"(
            local text, calls = '', 0
            return {
                on_params = function(p) if p.report then print(calls) else text = p.text end end,
                on_tick = function(t, b)
                    calls = calls + 1
                    b:set(1, 1, 2, 3)
                    if text ~= '' then error(text, 0) end
                end,
            })")
                          .create();
        std::chrono::nanoseconds at{0};
        int frames = 0;
        for (const Run& run : c.runs) {
            effect->set_params(json{{"text", run.text}});
            for (int frame = 0; frame < run.frames; ++frame, ++frames) {
                if (frames > 0) at += run.every;
                const auto drawn = tick_frame(*effect, 1, 7, at);
                if (run.text.empty() ? drawn != std::vector<std::uint8_t>{1, 2, 3} : drawn != bytes(1, 0))
                    ADD_FAILURE() << "frame " << frames << " of " << run.text;
            }
        }
        effect->set_params(json{{"report", true}});
        EXPECT_EQ(logs.printed(), std::vector<std::string>{std::to_string(frames)});

        std::vector<std::pair<std::string, std::uint64_t>> logged;
        for (const json& record : logs.with_message("lua effect tick failed")) {
            const std::string err = record.value("err", "");
            const auto text = err.substr(0, err.find('\n'));
            logged.emplace_back(text.starts_with("runtime error: ") ? text.substr(15) : err,
                                record.value("unlogged_failure_count", std::uint64_t{0}));
            if (record.contains("unlogged_failure_count")) {
                EXPECT_GT(record["unlogged_failure_count"], 0u);
            }
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(LuaEffectTick, TimeIsSinglePrecision) {
    LogCapture logs;
    auto effect = EffectPlugin("return { on_tick = function(t) print(t) end }").create();
    for (auto elapsed : {262144s + 0ms, 262144s + 15ms, 262144s + 17ms, 262144s + 33ms})
        tick_frame(*effect, 1, 0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"262144", "262144", "262144.03125", "262144.03125"}));
}

TEST(LuaEffectParams, ConvertsParamsAndKeepsReservedKeysAway) {
    LogCapture logs;
    auto effect = EffectPlugin(R"(
        local function show(v)
            if type(v) ~= 'table' then return tostring(v) .. ':' .. (math.type(v) or type(v)) end
            local keys = {}
            for k in pairs(v) do keys[#keys + 1] = k end
            table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
            local parts = {}
            for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. show(v[k]) end
            return '{' .. table.concat(parts, ',') .. '}'
        end
        return { on_params = function(p) print(show(p)) end })")
                      .create();
    effect->set_params(json::array({1}));
    effect->set_params("text");
    effect->set_params(nullptr);
    effect->set_params(json::parse(R"({"speed":5,"__screen_index":1,"__screen_region":{"kind":"top"},
        "__audio_device_index":2,"f":5.0,"e":1e2,"big":18446744073709551615,"neg":-3,
        "list":[true,"x",null],"obj":{"k":"v"}})"));
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{
                                 "{big=1.844674407371e+19:float,e=100.0:float,f=5.0:float,list={1=true:boolean,2=x:string,"
                                 "3=userdata: (nil):userdata},neg=-3:integer,obj={k=v:string},speed=5:integer}"}));
}

TEST(LuaEffect, EndsAnEndlessTickWhenItsRunnerStops) {
    LogCapture logs;
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto effect = EffectPlugin(R"(return {
        on_tick = function() while true do end end,
        on_shutdown = function() print('shut down') end,
    })")
                      .create();
    std::vector<std::uint8_t> frame = bytes(3, 7);
    std::thread runner([&] {
        manager::set_thread_runner_flag(running);
        effect->tick(0ns, frame);
        effect.reset();
        manager::set_thread_runner_flag(nullptr);
    });
    running->store(false);
    runner.join();
    EXPECT_EQ(frame, bytes(3, 0));
    const auto warnings = logs.with_message("lua effect tick failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].value("err", "").find("plugin is stopping"), std::string::npos);
    EXPECT_EQ(logs.printed(), std::vector<std::string>{"shut down"});  // a short on_shutdown still runs
}

// A tick made by a runner during a frame ends once the device's settings change under it and the
// script still runs on: the frame is black, the instance is stalled (no script code runs again but
// a short on_shutdown), and its runner goes on. A tick that returns by itself is not cut short by
// a change, even one made before it began.
TEST(LuaEffect, EndsAHungTickOnceItsDeviceSettingsChangeUnderIt) {
    LogCapture logs;
    auto effect = EffectPlugin(R"(
        local ticks = 0
        return {
            on_tick = function(t, b)
                ticks = ticks + 1
                print('tick ' .. ticks)
                if ticks == 2 then while true do end end
                b:set(1, 1, 2, 3)
            end,
            on_params = function() print('params') end,
            on_shutdown = function() print('shut down') end,
        })")
                      .create();
    std::atomic<std::uint64_t> generation{0};
    std::vector<std::uint8_t> first, hung, after;
    bool stalled = false;
    std::thread runner([&] {
        manager::set_thread_plan_watch({&generation, 0});
        first = tick_frame(*effect, 1);
        hung = tick_frame(*effect, 1);
        after = tick_frame(*effect, 1);
        effect->set_params(json::object());
        stalled = effect->stalled();
        effect.reset();
        manager::set_thread_plan_watch({});
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (logs.printed().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    generation.store(1);
    runner.join();
    EXPECT_EQ(first, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(hung, bytes(1, 0));
    EXPECT_EQ(after, bytes(1, 0));
    EXPECT_TRUE(stalled);
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"tick 1", "tick 2", "shut down"}));
    const auto warnings = logs.with_message("lua effect tick failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].value("err", "").find("plugin call interrupted"), std::string::npos) << warnings[0].dump();

    auto brief = EffectPlugin("return { on_tick = function(t, b) for i = 1, 10000 do b:set(1, 1, 2, 3) end end }").create();
    manager::set_thread_plan_watch({&generation, 0});  // planned before the change
    EXPECT_EQ(tick_frame(*brief, 1), (std::vector<std::uint8_t>{1, 2, 3}));
    manager::set_thread_plan_watch({});
    EXPECT_FALSE(brief->stalled());
}

TEST(LuaEffect, AGreedyTickFailsWithNotEnoughMemoryAndTheNextOneRuns) {
    LogCapture logs;
    auto effect = EffectPlugin(R"(
        local frames = 0
        return { on_tick = function(t, b)
            frames = frames + 1
            if frames == 1 then
                local hoard = {}
                while true do hoard[#hoard + 1] = string.rep('x', 1 << 20) .. #hoard end
            end
            b:set(1, 1, 2, 3)
        end })")
                      .create(lua::VmLimits{32u << 20});
    EXPECT_EQ(tick_frame(*effect, 1), bytes(1, 0));
    EXPECT_EQ(tick_frame(*effect, 1), (std::vector<std::uint8_t>{1, 2, 3}));
    const auto warnings = logs.with_message("lua effect tick failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["err"], "memory error: not enough memory");
}

TEST(InstantiatePluginEffect, BuildsEnabledEffectPluginsOnly) {
    plugin::test::TempTree tree;
    plugin::test::write_plugin(tree / "root/a", "fx.rainbow");
    plugin::test::write_file(tree / "root/a/main.lua", "return { on_tick = function(t, b) b:set(1, 255, 0, 0) end }");
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({{tree / "root", 1, false}}));

    auto effect = instantiate_plugin_effect("fx.rainbow");
    ASSERT_TRUE(effect) << effect.error();
    EXPECT_EQ((*effect)->name(), "fx.rainbow name");
    EXPECT_EQ(tick_frame(**effect, 1), (std::vector<std::uint8_t>{255, 0, 0}));
    EXPECT_EQ(instantiate_plugin_effect("fx.none").error(), "Effect 'fx.none' not found");
    core::replace_effect_enabled_states({{"fx.rainbow", false}});
    EXPECT_EQ(instantiate_plugin_effect("fx.rainbow").error(), "Effect plugin 'fx.rainbow' is disabled");
    core::replace_effect_enabled_states({});
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({}));
}

}  // namespace
}  // namespace velkora::plugin::effect
