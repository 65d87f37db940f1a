/*
 * Runs Lua effects from creation through ticks and parameter changes to teardown, and checks the
 * bytes they draw and the lines and records they log. Most tests stay on one thread and pass the
 * running time in by hand. The tests of hanging scripts run the effect on a second thread under a
 * RunnerCallWatch, while the test thread moves a manual clock; a line printed by the script tells
 * the test that the call has got far enough for the clock to move. The last test goes through the
 * plugin registries instead of a hand-made entry.
 */
#include "plugin/effect/lua_effect.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "effect_fixture.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/node_effects.hpp"
#include "manager/runner_calls.hpp"
#include "plugin/core/enabled_states.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;
using test::EffectPlugin;
using test::tick_frame;
using velkora::test::LogCapture;
using namespace std::chrono_literals;

// Builds the frame to compare with tick_frame: a fill of 0 stands for a black frame and 7 for one
// that the script left alone.
std::vector<std::uint8_t> bytes(std::size_t leds, std::uint8_t fill) { return std::vector<std::uint8_t>(3 * leds, fill); }

TEST(CreateLuaEffect, FailsWithTheTextOfWhatWentWrong) {
    LogCapture logs;
    // Errors are compared by their beginning only. The level 0 given to error() keeps Lua from
    // putting the script position in front of the text, so the expected words follow the prefix
    // directly.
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
    // The entry lists no permissions, and the script finds screen, audio and media to be nil.
    auto effect = plugin.create();
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->id(), "test.effect");
    EXPECT_EQ(effect->name(), "Test effect");
    EXPECT_TRUE(effect->is_ready());
    // The instance has to go before the log is read, because the last of the seven lines is
    // printed by on_shutdown.
    effect.reset();

    const auto lines = logs.printed();
    ASSERT_EQ(lines.size(), 7u);
    // A hue wraps around the circle: -30 becomes 330, halfway between magenta and red, where blue
    // is 127.5 and rounds to 128. In the same way 720 becomes 0, which is red.
    EXPECT_EQ(lines[0], "loading\t255\t0\t128");
    EXPECT_EQ(lines[1], "255\t0\t0");
    // The hue may be a numeric string, and saturation and value are clamped, so a value of -1
    // gives black.
    EXPECT_EQ(lines[2], "0\t0\t0");
    EXPECT_TRUE(lines[3].starts_with("false\t")) << lines[3];
    // A missing argument raises an error that names it, here the third one.
    EXPECT_NE(lines[3].find("'v'"), std::string::npos) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("false\t")) << lines[4];
    EXPECT_EQ(lines[5], "nil\tnil\tnil");
    EXPECT_EQ(lines[6], "shutdown");
    const auto logged = logs.with_message("plugin log");
    // The refused host.log({}) leaves no record, so there are two: the string, and the number
    // turned into text.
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
    // The script keeps the buffer object beyond its tick. In on_params that object has length 0
    // and set() on it does nothing, without an error; otherwise the script could write to a frame
    // that the host no longer lends it.
    auto effect = plugin.create();
    const auto frame = tick_frame(*effect, 10, 7, 1500ms);
    EXPECT_EQ(frame, bytes(10, 7));  // what the script does not write keeps its value
    effect->set_params(json::object());
    EXPECT_EQ(frame, bytes(10, 7));
    // A size given by resize is passed on as width and height, here 5 and 2. After resize(0, 0)
    // the script sees the LED count by 1 again, as it does before any resize.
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
        // Set when the call raises an error, which makes the whole frame black instead of leaving
        // it at 7.
        bool black = false;
    };
    // Lua counts LEDs from 1, and an index outside the frame is ignored. Indexes and channels lose
    // their fraction, so 1.9 means LED 1 and 0.5 means 0, which is dropped; if it counted as LED
    // 1, the frame would hold 4, 5, 6. Channels are then clamped, so 300, -5 and 128.7 give 255, 0
    // and 128. set_hsv rounds instead: half of 255 becomes 128. Missing or non-numeric arguments,
    // a number beyond 64 signed bits and a wrong self are errors.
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
    // An on_tick that is absent or is not a function gives black frames without a warning, whereas
    // an on_init of the wrong type already fails the creation.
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
    // Calls 1 and 3 fail, which are frames 0 and 2. They come out black although LED 1 was written
    // before the error, so a half-drawn frame is never shown.
    for (int frame = 0; frame < 4; ++frame)
        EXPECT_EQ(tick_frame(*failing, 2), frame % 2 == 0 ? bytes(2, 0) : (std::vector<std::uint8_t>{1, 1, 1, 7, 7, 7}));
    const auto warnings = logs.with_message("lua effect tick failed");
    // Two frames failed with the same text, and the second failure is held back. The count field
    // is left out when there is nothing to report.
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
    // Gives one failing frame to each of the texts e1, e2 and so on, 20 ms apart.
    const auto texts = [](int first, int last) {
        std::vector<Run> runs;
        for (int n = first; n <= last; ++n) runs.push_back({"e" + std::to_string(n), 1, 20ms});
        return runs;
    };
    // The texts e1 to e8 are logged at once. Then e9, e10 and the repeated e1 are held back, which
    // is the 3 reported with e11 a minute later. e12 follows 20 ms after that and is held back
    // again, so it does not appear in the expected list.
    std::vector<Run> many = texts(1, 10);
    many.push_back({"e1", 1, 20ms});
    many.push_back({"e11", 1, 60s});
    many.push_back({"e12", 1, 20ms});
    // In the first case frames 0, 3000 and 6000 are logged, at 0, 60 and 120 seconds, with 2999
    // failures between each pair. In the second, b is new and is logged at once with the 99 held
    // back after the first a; the next a is held back and reported as 1 when b fails 61 seconds
    // later. In the last, a failure after 60 seconds of good frames has nothing held back before
    // it.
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
                // Time reaches the effect only as the argument of tick, so two minutes of frames
                // need no waiting.
                if (frames > 0) at += run.every;
                const auto drawn = tick_frame(*effect, 1, 7, at);
                if (run.text.empty() ? drawn != std::vector<std::uint8_t>{1, 2, 3} : drawn != bytes(1, 0))
                    ADD_FAILURE() << "frame " << frames << " of " << run.text;
            }
        }
        // The script now prints its own count of calls, which has to equal the frames sent:
        // holding back a warning must not skip a tick.
        effect->set_params(json{{"report", true}});
        EXPECT_EQ(logs.printed(), std::vector<std::string>{std::to_string(frames)});

        std::vector<std::pair<std::string, std::uint64_t>> logged;
        for (const json& record : logs.with_message("lua effect tick failed")) {
            const std::string err = record.value("err", "");
            // Just the first line of the error is compared, without the 15 characters of "runtime
            // error: ".
            const auto text = err.substr(0, err.find('\n'));
            logged.emplace_back(text.starts_with("runtime error: ") ? text.substr(15) : err,
                                record.value("unlogged_failure_count", std::uint64_t{0}));
            // The lookup above reads a missing field as 0, so this makes sure that a field which
            // is present is not 0 itself.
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
    // 262144 is 2 to the 18th, where neighbouring floats lie 1/32 s, or 31.25 ms, apart. So 15 ms
    // rounds down to the whole second, while 17 ms and 33 ms both round to 0.03125.
    for (auto elapsed : {262144s + 0ms, 262144s + 15ms, 262144s + 17ms, 262144s + 33ms})
        tick_frame(*effect, 1, 0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"262144", "262144", "262144.03125", "262144.03125"}));
}

