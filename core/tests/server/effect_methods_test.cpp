// The effect and scope methods through `handle_ws_request`, over the real lighting engine with
// fake controllers and fake effects: what a client sees on the device's frames, the parameter
// forms and their errors, and the follow-up steps (save, linked sync, "devices-changed") of each
// method. The catalogue method reads real effect plugins from a fixture folder.

#include <filesystem>

#include <gtest/gtest.h>

#include "manager/device_manager.hpp"
#include "method_rig.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "server/method_router.hpp"
#include "support/test_paths.hpp"

namespace velkora::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::MethodRig;
using test_support::repeated;

// Fixture with two devices of different shape: COM1 has the single output "strip" with 3 LEDs,
// COM2 has the outputs "a" and "b" with 2 LEDs each. GoogleTest builds a new fixture object for
// each test, so effects, brightness and saved files set by one test do not reach the next.
class EffectMethods : public ::testing::Test {
protected:
    EffectMethods() {
        // Both effects paint one constant colour, so a frame tells by its colour alone which
        // effect produced it and by its level which brightness was applied.
        rig.effects.add("red", manager::testing::painting({255, 0, 0}));
        rig.effects.add("blue", manager::testing::painting({0, 0, 255}));
        rig.attach("COM1", {manager::testing::linear_output("strip", 3)});
        rig.attach("COM2", {manager::testing::linear_output("a", 2), manager::testing::linear_output("b", 2)});
    }

    // Reads the device through the same request path a client uses, so the checks see the
    // published view rather than the manager's internals.
    json device(const std::string& port) { return rig.answer("get_device", {{"port", port}}); }
    // Searches the outputs of a device view by id and returns a copy of the match, or JSON null
    // when no output has that id.
    static json output(const json& device, const std::string& id) {
        for (const auto& o : device["outputs"])
            if (o["id"] == id) return o;
        return nullptr;
    }

    fs::path devices_dir() const { return rig.t.dir.path() / "devices"; }
    // The stored file of the device at `port` exists.
    bool saved(const std::string& port) {
        // The file is named after the device id and not after the port, so the id has to be
        // fetched first.
        const json view = device(port);
        return fs::exists(devices_dir() / (view["id"].get<std::string>() + ".json"));
    }
    // Removes the regular files directly in the folder and leaves the folder itself, so a later
    // saved() reports only what was written after this call. The folder must exist already,
    // because directory_iterator throws on a missing path.
    void forget_saved_files() {
        for (const auto& entry : fs::directory_iterator(devices_dir()))
            if (entry.is_regular_file()) fs::remove(entry.path());
    }

    MethodRig rig;
};

// Looks the names up without calling them. The streamed name tells which entry is missing, since
// the loop goes on after a failed expectation.
TEST_F(EffectMethods, AreRegistered) {
    for (const char* method :
         {"get_effects", "set_effect", "update_effect_params", "set_brightness", "set_scope_effect",
          "update_scope_effect_params", "reset_scope_effect_params", "set_scope_brightness", "set_scope_power",
          "set_scope_mode_paused", "get_scope_screen_state", "set_scope_screen_index", "set_scope_screen_region",
          "get_scope_audio_device_index", "set_scope_audio_device_index", "flip_scope_layout", "set_output_nickname",
          "set_output_segments"})
        EXPECT_TRUE(has_method(method)) << method;
}

