// The settings and system methods through `handle_ws_request`, on the process's real screen
// settings, a real configuration folder and a real event broadcaster.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "api/core_config.hpp"
#include "api/shared_startup_status.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/engine/device_views.hpp"
#include "manager/engine/scope_setters.hpp"
#include "manager/fake_controller.hpp"
#include "resource/screen/screen_capture.hpp"
#include "server/core_settings.hpp"
#include "server/method_router.hpp"
#include "server/request_handler.hpp"
#include "server/server_context.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "support/pulse_server.hpp"
#include "telemetry/telemetry.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::RecordingTelemetry;

// Has the shape `answer` gives a failed call, so success and failure are both checked with one
// comparison.
json error_reply(std::string_view message) { return json{{"error", message}}; }

// Gives each test its own temporary configuration folder and a context with every service the
// settings methods use. The test itself plays the tray, through `updates`, and the file manager,
// through `opener`.
class SettingsMethods : public ::testing::Test {
protected:
    // The manager and the shortcut state must be in the context before the built-in settings are
    // applied to them. The new shortcut state is split: the context gets the state, the fixture
    // keeps the receiving end of its updates.
    SettingsMethods() {
        context.manager = manager::preload_device_configs(config_dir());
        context.broadcaster = broadcaster_new(64);
        auto shortcuts = shortcut::new_shortcut_state();
        context.shortcuts = shortcuts.state;
        updates.emplace(std::move(shortcuts.updates));
        context.startup_status = std::make_shared<api::SharedStartupStatus>();
        context.telemetry = telemetry;
        // The screen settings are the process's: every test starts from the built-in ones.
        apply_core_config(*context.manager, *context.shortcuts, api::default_core_config());
    }

    fs::path config_dir() const { return tmp.path() / "config"; }

    // The method's result, or {"error": message}.
    json answer(std::string_view method, const json& params = json::object()) {
        return test_support::MethodCaller(context).call(method, params);
    }

    // The raw text lets a test prove that a refused call left the saved file unchanged to the
    // byte.
    std::string core_json_text() const { return test::read_file(config_dir() / "core.json"); }
    json core_json() const { return json::parse(core_json_text()); }

    // The events published since `receiver` subscribed, as (name, data).
    static std::vector<std::pair<std::string, json>> events(EventReceiver& receiver) {
        // Takes the events out of the receiver, so a later call returns just what was published in
        // between.
        return test_support::take_events(receiver);
    }

    // The recording file manager's arguments once it has run.
    std::optional<std::string> opener_args() const { return opener.args(); }

    // Must stay the first member: members are built in declaration order and `opener` needs its
    // path, and being destroyed last keeps the folder there while the others go.
    test::TempDir tmp;
    test_support::RecordingOpener opener{tmp.path() / "bin"};
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    // Optional so that a test can destroy the receiver and so close the channel, as if the tray
    // had ended.
    std::optional<shortcut::ShortcutUpdateReceiver> updates;  // the tray's side
    ServerContext context;
};

// Looks names up without running anything, so a lost registration is reported by name here.
TEST_F(SettingsMethods, AreRegistered) {
    for (const char* method :
         {"get_startup_status", "get_audio_devices", "get_displays", "get_core_config_dir", "open_core_config_dir",
          "get_capture_fps", "set_capture_fps", "get_capture_method", "set_capture_method", "get_capture_max_pixels",
          "set_capture_max_pixels", "get_linked_control", "set_linked_control", "get_shortcuts_config",
          "set_shortcuts_config", "get_system_info", "get_telemetry_enabled", "set_telemetry_enabled", "set_locale"})
        EXPECT_TRUE(has_method(method)) << method;
}

