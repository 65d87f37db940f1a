/*
 * Runs Lua snippets that read and change effects, parameters, power, brightness, screen and audio
 * sources at the scope of a device or one of its outputs. The fixture registers two devices
 * through the script interface itself, so each test starts with two "devices-changed" events
 * already sent. A test then calls a function through the host table and checks up to three places:
 * the device info seen by scripts, the JSON file saved for the device, and the number of events.
 * Refused calls are mostly checked by comparing the last two with values taken beforehand.
 */
#include "plugin/extension/api/scope.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "manager/engine/fake_effects.hpp"

namespace velkora::plugin::extension::test {
namespace {

namespace fs = std::filesystem;
using manager::testing::painting;
using nlohmann::json;

// An extension's host table over a device manager with the real lighting engine and two devices
// that the extension registered: "lamp" with one output of three LEDs, "duo" with two outputs.
// The effects paint one colour; "red" and "blue" take a "color" parameter.
class ExtensionScope : public ::testing::Test {
protected:
    // The effects are added before the host is built and the devices are registered. EXPECT is
    // used because the ASSERT macros return from the function, which a constructor does not allow.
    ExtensionScope() {
        effects.add("red", painting({255, 0, 0}), true, {{"color", json::array({255, 0, 0})}});
        effects.add("blue", painting({0, 0, 255}), true, {{"color", json::array({0, 0, 255})}});
        EXPECT_TRUE(host.build_in(world));
        EXPECT_EQ(host.run("ext.register_device({controller_port = 'lamp', outputs = {{id = 'strip', leds_count = 3}}})"
                           "ext.register_device({controller_port = 'duo', model = 'Duo',"
                           "  outputs = {{id = 'a', leds_count = 2}, {id = 'b', leds_count = 2}}})"),
                  "");
    }

    // The snippet's return values come back as text joined by tabs, with nil written as "nil"; a
    // snippet that returns nothing gives "".
    std::string run(std::string_view code) { return host.run(code); }

    std::size_t announced() const { return world.sink->data_of("devices-changed").size(); }

    // The stored configuration of the device, or "" while there is none.
    std::string stored(const std::string& port) {
        // The file is named after the device's id, not its port, so the id has to be looked up
        // first. An unknown port and a device that was never saved both give "".
        const auto view = world.manager->lighting()->get_device(*world.manager, port);
        if (!view) return "";
        const fs::path file = world.tree / "config" / "devices" / (view->at("id").get<std::string>() + ".json");
        return fs::exists(file) ? plugin::test::read_file(file) : "";
    }

    // What the device shows at the device scope and at its first output.
    std::string effect_of(const std::string& port) {
        // The selected id is what was set at that very scope and is nil while it follows its
        // parent; the effective id is what applies after inheritance. Lua counts from 1, so
        // outputs[1] is the first output.
        return run("local d = ext.get_device_info('" + port +
                   "') return d.mode.selected_effect_id, d.mode.effective_effect_id, "
                   "d.outputs[1].mode.selected_effect_id, d.outputs[1].mode.effective_effect_id");
    }