// The steps build on each other: the effect chosen first stays selected while the brightness
// changes, and the later output effect and power switch act on that same state.
TEST_F(EffectMethods, ShowTheSelectedEffectOnTheDeviceScaledByItsBrightness) {
    // A successful setter answers with a null result. ASSERT ends the test here, because no later
    // colour check makes sense without the effect.
    ASSERT_EQ(rig.answer("set_effect", {{"port", "COM1"}, {"effectId", "red"}}), nullptr);
    // The expected colours are passed in to be waited for and then compared with what came back,
    // so a frame that does not arrive shows up as a difference in colours.
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 255, 0, 0)), repeated(3, 255, 0, 0));
    EXPECT_TRUE(rig.runs("COM1"));

    ASSERT_EQ(rig.answer("set_brightness", {{"port", "COM1"}, {"brightness", 50}}), nullptr);
    // Half of 255 is 127.5, which reaches the device as 128, so the scaling rounds up here instead
    // of cutting off to 127.
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 128, 0, 0)), repeated(3, 128, 0, 0));
    ASSERT_EQ(rig.answer("set_brightness", {{"port", "COM1"}, {"brightness", 0}}), nullptr);
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 0, 0, 0)), repeated(3, 0, 0, 0));

    // Beyond 100 is full brightness: 256 would otherwise reach the engine as 0, black.
    rig.telemetry->devices["COM1"] = device("COM1");
    ASSERT_EQ(rig.answer("set_brightness", {{"port", "COM1"}, {"brightness", 256}}), nullptr);
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 255, 0, 0)), repeated(3, 255, 0, 0));
    // The stored value is limited to 100 too, so a client that reads the device back does not see
    // the 256 it sent.
    EXPECT_EQ(device("COM1")["brightness"]["value"], 100);
    // The recorder got its view of COM1 only just before the last request. The earlier requests
    // for 50 and 0 had no device to resolve and left no event, which is why the first event
    // carries 100.
    const auto sent = rig.telemetry->events();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().name, "brightness_changed");
    EXPECT_EQ(sent.front().properties["value"], 100);

    // An effect set on the output takes precedence over the device's red. "strip" is the only
    // output of COM1, so all three LEDs turn blue.
    ASSERT_EQ(rig.answer("set_scope_effect", {{"port", "COM1"}, {"outputId", "strip"}, {"effectId", "blue"}}), nullptr);
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 0, 0, 255)), repeated(3, 0, 0, 255));
    // Switching the whole device off also darkens the output that has its own effect. The
    // selection survives this, as the blue after switching on shows.
    ASSERT_EQ(rig.answer("set_scope_power", {{"port", "COM1"}, {"off", true}}), nullptr);
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 0, 0, 0)), repeated(3, 0, 0, 0));
    // A flag that is not a boolean is false: the scope goes on again.
    ASSERT_EQ(rig.answer("set_scope_power", {{"port", "COM1"}, {"off", "true"}}), nullptr);
    EXPECT_EQ(rig.wait_for_colors("COM1", repeated(3, 0, 0, 255)), repeated(3, 0, 0, 255));
}