// Applies a configuration directly, without a setter, and reads each value back through its
// method.
TEST_F(SettingsMethods, ReadTheSettingsInForce) {
    api::CoreConfigDto config;
    // 14400 pixels and "gdi" differ from the built-in 2304 and "dxgi", so a getter that answered
    // with the built-in values would fail.
    config.screen_capture = {14400, 45, "gdi"};
    config.linked_control = true;
    config.shortcuts.bindings = {{api::ShortcutAction::ToggleAllLights, " Ctrl+Alt+L "}};
    apply_core_config(*context.manager, *context.shortcuts, config);
    // Written straight into the shared status; the other two phases stay pending in the answer
    // below.
    context.startup_status->status.plugins.state = api::StartupPhaseState::Running;

    EXPECT_EQ(answer("get_capture_fps"), 45);
    EXPECT_EQ(answer("get_capture_method"), "gdi");
    EXPECT_EQ(answer("get_capture_max_pixels"), 14400);
    EXPECT_EQ(answer("get_linked_control"), json({{"enabled", true}}));
    EXPECT_EQ(answer("get_shortcuts_config", nullptr),  // any params are ignored
              json::parse(R"({"bindings":[{"action":"turn_all_lights_on"},{"action":"turn_all_lights_off"},
                  {"accelerator":"Ctrl+Alt+L","action":"toggle_all_lights"},{"action":"increase_all_brightness"},
                  {"action":"decrease_all_brightness"}]})"));
    EXPECT_EQ(answer("get_startup_status"), json::parse(R"({"deviceDiscovery":{"state":"pending"},
                  "extensions":{"state":"pending"},"plugins":{"state":"running"}})"));
    EXPECT_EQ(answer("get_core_config_dir"), config_dir().string());
    // Compared with the process's own state and not with a fixed value, because telemetry is a
    // process-wide setting that the fixture does not reset.
    EXPECT_EQ(answer("get_telemetry_enabled"), telemetry::telemetry_enabled());
    // The values depend on the machine, so just the presence of the keys is checked.
    const json info = answer("get_system_info");
    for (const char* key : {"os", "motherboard", "bios", "cpu", "gpu", "ram"}) EXPECT_TRUE(info.contains(key)) << key;
    EXPECT_FALSE(fs::exists(config_dir() / "core.json"));  // reading saves nothing
}

// The byte e9 on its own is not valid UTF-8, and a JSON text has to be. The answer carries U+FFFD,
// the bytes ef bf bd, in its place.
TEST_F(SettingsMethods, ShowTheConfigDirWithReplacementCharacters) {
    context.manager = manager::preload_device_configs(tmp.path() / "caf\xe9");
    EXPECT_EQ(answer("get_core_config_dir"), (tmp.path() / "caf\xef\xbf\xbd").string());
}

// Frame rates are clamped to 1 to 60, pixel counts are snapped to the nearest supported size. Each
// stored value is checked twice, through the getter and in core.json, so that memory and file
// cannot drift apart.
TEST_F(SettingsMethods, StoreCaptureNumbersClampedOrSnappedAndSaveThem) {
    struct Case {
        const char* setter;
        const char* param;
        // Kept as text so that numbers up to 2^64-1 reach the JSON parser exactly as written.
        std::string value;  // as the request writes it
        std::uint64_t stored;
    };
    // 3000 lies 696 above 2304 and 600 below 3600, so it becomes 3600; 1440 lies 864 from both 576
    // and 2304. Zero stands outside the snapping: 1 goes up to 576 although 0 is nearer, since 0
    // would lift the limit. 4294967872 is 2^32 + 576 and would turn into 576 if it were cut to 32
    // bits.
    const Case cases[] = {
        {"set_capture_fps", "fps", "0", 1},
        {"set_capture_fps", "fps", "1", 1},
        {"set_capture_fps", "fps", "45", 45},
        {"set_capture_fps", "fps", "60", 60},
        {"set_capture_fps", "fps", "61", 60},
        {"set_capture_fps", "fps", "256", 60},
        {"set_capture_fps", "fps", "1000", 60},
        {"set_capture_fps", "fps", "18446744073709551615", 60},
        {"set_capture_max_pixels", "maxPixels", "0", 0},  // no limit
        {"set_capture_max_pixels", "maxPixels", "1", 576},
        {"set_capture_max_pixels", "maxPixels", "1440", 2304},  // a tie goes to the larger
        {"set_capture_max_pixels", "maxPixels", "3000", 3600},
        {"set_capture_max_pixels", "maxPixels", "2000000", 2073600},
        {"set_capture_max_pixels", "maxPixels", "4294967295", 2073600},
        // Beyond 32 bits the count saturates: 2^32 does not wrap round to 0 (no limit).
        {"set_capture_max_pixels", "maxPixels", "4294967296", 2073600},
        {"set_capture_max_pixels", "maxPixels", "4294967872", 2073600},
        {"set_capture_max_pixels", "maxPixels", "18446744073709551615", 2073600},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.setter) + " " + c.value;
        EXPECT_EQ(answer(c.setter, json::parse(std::string(R"({")") + c.param + R"(":)" + c.value + "}")), nullptr) << what;
        // The param names double as the keys under `screenCapture` in core.json, so `c.param`
        // serves for both; the getter alone has to be picked.
        const bool fps = std::string_view(c.param) == "fps";
        EXPECT_EQ(answer(fps ? "get_capture_fps" : "get_capture_max_pixels"), c.stored) << what;
        EXPECT_EQ(core_json()["screenCapture"][c.param], c.stored) << what;
    }
}