TEST(LuaEffectParams, ConvertsParamsAndKeepsReservedKeysAway) {
    LogCapture logs;
    // show() prints each value with its type and sorts the keys, because pairs() promises no
    // order.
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
    // A value that is not an object does not reach on_params: the array, the string and the null
    // print nothing.
    effect->set_params(json::array({1}));
    effect->set_params("text");
    effect->set_params(nullptr);
    effect->set_params(json::parse(R"({"speed":5,"__screen_index":1,"__screen_region":{"kind":"top"},
        "__audio_device_index":2,"f":5.0,"e":1e2,"big":18446744073709551615,"neg":-3,
        "list":[true,"x",null],"obj":{"k":"v"}})"));
    // The three keys that begin with two underscores are missing from what the script sees.
    // 18446744073709551615 does not fit a signed 64-bit integer and arrives as a float, and 5.0
    // and 1e2 stay floats. A null in a list becomes a null userdata instead of nil, so the list
    // keeps its third element.
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{
                                 "{big=1.844674407371e+19:float,e=100.0:float,f=5.0:float,list={1=true:boolean,2=x:string,"
                                 "3=userdata: (nil):userdata},neg=-3:integer,obj={k=v:string},speed=5:integer}"}));
}

const manager::Instant t0 = manager::Instant{} + 1000s;