// Sends requests that must all be refused and checks the exact error text of each. Missing or
// malformed parameters, unknown devices, outputs and segments, and states that do not allow the
// change are covered together.
TEST_F(EffectMethods, AnswerParameterAndEngineErrorsWithoutChangingAnything) {
    // Two expected texts come from the parsers themselves, so the table follows their wording and
    // only fixes the prefix that the methods put in front. Both inputs have to be invalid, since
    // error() is read without a check.
    const std::string null_region = api::screen_region_from_value(nullptr).error();
    const std::string bad_segments = api::segment_definitions_from_value("x").error();
    struct Case {
        const char* method;
        json params;
        std::string error;
    };
    // The rows share one rig and rely on none of them succeeding: "No active effect in this scope
    // hierarchy" is the answer only while COM1 has no effect. Some rows fix the order of checks.
    // An empty object lacks both port and brightness and is told about the port. A missing
    // "segments" is not reported for the output "fan", whose absence is the error instead. The
    // nickname of 65 characters is one over the limit of 64.
    const Case cases[] = {
        {"set_brightness", json::object(), "Missing param: port"},
        {"set_brightness", {{"port", "COM1"}, {"brightness", 50.5}}, "Missing brightness"},
        {"set_brightness", {{"port", "COM1"}, {"brightness", -1}}, "Missing brightness"},
        {"set_brightness", {{"port", "COM1"}, {"brightness", "50"}}, "Missing brightness"},
        {"set_scope_brightness", {{"port", "COM1"}, {"brightness", nullptr}}, "Missing brightness"},
        {"set_effect", {{"port", "COM1"}}, "Missing param: effectId"},
        {"set_effect", {{"port", "COM1"}, {"effectId", "gone"}}, "Effect 'gone' not found"},
        {"set_scope_effect", {{"port", "COM1"}, {"segmentId", "s1"}, {"effectId", "red"}},
         "Invalid scope: segment_id requires output_id"},
        {"set_scope_effect", {{"port", "COM9"}, {"effectId", "red"}}, "Device not found"},
        {"set_scope_effect", {{"port", "COM2"}, {"outputId", "c"}, {"effectId", "red"}}, "Output 'c' not found"},
        {"update_scope_effect_params", {{"port", "COM1"}, {"params", nullptr}}, "Params must be a JSON object"},
        {"update_scope_effect_params", {{"port", "COM1"}}, "No active effect in this scope hierarchy"},
        {"reset_scope_effect_params", {{"port", "COM1"}}, "Current scope is following parent mode"},
        {"set_scope_mode_paused", {{"port", "COM1"}, {"paused", true}}, "No active effect in this scope hierarchy"},
        {"set_scope_brightness", {{"port", "COM2"}, {"outputId", "a"}, {"brightness", 5}},
         "Brightness is following parent mode at this scope"},
        {"set_scope_power", {{"outputId", "a"}}, "Missing param: port"},
        {"get_scope_screen_state", {{"port", "COM9"}}, "Device not found"},
        {"get_scope_audio_device_index", {{"port", "COM2"}, {"outputId", "a"}, {"segmentId", "zz"}},
         "Scope not found"},
        {"set_scope_power", {{"port", "COM2"}, {"outputId", "a"}, {"segmentId", "zz"}, {"off", true}},
         "Segment 'zz' not found"},
        {"set_scope_screen_region", {{"port", "COM1"}}, "Missing param: region"},
        {"set_scope_screen_region", {{"port", "COM1"}, {"region", nullptr}}, "Invalid region: " + null_region},
        {"flip_scope_layout", {{"port", "COM1"}}, "Missing param: axis"},
        {"flip_scope_layout", {{"port", "COM1"}, {"axis", "Horizontal"}}, "Invalid axis: Horizontal"},
        {"flip_scope_layout", {{"port", "COM1"}, {"axis", "horizontal "}}, "Invalid axis: horizontal "},
        {"set_output_nickname", {{"port", "COM1"}, {"nickname", "Desk"}}, "Missing param: outputId"},
        {"set_output_nickname", {{"port", "COM1"}, {"outputId", "strip"}, {"nickname", 5}}, "Invalid param: nickname"},
        {"set_output_nickname", {{"port", "COM1"}, {"outputId", "fan"}, {"nickname", "Desk"}}, "Output not found"},
        {"set_output_nickname", {{"port", "COM1"}, {"outputId", "strip"}, {"nickname", std::string(65, 'n')}},
         "Nickname must be at most 64 characters"},
        {"set_output_segments", {{"port", "COM1"}, {"outputId", "strip"}, {"segments", "x"}},
         "Invalid segments: " + bad_segments},
        {"set_output_segments", {{"port", "COM1"}, {"outputId", "fan"}}, "Output 'fan' not found"},
    };
    // The method and its parameters are streamed because many rows share an error text, which
    // alone would not identify the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(rig.answer(c.method, c.params), MethodRig::error(c.error)) << c.method << " " << c.params;
    EXPECT_FALSE(null_region.empty());
    // Holds for the whole table at once: one refused request that still wrote a file, published an
    // event or started COM1 would fail one of the last three checks.
    EXPECT_TRUE(fs::is_empty(devices_dir())) << "nothing was saved";
    EXPECT_TRUE(rig.events().empty()) << "nothing was published";
    EXPECT_FALSE(rig.runs("COM1"));
}