// A refused number must change neither the setting in force nor the saved file.
TEST_F(SettingsMethods, RefuseCaptureNumbersThatAreNoUnsignedIntegers) {
    // A valid call comes first so that core.json exists and there is a known text to compare with
    // at the end.
    ASSERT_EQ(answer("set_capture_fps", {{"fps", 20}}), nullptr);
    const std::string saved = core_json_text();
    // 5.0 is refused like 30.5: a JSON float does not count as an integer even when it is whole.
    for (const char* value : {"30.5", "5.0", "-5", "\"30\"", "null", "true", "[30]"}) {
        EXPECT_EQ(answer("set_capture_fps", json::parse(std::string(R"({"fps":)") + value + "}")), error_reply("Missing fps"))
            << value;
        EXPECT_EQ(answer("set_capture_max_pixels", json::parse(std::string(R"({"maxPixels":)") + value + "}")),
                  error_reply("Missing maxPixels"))
            << value;
    }
    EXPECT_EQ(answer("set_capture_fps"), error_reply("Missing fps"));
    // Params given as an array have no named members, so the number inside is not picked up by
    // position.
    EXPECT_EQ(answer("set_capture_max_pixels", json::array({2304})), error_reply("Missing maxPixels"));
    EXPECT_EQ(answer("get_capture_fps"), 20);
    EXPECT_EQ(answer("get_capture_max_pixels"), 2304);
    EXPECT_EQ(core_json_text(), saved);
}

// Names are matched with case and spaces intact. This is stricter than reading a stored
// configuration, where "GDI" is accepted for "gdi".
TEST_F(SettingsMethods, SetCaptureMethodTakesOnlyTheExactNames) {
    for (const char* name : {"gdi", "graphics", "dxgi"}) {
        EXPECT_EQ(answer("set_capture_method", {{"method", name}}), nullptr) << name;
        EXPECT_EQ(answer("get_capture_method"), name);
        EXPECT_EQ(core_json()["screenCapture"]["method"], name);
    }
    // The loop above ended on "dxgi"; going back to "gdi" means that a lenient reading of "DXGI"
    // would show up as a change.
    ASSERT_EQ(answer("set_capture_method", {{"method", "gdi"}}), nullptr);
    const std::string saved = core_json_text();
    for (const char* name : {"DXGI", "Gdi", " gdi", "mirror", ""})
        EXPECT_EQ(answer("set_capture_method", {{"method", name}}), error_reply(std::string("Unknown capture method: ") + name));
    // A value that is not a text is reported as missing, while a text that is no known name is
    // quoted back in the error.
    EXPECT_EQ(answer("set_capture_method", {{"method", 0}}), error_reply("Missing param: method"));
    EXPECT_EQ(answer("set_capture_method"), error_reply("Missing param: method"));
    EXPECT_EQ(answer("get_capture_method"), "gdi");
    EXPECT_EQ(core_json_text(), saved);
}