// A runner's watch over a device with the outputs "a" and "b", both on "fx.a" since t0, on a
// manual clock; `calling` shows it to the thread and notes one call made for "a"'s effect around
// what it runs, as the frame loop does.
struct WatchedRunner {
    manager::ScopedEffectCatalog catalog{
        std::make_shared<manager::FakeEffectCatalog>(manager::FakeEffectCatalog().add("fx.a").add("fx.b"))};
    util::ManualClock clock{t0};
    manager::SharedEffectConfig settings;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    // Optional because it is built in the constructor body, once the outputs and their selections
    // are in place.
    std::optional<manager::RunnerCallWatch> watch;

    WatchedRunner() {
        std::vector<manager::OutputDescriptor> outputs(2);
        outputs[0].id = "a";
        outputs[1].id = "b";
        for (auto& output : outputs) output.leds_count = 1;
        settings.config = manager::new_effect_config(outputs, t0);
        for (const char* id : {"a", "b"}) select(id, "fx.a", t0);
        watch.emplace(settings, running, clock.clock());
        watch->planned(settings.generation.load());
    }

    // A setter's choice of `effect_id` on the output, now.
    void select(std::string_view output, std::string_view effect_id, manager::Instant at) {
        // The tests call this while the effect's thread is inside a call under the watch, so the
        // selection and the notice of the change are made under the settings' mutex.
        std::lock_guard lock(settings.mutex);
        EXPECT_TRUE(manager::select_node_effect(settings.config.find_output(output)->node.selection, effect_id, at));
        settings.changed();
    }
    template <class F>
    void calling(F&& body) {
        // The watch is set for the calling thread alone, so this has to run on the thread that
        // ticks the effect. The call scope sits in an inner block so that it ends before the watch
        // is taken away.
        manager::set_thread_call_watch(&*watch);
        {
            watch->unit("a", std::nullopt, "fx.a", t0);
            const manager::EffectCallScope call("fx.a", t0);
            body();
        }
        manager::set_thread_call_watch(nullptr);
    }
};

// Lua that waits until the test has put the file "go" into `tree`, inside a coroutine, whose
// stop hook asks at every thousand instructions whether the call is due to end, and then does
// three million more: a call that this runs in is ended while it waits exactly when it is due.
std::string wait_for_go(const plugin::test::TempTree& tree) {
    // The path is pasted between single quotes, so it must not contain a quote or a backslash. The
    // loop after the wait leaves the hook thousands of chances to notice a clock that was moved
    // before the file appeared.
    return "coroutine.wrap(function()\n"
           "  while not io.open('" + (tree / "go").string() + "') do end\n"
           "  local n = 0 for i = 1, 3000000 do n = n + i end\n"
           "end)()\n";
}

// Move the clock first and call this afterwards; the other way round, the script could finish
// before the new time counts.
void say_go(const plugin::test::TempTree& tree) { plugin::test::write_file(tree / "go", "go"); }

// Waits in real time, for at most ten seconds, since the manual clock does not move by itself. The
// line has to match as a whole, with its tabs.
bool printed_eventually(const LogCapture& logs, const std::string& line) {
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(2ms)) {
        const auto lines = logs.printed();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    }
    return false;
}