// Each method must do the follow-up steps of its kind and none of the others, so every row checks
// both what happened and what did not.
TEST_F(EffectMethods, RunTheFollowUpsOfTheirKind) {
    // All three kinds save the changed device. The first then copies the effect to linked devices,
    // the second copies the brightness, and the third copies nothing but publishes
    // "devices-changed".
    enum class Then { save_and_sync, save_and_sync_brightness, save_and_publish };
    struct Case {
        const char* method;
        json params;
        Then then;
    };
    // The rows run in order on one rig, so what a row does to COM1 can carry over. The row giving
    // "strip" its own effect stands before the one setting the brightness of "strip"; an output
    // that follows its parent refuses a brightness, as the error table shows. A new row needs the
    // same care. Both brightness rows must use 40, the value the loop looks for on COM2.
    const Case cases[] = {
        {"set_effect", {{"port", "COM1"}, {"effectId", "red"}}, Then::save_and_sync},
        {"update_effect_params", {{"port", "COM1"}}, Then::save_and_sync},
        {"set_scope_effect", {{"port", "COM1"}, {"outputId", "strip"}, {"effectId", "red"}}, Then::save_and_sync},
        {"update_scope_effect_params", {{"port", "COM1"}, {"params", json::object()}}, Then::save_and_sync},
        {"reset_scope_effect_params", {{"port", "COM1"}}, Then::save_and_sync},
        {"set_scope_mode_paused", {{"port", "COM1"}, {"paused", true}}, Then::save_and_sync},
        {"set_scope_screen_index", {{"port", "COM1"}, {"screenIndex", 1}}, Then::save_and_sync},
        {"set_scope_screen_region", {{"port", "COM1"}, {"region", {{"kind", "top"}}}}, Then::save_and_sync},
        {"set_scope_audio_device_index", {{"port", "COM1"}, {"audioDeviceIndex", 2}}, Then::save_and_sync},
        {"set_brightness", {{"port", "COM1"}, {"brightness", 40}}, Then::save_and_sync_brightness},
        {"set_scope_brightness", {{"port", "COM1"}, {"outputId", "strip"}, {"brightness", 40}},
         Then::save_and_sync_brightness},
        {"set_scope_power", {{"port", "COM1"}, {"off", true}}, Then::save_and_publish},
        {"flip_scope_layout", {{"port", "COM1"}, {"axis", "vertical"}}, Then::save_and_publish},
        {"set_output_nickname", {{"port", "COM1"}, {"outputId", "strip"}, {"nickname", " Desk "}}, Then::save_and_publish},
        {"set_output_segments",
         {{"port", "COM1"}, {"outputId", "strip"},
          {"segments", json::parse(R"([{"id":"s1","name":"S1","segment_type":"Linear","leds_count":3}])")}},
         Then::save_and_publish},
    };
    for (const auto& c : cases) {
        // Names the method in the output of each failure below, including those in the setup
        // requests, which look the same for every row.
        SCOPED_TRACE(c.method);
        // COM1 shows red, COM2 blue at half brightness; with linked control on, a sync makes COM2
        // show what COM1 shows.
        manager::set_linked_control_enabled(*rig.t.manager, false);
        // Linked control has to be off during the setup, otherwise the two devices could not be
        // brought into different states: a change on one would be copied to the other.
        ASSERT_EQ(rig.answer("set_effect", {{"port", "COM1"}, {"effectId", "red"}}), nullptr);
        ASSERT_EQ(rig.answer("set_effect", {{"port", "COM2"}, {"effectId", "blue"}}), nullptr);
        ASSERT_EQ(rig.answer("set_brightness", {{"port", "COM2"}, {"brightness", 50}}), nullptr);
        // The setup requests have saved files and published events of their own. Both are thrown
        // away before the method runs, so what is found afterwards comes from that method alone.
        forget_saved_files();
        (void)rig.events();
        manager::set_linked_control_enabled(*rig.t.manager, true);

        ASSERT_EQ(rig.answer(c.method, c.params), nullptr);
        EXPECT_TRUE(saved("COM1"));
        const json com2 = device("COM2");
        // COM2 was set to blue in the setup, so red can only have come from COM1 through a sync.
        const bool synced_effect = com2["mode"]["effective_effect_id"] == "red";
        // COM2 was set to 50 in the setup. A value of 40 therefore proves that the brightness
        // given to COM1 was copied.
        const bool synced_brightness = com2["brightness"]["effective_value"] == 40;
        // Comparing two booleans tests both directions: a missing sync fails, and so does a sync
        // by a method that should not do one.
        EXPECT_EQ(synced_effect, c.then == Then::save_and_sync) << com2["mode"];
        EXPECT_EQ(synced_brightness, c.then == Then::save_and_sync_brightness) << com2["brightness"];
        EXPECT_EQ(saved("COM2"), c.then != Then::save_and_publish) << "a sync saves the devices it changed";
        const auto names = rig.event_names();
        // The full list is compared, so a method of the third kind must publish exactly one event
        // and a syncing method must publish none.
        EXPECT_EQ(names, c.then == Then::save_and_publish ? std::vector<std::string>{"devices-changed"}
                                                          : std::vector<std::string>{});
    }
    manager::set_linked_control_enabled(*rig.t.manager, false);
    forget_saved_files();
    ASSERT_EQ(rig.answer("set_effect", {{"port", "COM1"}, {"effectId", "blue"}}), nullptr);
    EXPECT_EQ(device("COM2")["mode"]["effective_effect_id"], "blue") << "no sync while linked control is off";
    EXPECT_FALSE(saved("COM2"));
}