// Each call must do four things: switch the setting, save it, publish one event and record one
// telemetry event.
TEST_F(SettingsMethods, SetLinkedControlSavesAnnouncesAndReports) {
    // Subscribed before the first call, because a receiver sees what is published after it
    // subscribed.
    auto receiver = context.broadcaster->subscribe();
    // No controller is attached in this test, so the announced device list is empty;
    // `device_count` is 0 below for the same reason.
    const auto devices_changed = std::pair<std::string, json>("devices-changed", json::array());
    struct Case {
        json params;
        bool enabled;
    };
    // A `sourcePort` of the wrong type or of an unknown device does not fail the call: the switch
    // is still set and saved.
    const Case cases[] = {
        {{{"enabled", true}}, true},
        {{{"enabled", "true"}}, false},  // only JSON true turns it on
        {{{"enabled", true}, {"sourcePort", 5}}, true},
        {json::object(), false},
        {{{"enabled", true}, {"sourcePort", "COM9"}, {"outputId", "strip"}}, true},  // no such device
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the comparison below sees one event and not the sum of the
        // earlier ones.
        telemetry->clear();
        EXPECT_EQ(answer("set_linked_control", c.params), nullptr) << c.params;
        EXPECT_EQ(answer("get_linked_control"), json({{"enabled", c.enabled}})) << c.params;
        EXPECT_EQ(core_json()["linkedControl"], c.enabled) << c.params;
        EXPECT_EQ(events(receiver), (std::vector{devices_changed})) << c.params;
        EXPECT_EQ(telemetry->events(), (std::vector<RecordingTelemetry::Event>{
                                           {"linked_control_toggled", {{"device_count", 0}, {"enabled", c.enabled}}}}))
            << c.params;
    }
}

// Two devices with two outputs each show that the effect of one output on the source device ends
// up on both whole devices.
TEST_F(SettingsMethods, TurningLinkedControlOnCopiesTheChosenScopeToEveryDevice) {
    // The effect "wave" has to be in the catalog before `set_scope_effect` is asked for it, so
    // this object is made first and kept for the whole test.
    manager::ScopedEffectCatalog catalog(
        std::make_shared<manager::FakeEffectCatalog>(manager::FakeEffectCatalog{}.add("wave", {{"speed", 1}})));
    for (const char* port : {"A", "B"}) {
        auto c = std::make_unique<manager::testing::FakeController>();
        c->port_ = port;
        c->serial_ = port;
        c->outputs_ = {manager::testing::linear_output("o1", 4), manager::testing::linear_output("o2", 4)};
        // The table takes over the controller, so `c` must not be used after this line.
        ASSERT_TRUE(manager::attach_controller(context.manager->table, std::move(c), manager::ControllerOrigin::native));
    }
    // Set on output o2 of A alone. B starts without any effect, so one found there later can only
    // have been copied.
    ASSERT_TRUE(manager::engine::set_scope_effect(*context.manager, "A", "o2", std::nullopt, "wave", context.broadcaster));
    // Reads the effect of the device as a whole, not that of one output.
    const auto effect_of = [&](const char* port) {
        return manager::engine::get_device(*context.manager, port)->mode.effective_effect_id;
    };

    // Off, or on without a source port: nothing is copied.
    EXPECT_EQ(answer("set_linked_control", {{"enabled", false}, {"sourcePort", "A"}, {"outputId", "o2"}}), nullptr);
    // An output without a `sourcePort` names no device to copy from, so the switch goes on and B
    // keeps having no effect.
    EXPECT_EQ(answer("set_linked_control", {{"enabled", true}, {"outputId", "o2"}}), nullptr);
    EXPECT_EQ(effect_of("B"), std::nullopt);

    EXPECT_EQ(answer("set_linked_control", {{"enabled", true}, {"sourcePort", "A"}, {"outputId", "o2"}}), nullptr);
    // The source changes too: A now has, as a whole device, the effect that had been set on its
    // o2.
    EXPECT_EQ(effect_of("A"), "wave");
    EXPECT_EQ(effect_of("B"), "wave");
}