// A tick that hangs is ended once it has run the grace past the moment its unit's effect was
// replaced, or past its runner's stop, on the runner's clock: the frame is black, the instance is
// stalled (no script code runs again but its on_shutdown), and the runner goes on.
TEST(LuaEffect, EndsAHungTickAGraceAfterItsUnitsEffectIsReplacedOrItsRunnerStops) {
    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "the runner stops" : "its unit's effect is replaced");
        LogCapture logs;
        WatchedRunner rig;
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
        std::vector<std::uint8_t> first, hung, after;
        bool stalled = false;
        // The first tick draws, the second hangs, and the third must neither print nor draw. The
        // call of on_params is dropped too, while on_shutdown still runs at the reset. The results
        // are read on the test thread only after the future is ready.
        auto runner = std::async(std::launch::async, [&] {
            rig.calling([&] { first = tick_frame(*effect, 1); });
            rig.calling([&] { hung = tick_frame(*effect, 1); });
            rig.calling([&] {
                after = tick_frame(*effect, 1);
                effect->set_params(json::object());
            });
            stalled = effect->stalled();
            effect.reset();
        });
        // The clock may move only once the second tick has begun; otherwise the change would fall
        // before the hang.
        ASSERT_TRUE(printed_eventually(logs, "tick 2"));
        if (by_stop) {
            rig.running->store(false);
            // The stop counts from when the watch first sees it, which its Lua state asks every few
            // milliseconds: the clock moves on until the call has ended.
            for (const auto until = std::chrono::steady_clock::now() + 20s;
                 runner.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;)
                rig.clock.advance(manager::kHungCallGrace);
        } else {
            rig.select("a", "fx.b", rig.clock.now());
            // Reaching the grace exactly is enough to end the call. The test of slow ticks stops
            // one nanosecond short of it.
            rig.clock.advance(manager::kHungCallGrace);
        }
        ASSERT_EQ(runner.wait_for(20s), std::future_status::ready) << "the hung tick was not ended";
        EXPECT_EQ(first, (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(hung, bytes(1, 0));
        EXPECT_EQ(after, bytes(1, 0));
        EXPECT_TRUE(stalled);
        EXPECT_EQ(logs.printed(), (std::vector<std::string>{"tick 1", "tick 2", "shut down"}));
        const auto warnings = logs.with_message("lua effect tick failed");
        // The third tick adds no warning, as a stalled instance is not called and so cannot fail
        // again.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].value("err", "").find("plugin call interrupted"), std::string::npos) << warnings[0].dump();
    }
}

// Only a hung tick is ended: a tick that is still busy when another output's effect is replaced,
// or while its own grace runs after its unit's effect was replaced or its runner stopped, runs to
// its end and draws; its instance goes on.
TEST(LuaEffect, ATickThatIsOnlySlowIsNotEnded) {
    struct Case {
        std::string_view name;
        std::function<void(WatchedRunner&)> meanwhile;
    };
    // A change on output "b" may lie a hundred graces back without touching the call made for "a".
    // For its own unit or its runner, the clock stops one nanosecond before the tick would be due
    // to end.
    const Case cases[] = {
        {"another output's effect replaced, long ago",
         [](WatchedRunner& rig) {
             rig.select("b", "fx.b", rig.clock.now());
             rig.clock.advance(100 * manager::kHungCallGrace);
         }},
        {"its own effect replaced, within the grace",
         [](WatchedRunner& rig) {
             rig.select("a", "fx.b", rig.clock.now());
             rig.clock.advance(manager::kHungCallGrace - 1ns);
         }},
        {"its runner stopped, within the grace",
         [](WatchedRunner& rig) {
             rig.running->store(false);
             rig.clock.advance(manager::kHungCallGrace - 1ns);
         }},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        WatchedRunner rig;
        plugin::test::TempTree tree;
        auto effect = EffectPlugin("return { on_tick = function(t, b)\n print('busy')\n" + wait_for_go(tree) +
                                   " b:set(1, 1, 2, 3)\nend }")
                          .create();
        std::vector<std::uint8_t> drawn;
        auto runner = std::async(std::launch::async, [&] { rig.calling([&] { drawn = tick_frame(*effect, 1); }); });
        ASSERT_TRUE(printed_eventually(logs, "busy")) << c.name;
        c.meanwhile(rig);
        // The file comes after the change and the clock step, so the remaining millions of
        // instructions run with both in force.
        say_go(tree);
        ASSERT_EQ(runner.wait_for(20s), std::future_status::ready) << c.name;
        EXPECT_EQ(drawn, (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
        EXPECT_FALSE(effect->stalled()) << c.name;
        EXPECT_TRUE(logs.with_message("lua effect tick failed").empty()) << c.name;
    }
}

// Dropping an instance runs its on_shutdown within a limit of the runner's clock: one that never
// returns runs until the limit (it is still running just before it), is then ended and logged
// once, and the instance goes.
TEST(LuaEffect, AnOnShutdownThatNeverReturnsIsEndedAtItsLimit) {
    LogCapture logs;
    WatchedRunner rig;
    plugin::test::TempTree tree;
    auto effect = EffectPlugin("return { on_shutdown = function()\n print('bye')\n" + wait_for_go(tree) +
                               " print('still here')\n while true do end\nend }")
                      .create();
    auto dropped = std::async(std::launch::async, [&] {
        // The watch is set on the thread that drops the effect, as the limit for on_shutdown is
        // measured on that watch's clock.
        manager::set_thread_call_watch(&*rig.watch);
        effect.reset();
        manager::set_thread_call_watch(nullptr);
    });
    // Waiting for this line makes sure that on_shutdown has started before the clock moves.
    ASSERT_TRUE(printed_eventually(logs, "bye"));
    rig.clock.advance(manager::kEffectShutdownLimit - 1ns);
    say_go(tree);
    EXPECT_TRUE(printed_eventually(logs, "still here")) << "ended before its limit";
    // This last nanosecond completes the limit. "still here" was printed just before it, which
    // shows that the call was not cut short.
    rig.clock.advance(1ns);
    ASSERT_EQ(dropped.wait_for(20s), std::future_status::ready) << "the teardown was not ended";
    const auto warnings = logs.with_message("lua effect on_shutdown did not return");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].value("plugin", ""), "test.effect");
    EXPECT_EQ(warnings[0].value("limit_ms", 0), manager::kEffectShutdownLimit.count());
}