TEST_F(EffectMethods, ReadScopeSourcesAndClearThemWithAnythingButAnIndex) {
    ASSERT_EQ(rig.answer("set_effect", {{"port", "COM2"}, {"effectId", "red"}}), nullptr);
    const json output_a{{"port", "COM2"}, {"outputId", "a"}};
    // Merges extra fields into a copy of the address of output "a", so the address itself stays
    // unchanged and can be sent alone where a field is meant to be absent.
    const auto with = [&](json extra) {
        json params = output_a;
        params.update(extra);
        return params;
    };
    // Null, a negative number, a text and a fraction are all accepted and treated as "no
    // selection" rather than refused. Each round sets 3 and 4 again first, so there is something
    // to clear; the two numbers differ so that a mix-up of screen and audio would show.
    for (const json& cleared : {json(nullptr), json(-1), json("1"), json(1.5)}) {
        ASSERT_EQ(rig.answer("set_scope_screen_index", with({{"screenIndex", 3}})), nullptr);
        ASSERT_EQ(rig.answer("set_scope_audio_device_index", with({{"audioDeviceIndex", 4}})), nullptr);
        EXPECT_EQ(rig.answer("get_scope_screen_state", output_a)["selected_index"], 3);
        EXPECT_EQ(rig.answer("get_scope_audio_device_index", output_a)["selected_index"], 4);
        ASSERT_EQ(rig.answer("set_scope_screen_index", with({{"screenIndex", cleared}})), nullptr);
        ASSERT_EQ(rig.answer("set_scope_audio_device_index", with({{"audioDeviceIndex", cleared}})), nullptr);
        EXPECT_EQ(rig.answer("get_scope_screen_state", output_a)["selected_index"], nullptr) << cleared;
        EXPECT_EQ(rig.answer("get_scope_audio_device_index", output_a)["selected_index"], nullptr) << cleared;
    }
    ASSERT_EQ(rig.answer("set_scope_screen_index", with({{"screenIndex", 3}})), nullptr);
    ASSERT_EQ(rig.answer("set_scope_screen_index", output_a), nullptr);  // absent clears too
    EXPECT_EQ(rig.answer("get_scope_screen_state", output_a)["selected_index"], nullptr);

    // The region comes back with the same fields. nlohmann::json compares objects by key and
    // value, so the different key order in the two literals does not matter.
    const json custom = json::parse(R"({"kind":"custom","x":1,"y":2,"width":3,"height":4})");
    ASSERT_EQ(rig.answer("set_scope_screen_region", with({{"region", custom}})), nullptr);
    EXPECT_EQ(rig.answer("get_scope_screen_state", output_a)["selected_region"],
              json::parse(R"({"height":4,"kind":"custom","width":3,"x":1,"y":2})"));
    // An output id that is no text addresses the whole device.
    ASSERT_EQ(rig.answer("set_scope_screen_index", {{"port", "COM2"}, {"outputId", 7}, {"screenIndex", 2}}), nullptr);
    // The device now has index 2 while output "a" still reports null, so selected_index is the
    // scope's own choice and not one taken over from its parent.
    EXPECT_EQ(rig.answer("get_scope_screen_state", {{"port", "COM2"}})["selected_index"], 2);
    EXPECT_EQ(rig.answer("get_scope_screen_state", output_a)["selected_index"], nullptr);
}