// The setter hands the bindings to the tray and waits for its answer, so they are saved when the
// tray accepts them. A refusal, an invalid config or a closed channel leaves the applied bindings
// and core.json as they were.
TEST_F(SettingsMethods, SetShortcutsConfigAppliesThroughTheTrayAndSaves) {
    const json bindings = json::parse(R"({"bindings":[{"action":"turn_all_lights_off","accelerator":" F7 "}]})");
    // One binding goes in and five come out: " F7 " is trimmed, and the actions that were not
    // given are listed without an accelerator.
    const json applied = json::parse(R"({"bindings":[{"action":"turn_all_lights_on"},
        {"accelerator":"F7","action":"turn_all_lights_off"},{"action":"toggle_all_lights"},
        {"action":"increase_all_brightness"},{"action":"decrease_all_brightness"}]})");

    // The tray registers the bindings it is given and answers.
    auto tray = [this](shortcut::ShortcutReply reply) {
        // Needs a thread of its own because `answer` blocks this one until the reply arrives.
        return std::thread([this, reply] {
            // The wait has a limit, so `join` returns and the test can fail normally when no
            // update is ever sent.
            if (auto update = updates->receive_for(10s)) (void)update->reply.try_send(reply);
        });
    };
    std::thread ok = tray({});
    EXPECT_EQ(answer("set_shortcuts_config", {{"config", bindings}}), applied);
    // Joined before the next tray thread starts, so that two threads never read from the one
    // receiver.
    ok.join();
    EXPECT_EQ(answer("get_shortcuts_config"), applied);
    EXPECT_EQ(core_json()["shortcuts"], applied);

    const std::string saved = core_json_text();
    std::thread refused = tray(std::unexpected(std::string("Hot key F8 is taken by another program")));
    // The empty list would have unbound F7. As the tray refuses it, the getter further down must
    // still show F7.
    EXPECT_EQ(answer("set_shortcuts_config", {{"config", {{"bindings", json::array()}}}}),
              error_reply("Hot key F8 is taken by another program"));
    refused.join();
    EXPECT_EQ(answer("set_shortcuts_config"), error_reply("Missing param: config"));
    // A config that is null gets a parse error, unlike one that is left out, which is reported as
    // missing.
    EXPECT_EQ(answer("set_shortcuts_config", {{"config", nullptr}}),
              error_reply("Invalid shortcuts config: invalid type: null, expected struct ShortcutConfigDto"));
    // The expected text comes from the parser itself, so this checks that its error is passed on
    // behind the prefix and does not pin the wording.
    EXPECT_EQ(answer("set_shortcuts_config", {{"config", {{"bindings", {{{"action", "explode"}}}}}}}).value("error", ""),
              "Invalid shortcuts config: " +
                  api::shortcut_config_from_value(json::parse(R"({"bindings":[{"action":"explode"}]})")).error());
    EXPECT_EQ(answer("get_shortcuts_config"), applied);
    EXPECT_EQ(core_json_text(), saved);

    updates.reset();  // the tray is gone
    EXPECT_EQ(answer("set_shortcuts_config", {{"config", bindings}}),
              error_reply("Failed to queue shortcut update: channel closed"));
}

// Follows one choice through the answer, the process state and telemetry.json. Unlike a failed
// core.json save, a failed save here is returned to the caller.
TEST_F(SettingsMethods, SetTelemetryEnabledPersistsTheChoiceAndReportsAFailedSave) {
    // Written before the client starts, which reads its initial state from this file; the first
    // getter call expects that true.
    test::write_file(config_dir() / "telemetry.json", R"({"distinctId":"d","enabled":true})");
    // Nobody calls `run` on it, so work posted to its executor stays queued and no event is sent.
    boost::asio::io_context idle;  // the client's tasks never run
    telemetry::init_telemetry(config_dir(), telemetry::TelemetryHost{idle.get_executor(), idle.get_executor(),
                                                                     telemetry::AnalyticsSettings{"http://127.0.0.1:9", "k"},
                                                                     {}, {}});
    // Reads the file anew at each call, so it shows what a restart would find and not what the
    // process remembers.
    const auto stored = [&] { return json::parse(test::read_file(config_dir() / "telemetry.json"))["enabled"]; };
    EXPECT_EQ(answer("get_telemetry_enabled"), true);

    EXPECT_EQ(answer("set_telemetry_enabled", {{"enabled", false}}), nullptr);
    EXPECT_EQ(answer("get_telemetry_enabled"), false);
    EXPECT_EQ(stored(), false);
    EXPECT_EQ(answer("set_telemetry_enabled", {{"enabled", true}}), nullptr);
    EXPECT_EQ(answer("get_telemetry_enabled"), true);
    EXPECT_EQ(stored(), true);
    // A real boolean is demanded here; `set_linked_control` takes the text "true" as off instead
    // of refusing it.
    for (const json& value : {json(1), json("false"), json(nullptr)})
        EXPECT_EQ(answer("set_telemetry_enabled", {{"enabled", value}}), error_reply("Missing param: enabled")) << value;
    EXPECT_EQ(answer("set_telemetry_enabled"), error_reply("Missing param: enabled"));
    EXPECT_EQ(answer("get_telemetry_enabled"), true);

    // An opt-out that cannot be written would be undone by the next start: the user is told,
    // and telemetry is off in this process all the same.
    fs::create_directory(config_dir() / "telemetry.json.tmp");
    // The new text goes to a .tmp file first. The folder standing at that name makes the write
    // fail while telemetry.json itself stays untouched.
    EXPECT_EQ(answer("set_telemetry_enabled", {{"enabled", false}}),
              error_reply("Failed to create telemetry config '" + (config_dir() / "telemetry.json.tmp").string() +
                    "': Is a directory"));
    EXPECT_EQ(answer("get_telemetry_enabled"), false);
    // The two states now differ on purpose: off in this process, still true on disk.
    EXPECT_EQ(stored(), true);
    // The host holds executors of `idle`, a local variable, so it has to be released before `idle`
    // is destroyed at the end of the test.
    telemetry::release_telemetry_host();
}