// The teardowns of one frame, or of a runner's end, share a budget: once it is spent, each further
// on_shutdown that does not return is ended at once instead of after its own limit, so that a
// device of many such units does not hold its runner for a limit per unit.
TEST(LuaEffect, TeardownsEndWithTheBudgetTheyShare) {
    LogCapture logs;
    WatchedRunner rig;
    std::vector<std::unique_ptr<manager::Effect>> effects;
    for (int i = 0; i < 3; ++i)
        effects.push_back(EffectPlugin("return { on_shutdown = function() while true do end end }").create());
    rig.watch->budget_teardowns(rig.clock.now());
    // The budget is used up before the first instance is dropped, and the clock then stands still.
    // No on_shutdown can reach a limit of its own, so all three have to be ended by the budget.
    rig.clock.advance(manager::kEffectTeardownBudget);
    auto dropped = std::async(std::launch::async, [&] {
        manager::set_thread_call_watch(&*rig.watch);
        effects.clear();
        manager::set_thread_call_watch(nullptr);
    });
    ASSERT_EQ(dropped.wait_for(20s), std::future_status::ready) << "a teardown waited for its own limit";
    EXPECT_EQ(logs.with_message("lua effect on_shutdown did not return").size(), 3u);
}

TEST(LuaEffect, AGreedyTickFailsWithNotEnoughMemoryAndTheNextOneRuns) {
    LogCapture logs;
    // The limit is 32 MiB and each turn keeps about one more, so the first tick runs out of memory
    // after some thirty turns. The table is local and becomes garbage with the error, which leaves
    // room for the next tick; the frame counter lives on in the same instance.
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
    // An unknown id and a disabled plugin give different errors, so a caller can tell them apart.
    EXPECT_EQ(instantiate_plugin_effect("fx.none").error(), "Effect 'fx.none' not found");
    core::replace_effect_enabled_states({{"fx.rainbow", false}});
    EXPECT_EQ(instantiate_plugin_effect("fx.rainbow").error(), "Effect plugin 'fx.rainbow' is disabled");
    // The enabled states and the registries outlive this test, so both are emptied again for the
    // tests that follow.
    core::replace_effect_enabled_states({});
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({}));
}

}  // namespace
}  // namespace velkora::plugin::effect