    // Members are destroyed in reverse order: the host goes before the world it was built in, and
    // the effects outlast both.
    manager::testing::FakeEffects effects;
    ExtensionWorld world{true};
    HostTable host;
};

TEST_F(ExtensionScope, AreInTheHostTableOfEveryExtension) {
    for (const char* name : {"get_scope_screen_state", "get_scope_audio_device_state", "set_scope_screen_index",
                             "set_scope_screen_region", "set_scope_audio_device_index", "set_scope_effect",
                             "update_scope_effect_params", "reset_scope_effect_params", "set_scope_mode_paused",
                             "set_scope_power", "set_scope_brightness", "set_effect"})
        EXPECT_EQ(run(std::string("return type(ext.") + name + ")"), "function") << name;
}

TEST_F(ExtensionScope, RefusesBadScopesAndHandsOnTheEngineErrors) {
    // Both values are taken before the refused calls and compared after them, so a call that fails
    // but still saves or announces something is caught.
    const std::size_t before = announced();
    const std::string saved = stored("lamp");
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ext.set_scope_power({port = 'lamp', segment_id = 's'})", "segment_id requires output_id in extension scope"},
        {"ext.update_scope_effect_params({port = 'lamp', segment_id = 's'}, {})",
         "segment_id requires output_id in extension scope"},
        // Blank and non-text ids count as absent.
        {"ext.get_scope_screen_state({port = 'lamp', output_id = '  ', segment_id = 's'})",
         "segment_id requires output_id in extension scope"},
        {"ext.set_effect('lamp', 'red', nil, nil, 's')", "Invalid scope: segment_id requires output_id"},
        {"ext.set_effect('lamp', 'red', nil, ' ', 's')", "Invalid scope: segment_id requires output_id"},
        {"ext.set_scope_power({port = 'nope'})", "Device not found"},
        {"ext.get_scope_screen_state({port = 'nope'})", "Device not found"},
        {"ext.get_scope_audio_device_state({port = 'duo', output_id = 'a', segment_id = 'zz'})", "Scope not found"},
        {"ext.set_scope_screen_index({port = 'lamp'}, -1)", "screen_index must be >= 0"},
        {"ext.set_scope_audio_device_index({port = 'lamp'}, -3)", "audio_device_index must be >= 0"},
        {"ext.set_scope_effect({port = 'lamp'}, 'gone')", "Effect 'gone' not found"},
        {"ext.reset_scope_effect_params({port = 'lamp'})", "Current scope is following parent mode"},
        {"ext.set_scope_mode_paused({port = 'lamp'}, true)", "No active effect in this scope hierarchy"},
        {"ext.set_scope_brightness({port = 'duo', output_id = 'a'}, 5)",
         "Brightness is following parent mode at this scope"},
        {"ext.set_scope_power({})", "bad argument #1 (field 'port': string expected, got nil)"},
        {"ext.set_scope_power({port = {}})", "bad argument #1 (field 'port': string expected, got table)"},
    };
    // The call is wrapped in a function so that pcall also catches errors raised while its
    // arguments are handled. A failure reads as "false", a tab and the message, with no script
    // position in front.
    for (auto [call, error] : cases)
        EXPECT_EQ(run("return pcall(function() " + std::string(call) + " end)"), "false\t" + std::string(error)) << call;
    // These calls have the wrong shape altogether. The argument number and the rest of the message
    // differ between them, so only the common part is checked.
    for (const char* call : {"ext.set_scope_power()", "ext.set_scope_power('lamp')", "ext.get_scope_screen_state(7)",
                             "ext.set_effect('lamp')", "ext.set_effect({}, 'red')"}) {
        const std::string answer = run(std::string("return pcall(function() ") + call + " end)");
        EXPECT_TRUE(answer.starts_with("false\t") && answer.find("bad argument #") != std::string::npos)
            << call << ": " << answer;
    }
    EXPECT_EQ(announced(), before);
    EXPECT_EQ(stored("lamp"), saved);