TEST_F(SettingsMethods, AFailedCoreConfigSaveIsOnlyLogged) {
    fs::create_directories(config_dir() / "core.json.tmp");  // the write cannot create its file
    // Created before the call, so that the warning falls within the time it watches.
    const test_support::LogWatch log;
    // The call succeeds although nothing could be saved: the new rate is in force and lasts for
    // this process.
    EXPECT_EQ(answer("set_capture_fps", {{"fps", 12}}), nullptr);
    EXPECT_EQ(answer("get_capture_fps"), 12);
    EXPECT_TRUE(log.saw("WARN core_lib::server::handler failed to save core config"));
    EXPECT_FALSE(fs::exists(config_dir() / "core.json"));
}

// A valid locale gives exactly one event. The first read empties the receiver, so the last check
// covers the two refused calls alone.
TEST_F(SettingsMethods, SetLocalePublishesTheLocale) {
    auto receiver = context.broadcaster->subscribe();
    EXPECT_EQ(answer("set_locale", {{"locale", "de"}}), nullptr);
    EXPECT_EQ(events(receiver), (std::vector<std::pair<std::string, json>>{{"locale-changed", {{"locale", "de"}}}}));
    EXPECT_EQ(answer("set_locale", {{"locale", 5}}), error_reply("Missing param: locale"));
    EXPECT_EQ(answer("set_locale"), error_reply("Missing param: locale"));
    EXPECT_TRUE(events(receiver).empty());
}