TEST_F(EffectMethods, HandEffectParamsOnAsGiven) {
    ASSERT_EQ(rig.answer("set_effect", {{"port", "COM1"}, {"effectId", "red"}}), nullptr);
    EXPECT_EQ(rig.answer("update_scope_effect_params", {{"port", "COM1"}}), nullptr) << "absent: an empty object";
    // Only a missing "params" stands for an empty object. An array is refused, as is an explicit
    // null in the error table.
    EXPECT_EQ(rig.answer("update_effect_params", {{"port", "COM1"}, {"params", json::array()}}),
              MethodRig::error("Params must be a JSON object"));
    // Works because the device has an effect of its own by now. Without one the answer is "Current
    // scope is following parent mode".
    EXPECT_EQ(rig.answer("reset_scope_effect_params", {{"port", "COM1"}}), nullptr);
}

TEST_F(EffectMethods, ChangeTheLayoutOfAnOutput) {
    // The request names no output, so it addresses the whole device, and the flip shows up on the
    // output "strip".
    ASSERT_EQ(rig.answer("flip_scope_layout", {{"port", "COM1"}, {"axis", "horizontal"}}), nullptr);
    // The comparison covers the whole object, so a flag for the other axis would fail it.
    EXPECT_EQ(output(device("COM1"), "strip")["transform"], json({{"flip_horizontal", true}}));
    ASSERT_EQ(rig.answer("flip_scope_layout", {{"port", "COM1"}, {"axis", "horizontal"}}), nullptr);
    EXPECT_NE(output(device("COM1"), "strip")["transform"], json({{"flip_horizontal", true}})) << "a flip toggles";

    // The spaces around the name are trimmed before it is stored: " Desk " becomes "Desk".
    ASSERT_EQ(rig.answer("set_output_nickname", {{"port", "COM1"}, {"outputId", "strip"}, {"nickname", " Desk "}}), nullptr);
    EXPECT_EQ(output(device("COM1"), "strip")["nickname"], "Desk");
    (void)rig.events();
    // Null is a valid value here and removes the nickname, unlike the number 5, which the error
    // table expects to be refused.
    ASSERT_EQ(rig.answer("set_output_nickname", {{"port", "COM1"}, {"outputId", "strip"}, {"nickname", nullptr}}), nullptr);
    EXPECT_EQ(output(device("COM1"), "strip")["nickname"], nullptr);
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"devices-changed"});

    const json two = json::parse(R"([{"id":"s1","name":"S1","segment_type":"Linear","leds_count":2},
                                     {"id":"s2","name":"S2","segment_type":"Linear","leds_count":3}])");
    // The output had 3 LEDs. Its new count follows from the segments, 2 + 3 = 5, so a client does
    // not send a total.
    ASSERT_EQ(rig.answer("set_output_segments", {{"port", "COM1"}, {"outputId", "strip"}, {"segments", two}}), nullptr);
    const json strip = output(device("COM1"), "strip");
    EXPECT_EQ(strip["leds_count"], 5);
    // ASSERT, because the next line indexes the second segment.
    ASSERT_EQ(strip["segments"].size(), 2u);
    EXPECT_EQ(strip["segments"][1]["id"], "s2");
}