    // The port is used as given: a number is its text, blanks are not trimmed.
    EXPECT_EQ(run("return pcall(ext.set_scope_power, {port = ' lamp'})"), "false\tDevice not found");
    // A table as output_id counts as absent, so the query answers for the whole device, where the
    // effective screen is 0 without any selection.
    EXPECT_EQ(run("return ext.get_scope_screen_state({port = 'lamp', output_id = {}}).effective_index"), "0");
}

TEST_F(ExtensionScope, SetsTheEffectAtTheScopeItNames) {
    // The doubled backslash reaches Lua as an escape for a tab, so the output id is only blanks
    // and the effect lands on the device.
    ASSERT_EQ(run("ext.set_scope_effect({port = 'duo', output_id = ' \\t'}, 'red')"), "");
    // The output has no selection of its own (nil) but shows the device's red.
    EXPECT_EQ(effect_of("duo"), "red\tred\tnil\tred");
    EXPECT_NE(stored("duo").find("\"red\""), std::string::npos);
    // Two registrations in the fixture plus this one change.
    EXPECT_EQ(announced(), 3u);

    // Blanks around an output id are trimmed, so ' a ' means output "a"; the port gets no such
    // treatment.
    ASSERT_EQ(run("ext.set_scope_effect({port = 'duo', output_id = ' a '}, 'blue', {color = {1, 2, 3}})"), "");
    EXPECT_EQ(effect_of("duo"), "red\tred\tblue\tblue");
    EXPECT_EQ(run("return ext.json_encode(ext.get_device_info('duo').outputs[1].mode.effective_params)"),
              R"({"color":[1,2,3]})");
    // The runner shows it.
    const auto frame = [&] {
        // The frame for "duo" holds four colours, two LEDs for each of its two outputs. Blue equal
        // to 3 in the first one comes from {1, 2, 3} on output "a", which tells this frame from
        // earlier red ones.
        for (const auto& data : world.sink->wait_for("device-led-update", 1))
            if (data.at("port") == "duo" && data.at("colors").size() == 4 && data["colors"][0]["b"] == 3) return true;
        return false;
    };
    // Frames arrive on the runner's own schedule, so the test polls for up to ten seconds instead
    // of expecting the colour at once.
    for (auto until = std::chrono::steady_clock::now() + 10s; !frame() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(frame());

    // No effect id: the output follows the device again.
    ASSERT_EQ(run("ext.set_scope_effect({port = 'duo', output_id = 'a'})"), "");
    EXPECT_EQ(effect_of("duo"), "red\tred\tnil\tred");

    // This function takes the scope as separate arguments: port, effect, params, output id and
    // segment id. The nil stands for the params.
    ASSERT_EQ(run("ext.set_effect('duo', 'blue', nil, 'b')"), "");
    EXPECT_EQ(run("local d = ext.get_device_info('duo') return d.outputs[2].mode.selected_effect_id"), "blue");
    ASSERT_EQ(run("ext.update_scope_effect_params({port = 'duo', output_id = 'b'}, {color = {9, 9, 9}})"), "");
    // The reset drops {9, 9, 9} and returns to the default given when "blue" was added, {0, 0,
    // 255}.
    ASSERT_EQ(run("ext.reset_scope_effect_params({port = 'duo', output_id = 'b'})"), "");
    EXPECT_EQ(run("return ext.json_encode(ext.get_device_info('duo').outputs[2].mode.effective_params)"),
              R"({"color":[0,0,255]})");
    ASSERT_EQ(run("ext.set_scope_mode_paused({port = 'duo', output_id = 'b'}, 1)"), "");
    EXPECT_EQ(run("return ext.get_device_info('duo').outputs[2].mode.selected_is_paused"), "true");
    // Two registrations plus seven successful calls: three set_scope_effect, then set_effect,
    // update, reset and pause.
    EXPECT_EQ(announced(), 9u);
}

// Params that cannot be applied leave the scope as it was: not selected, not saved, not announced.
TEST_F(ExtensionScope, ChecksTheParamsBeforeTheEffectChanges) {
    // The lamp starts on blue so that a wrongly kept switch to red would show up in every case
    // below.
    ASSERT_EQ(run("ext.set_scope_effect({port = 'lamp'}, 'blue')"), "");
    const std::string saved = stored("lamp");
    const std::size_t before = announced();
    // Infinity and NaN have no JSON form. A Lua list such as {1, 2} is not a JSON object, and
    // neither is a number. Leaving the params out is an error for the update, although
    // set_scope_effect accepts it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ext.set_scope_effect({port = 'lamp'}, 'red', {color = {math.huge, 0, 0}})", "non-finite float"},
        {"ext.set_effect('lamp', 'red', {speed = 0/0})", "non-finite float"},
        {"ext.set_scope_effect({port = 'lamp'}, 'red', {1, 2})", "Params must be a JSON object"},
        {"ext.set_scope_effect({port = 'lamp'}, 'red', 5)", "Params must be a JSON object"},
        {"ext.update_scope_effect_params({port = 'lamp'}, {color = -math.huge})", "non-finite float"},
        {"ext.update_scope_effect_params({port = 'lamp'})", "Params must be a JSON object"},
        {"ext.update_scope_effect_params({port = 'lamp'}, {nope = 1})", "Effect 'blue' has no parameter 'nope'"},
    };
    for (auto [call, error] : cases) {
        EXPECT_EQ(run("return pcall(function() " + std::string(call) + " end)"), "false\t" + std::string(error)) << call;
        EXPECT_EQ(effect_of("lamp"), "blue\tblue\tblue\tblue") << call;
    }
    EXPECT_EQ(stored("lamp"), saved);
    EXPECT_EQ(announced(), before);

    // The engine's own check of the values comes after the selection, which then stays in memory
    // only.
    EXPECT_EQ(run("return pcall(ext.set_scope_effect, {port = 'lamp'}, 'red', {nope = 1})"),
              "false\tEffect 'red' has no parameter 'nope'");
    EXPECT_EQ(effect_of("lamp"), "red\tred\tred\tred");
    EXPECT_EQ(stored("lamp"), saved);
    EXPECT_EQ(announced(), before);
}

TEST_F(ExtensionScope, LimitsBrightnessAndReadsPowerAsAFlag) {
    ASSERT_EQ(run("ext.set_scope_effect({port = 'lamp'}, 'red')"), "");
    // Numbers above -1 and below 256 are accepted, lose their fraction towards zero and are then
    // capped at 100: 50.9 gives 50, -0.5 gives 0, and 150 and 255 both give 100. Text that holds a
    // number is converted.
    const std::pair<std::string_view, std::string_view> levels[] = {
        {"150", "100"}, {"50.9", "50"}, {"-0.5", "0"}, {"255", "100"}, {"'30'", "30"}, {"0", "0"},
    };
    std::size_t events = announced();
    for (auto [given, stored_value] : levels) {
        ASSERT_EQ(run("ext.set_scope_brightness({port = 'lamp'}, " + std::string(given) + ")"), "") << given;
        EXPECT_EQ(run("return ext.get_device_info('lamp').brightness.value"), stored_value) << given;
        // An accepted call announces exactly one change, also when the value had to be capped.
        EXPECT_EQ(announced(), ++events) << given;
    }
    // These sit on or past the limits, or are no number at all. They are refused as bad arguments,
    // not clamped like 150, so -1 fails where -0.5 becomes 0.
    for (const char* given : {"300", "-1", "256", "-1.0", "0/0", "'x'", "nil"}) {
        const std::string answer = run(std::string("return pcall(ext.set_scope_brightness, {port = 'lamp'}, ") + given + ")");
        EXPECT_TRUE(answer.starts_with("false\tbad argument #2")) << given << ": " << answer;
    }
    EXPECT_EQ(announced(), events);

    const auto off = [&] { return run("return ext.get_device_info('lamp').outputs[1].power.effective_is_off"); };
    // The second argument says whether the scope is off, so true switches the lamp off. Lua truth
    // applies: 0 and '' count as true, and only nil, false or a missing argument switch it on. The
    // expected answers alternate, so a call that did nothing would be noticed.
    const std::pair<std::string_view, std::string_view> switches[] = {
        {", true", "true"}, {"", "false"}, {", 0", "true"}, {", nil", "false"}, {", ''", "true"}, {", false", "false"},
    };
    for (auto [argument, is_off] : switches) {
        ASSERT_EQ(run("ext.set_scope_power({port = 'lamp'}" + std::string(argument) + ")"), "");
        EXPECT_EQ(off(), is_off) << argument;
    }
}

TEST_F(ExtensionScope, SelectsAndClearsTheSources) {
    // Reads the selected screen and region together, so that a change to one also shows whether
    // the other moved. The width is nil for the named regions used here.
    const auto screen = [&] {
        return run("local s = ext.get_scope_screen_state({port = 'lamp'}) "
                   "return s.selected_index, s.selected_region.kind, s.selected_region.width");
    };
    ASSERT_EQ(run("ext.set_scope_screen_index({port = 'lamp'}, 2)"), "");
    EXPECT_EQ(screen(), "2\tfull\tnil");
    // An explicit nil clears the selection instead of being refused, and the region stays "full".
    ASSERT_EQ(run("ext.set_scope_screen_index({port = 'lamp'}, nil)"), "");
    EXPECT_EQ(screen(), "nil\tfull\tnil");

    ASSERT_EQ(run("ext.set_scope_screen_region({port = 'lamp'}, {kind = 'custom', x = 1, y = 2, width = 30, height = 40})"),
              "");
    EXPECT_EQ(screen(), "nil\tcustom\t30");
    const std::size_t before = announced();
    const std::string saved = stored("lamp");
    // A custom region without its coordinates is refused, as is a missing region below. Infinity
    // is reported as a non-finite number instead, not as an invalid region.
    const std::string bad_region = run("return pcall(ext.set_scope_screen_region, {port = 'lamp'}, {kind = 'custom'})");
    EXPECT_TRUE(bad_region.starts_with("false\tinvalid screen region: ")) << bad_region;
    EXPECT_TRUE(run("return pcall(ext.set_scope_screen_region, {port = 'lamp'})").starts_with("false\tinvalid screen region: "));
    EXPECT_EQ(run("return pcall(ext.set_scope_screen_region, {port = 'lamp'}, {kind = 'custom', x = 1/0})"),
              "false\tnon-finite float");
    EXPECT_EQ(screen(), "nil\tcustom\t30");
    EXPECT_EQ(stored("lamp"), saved);
    EXPECT_EQ(announced(), before);
    ASSERT_EQ(run("ext.set_scope_screen_region({port = 'lamp'}, {kind = 'top'})"), "");
    EXPECT_EQ(screen(), "nil\ttop\tnil");

    const auto audio = [&] {
        return run("local s = ext.get_scope_audio_device_state({port = 'duo', output_id = 'b'}) return s.selected_index");
    };
    // The index may be text that holds a number. This one is set on output "b" only, and leaving
    // the argument out clears it again.
    ASSERT_EQ(run("ext.set_scope_audio_device_index({port = 'duo', output_id = 'b'}, '3')"), "");
    EXPECT_EQ(audio(), "3");
    ASSERT_EQ(run("ext.set_scope_audio_device_index({port = 'duo', output_id = 'b'})"), "");
    EXPECT_EQ(audio(), "nil");
    // Only the 'top' region and the two audio calls count here; the three refused regions
    // announced nothing.
    EXPECT_EQ(announced(), before + 3);
}

TEST_F(ExtensionScope, CopiesEffectsButNotBrightnessToLinkedDevices) {
    // Duo gets its own effect before linking is switched on, so that the red copied from the lamp
    // is a visible change.
    ASSERT_EQ(run("ext.set_scope_effect({port = 'duo'}, 'blue')"), "");
    manager::set_linked_control_enabled(*world.manager, true);

    ASSERT_EQ(run("ext.set_scope_effect({port = 'lamp'}, 'red')"), "");
    // The copy lands at duo's device scope; its first output has no selection and inherits it.
    EXPECT_EQ(effect_of("duo"), "red\tred\tnil\tred");
    ASSERT_EQ(run("ext.update_scope_effect_params({port = 'lamp'}, {color = {4, 5, 6}})"), "");
    EXPECT_EQ(run("return ext.json_encode(ext.get_device_info('duo').mode.effective_params)"), R"({"color":[4,5,6]})");
    ASSERT_EQ(run("ext.set_effect('lamp', 'blue')"), "");
    EXPECT_EQ(effect_of("duo"), "blue\tblue\tnil\tblue");

    ASSERT_EQ(run("ext.set_scope_brightness({port = 'lamp'}, 40)"), "");
    // The lamp goes to 40 while duo stays at 100, so brightness is not part of what linking
    // copies.
    EXPECT_EQ(run("return ext.get_device_info('lamp').brightness.value, ext.get_device_info('duo').brightness.value"),
              "40\t100");

    // With the switch off, nothing is copied.
    manager::set_linked_control_enabled(*world.manager, false);
    ASSERT_EQ(run("ext.set_scope_effect({port = 'lamp'}, 'red')"), "");
    // Duo keeps the blue it received while linked: switching linking off stops further copies but
    // does not undo earlier ones.
    EXPECT_EQ(effect_of("duo"), "blue\tblue\tnil\tblue");
}

}  // namespace
}  // namespace velkora::plugin::extension::test