TEST_F(SettingsMethods, OpenCoreConfigDirHandsTheFolderToTheFileManagerAsOneArgument) {
    // A folder name that a shell would split, expand and run.
    const fs::path dir = tmp.path() / "my config; $(touch pwned) `id` *";
    // Points the manager at the oddly named folder, which is then removed so that the method has
    // to create it itself.
    context.manager = manager::preload_device_configs(dir);
    fs::remove_all(dir);
    EXPECT_EQ(answer("open_core_config_dir"), nullptr);
    EXPECT_TRUE(fs::is_directory(dir));  // made again first
    // The recorder ends each argument with a line break. One line holding the complete name proves
    // that it was neither split nor expanded.
    EXPECT_EQ(opener_args(), dir.string() + "\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

// Two separate failures: the folder cannot be made, and the folder is fine but the file manager
// cannot be started.
TEST_F(SettingsMethods, OpenCoreConfigDirReportsWhatFails) {
    // A regular file stands where a parent folder is needed, so creating anything below it fails
    // with "Not a directory".
    test::write_file(tmp.path() / "file", "");
    context.manager = manager::preload_device_configs(tmp.path() / "file" / "config");
    EXPECT_EQ(answer("open_core_config_dir"), error_reply("Failed to create config dir: Not a directory"));

    context.manager = manager::preload_device_configs(config_dir());
    fs::remove(tmp.path() / "bin" / "xdg-open");
    // PATH is narrowed to the folder that has just lost its `xdg-open`, so one installed on the
    // machine cannot be found instead.
    testing::ScopedEnv no_opener("PATH", (tmp.path() / "bin").string());
    EXPECT_EQ(answer("open_core_config_dir"), error_reply("Failed to open directory: No such file or directory"));
}

// Without DISPLAY there is no X server to ask. The caller must get that reason and not an empty
// list.
TEST_F(SettingsMethods, GetDisplaysAnswersWhyTheDisplaysCannotBeListed) {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(answer("get_displays"), error_reply("Screen capture OS error (XOpenDisplay): DISPLAY is not set"));
}

TEST_F(SettingsMethods, GetAudioDevicesListsTheSoundServersDevices) {
    // A private sound server with one known sink makes the list predictable whatever hardware the
    // machine has; where it cannot be started the test is skipped.
    testing::PrivatePulseServer pulse({"velkora_settings"});
    if (!pulse.ready()) GTEST_SKIP() << "pulseaudio could not be started";
    // The default output comes first under index 4294967295, the largest 32-bit value, which keeps
    // it apart from the real device at index 0.
    EXPECT_EQ(answer("get_audio_devices"), json::parse(R"([{"index":4294967295,"kind":"Output","name":"Default Output"},
                  {"index":0,"kind":"Output","name":"velkora_settings"}])"));
}

// Applies stored settings straight to the process-wide screen capture, then saves and loads them
// to see what reaches the file.
TEST(ApplyCoreConfig, PutsTheStoredSettingsInForceWithinTheirLimits) {
    test::TempDir tmp;
    auto manager = manager::preload_device_configs(tmp.path());
    auto shortcuts = shortcut::new_shortcut_state();
    // A reference to the object the whole process shares, not a copy: `apply_core_config` changes
    // what `screen` shows.
    auto& screen = *resource::screen::process_screen_capture();
    struct Case {
        api::ScreenCaptureConfigDto stored;
        api::ScreenCaptureConfigDto in_force;
    };
    // Stored values get the same limits as the setters apply: 2000000 pixels snap to 2073600, a
    // rate of 0 becomes 1 and 200 becomes 60.
    const Case cases[] = {
        {{2000000, 0, "gdi"}, {2073600, 1, "gdi"}},
        {{0, 200, "graphics"}, {0, 60, "graphics"}},
        {{2304, 30, "dxgi"}, {2304, 30, "dxgi"}},
        // An unknown method leaves the one in force; a stored name is read in any case.
        {{576, 24, "mirror"}, {576, 24, "dxgi"}},
        {{576, 24, "GDI"}, {576, 24, "gdi"}},
    };
    for (const Case& c : cases) {
        // Each case starts from Dxgi. Without this the "mirror" case would keep whatever method
        // the case before it had left in force.
        screen.set_capture_method(resource::screen::CaptureMethod::Dxgi);
        api::CoreConfigDto config;
        config.screen_capture = c.stored;
        apply_core_config(*manager, *shortcuts.state, config);
        EXPECT_EQ(screen.config(), c.in_force) << c.stored.method;
    }

    api::CoreConfigDto config;
    config.linked_control = true;
    config.shortcuts.bindings = {{api::ShortcutAction::ToggleAllLights, " Ctrl+Alt+L "}};
    apply_core_config(*manager, *shortcuts.state, config);
    EXPECT_TRUE(manager::is_linked_control_enabled(*manager));
    const auto stored = shortcut::current_shortcut_config(*shortcuts.state);
    ASSERT_EQ(stored.bindings.size(), 5u);
    EXPECT_EQ(stored.bindings[2].accelerator, "Ctrl+Alt+L");
    EXPECT_FALSE(stored.bindings[0].accelerator);
    // Applying a configuration stores the bindings but sends the tray no update. The error must be
    // `empty`, which also shows that the channel is still open.
    EXPECT_TRUE(shortcuts.updates.try_receive().error() == util::RecvError::empty);  // nothing registered

    // The next save writes what is in force, with the built-in method for the unknown one.
    config.screen_capture = {3600, 15, "mirror"};
    apply_core_config(*manager, *shortcuts.state, config);
    save_core_config(*manager, *shortcuts.state);
    // Read back through the real loader, so the saved file must also be one that the next start
    // can parse.
    auto saved = manager::load_core_config(tmp.path());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->screen_capture, (api::ScreenCaptureConfigDto{3600, 15, "dxgi"}));
    EXPECT_TRUE(saved->linked_control);
    // The file holds the full normalised list, with all five actions and the trimmed accelerator,
    // not the single binding that was given.
    EXPECT_EQ(saved->shortcuts, stored);
    EXPECT_EQ(saved->schema_version, api::default_core_config().schema_version);
}

}  // namespace
}  // namespace velkora::server