// ---- the catalogue --------------------------------------------------------------------------------

class EffectCatalogueMethod : public ::testing::Test {
protected:
    // The plugin registries and enabled states are reached through free functions and outlive a
    // single test, so both are put into a known state here. The rig is a member and already exists
    // at this point, before the fixture effects are loaded.
    void SetUp() override {
        plugin::core::replace_effect_enabled_states({});
        ASSERT_TRUE(plugin::core::rebuild_plugin_registries_forced(
            {{fs::path(velkora::test::fixtures_dir()) / "server" / "effects", 1, false}}));
    }
    // Runs after a failed test as well and leaves empty registries behind, so the fixture effects
    // do not show up in other tests of the same process.
    void TearDown() override {
        plugin::core::replace_effect_enabled_states({});
        ASSERT_TRUE(plugin::core::rebuild_plugin_registries_forced({}));
    }

    MethodRig rig;
};

TEST_F(EffectCatalogueMethod, ListsTheEnabledEffectsWithTheirTextsLocalisedButNeverTheOffEffect) {
    const json effects = rig.answer("get_effects", nullptr);
    ASSERT_TRUE(effects.is_array()) << effects;
    std::vector<std::string> ids;
    for (const auto& e : effects) ids.push_back(e["id"]);
    // The exact list proves that nothing else is offered, and fixes the order on which effects[0]
    // and effects[1] below rely.
    EXPECT_EQ(ids, (std::vector<std::string>{"fixture.glow", "fixture.plain"}));

    const json& glow = effects[0];
    // A localised text keeps the key from the plugin under "raw" and adds the translations found
    // for it under "byLocale".
    EXPECT_EQ(glow["name"], json::parse(R"({"byLocale":{"de":"Glühen"},"raw":"effect.name"})"));
    EXPECT_EQ(glow["description"], json::parse(R"({"byLocale":{"de":"Sanftes Leuchten"},"raw":"effect.description"})"));
    // A key without a translation is sent with "raw" alone; "byLocale" is left out and not sent
    // empty.
    EXPECT_EQ(glow["group"], json::parse(R"({"raw":"group.ambient"})"));
    EXPECT_EQ(glow["icon"], "glow.png");
    EXPECT_EQ(glow["permissions"], json::array({"screen:capture"}));
    ASSERT_EQ(glow["params"].size(), 2u);
    EXPECT_EQ(glow["params"][0]["key"], "speed");
    EXPECT_EQ(glow["params"][0]["label"], json::parse(R"({"byLocale":{"de":"Tempo"},"raw":"params.speed"})"));
    // Labels are localised at depth too, down to the options inside a parameter.
    EXPECT_EQ(glow["params"][1]["options"][0]["label"], json::parse(R"({"byLocale":{"de":"Weich"},"raw":"mode.soft"})"));

    const json& plain = effects[1];
    EXPECT_EQ(plain["name"], json::parse(R"({"raw":"Plain colour"})"));
    // Missing values have two forms that clients must tell apart: description and group are left
    // out altogether, while a missing icon is null and missing parameters are an empty array.
    EXPECT_FALSE(plain.contains("description"));
    EXPECT_FALSE(plain.contains("group"));
    EXPECT_EQ(plain["icon"], nullptr);
    EXPECT_EQ(plain["params"], json::array());

    // The new states count from the next request on, without rebuilding the registries.
    plugin::core::replace_effect_enabled_states({{"fixture.glow", false}, {"fixture.plain", false}});
    EXPECT_EQ(rig.answer("get_effects"), json::array()) << "disabled plugins offer nothing";
}

}  // namespace
}  // namespace velkora::server
