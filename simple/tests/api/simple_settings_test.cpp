// The simple shell's app.json, its settings commands and its page commands, on temporary folders
// with a stand-in login entry.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "api/shell_log.hpp"
#include "host/page_bridge.hpp"
#include "host/permissions.hpp"
#include "simple/shell/api/app_config.hpp"
#include "simple/shell/api/commands.hpp"
#include "support/recording_log.hpp"
#include "support/test_files.hpp"

namespace velkora::simple::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::WindowCloseBehavior;

using shell::testing::read_text;
using RecordingSink = shell::testing::CapturedShellLog;
using TempDir = shell::testing::TempFolder;

void write_file(const fs::path& path, std::string_view text) { shell::testing::write_text(path, text); }

// A login entry in memory, counting the calls.
struct FakeLogin {
    // What the query reports and what a successful change sets. Tests write it directly to start
    // with an existing entry.
    bool enabled = false;
    // While set, the query fails with this text, whatever `enabled` holds.
    std::optional<std::string> query_error;
    // While set, both enable and disable fail with this text and leave `enabled` as it was.
    std::optional<std::string> change_error;
    int queries = 0, enables = 0, disables = 0;

    // The callbacks capture `this`, so the FakeLogin has to outlive each Autostart it gives out.
    // Several of them share one state and one set of counters, which lets a test call access()
    // anew for each step.
    Autostart access() {
        Autostart autostart;
        autostart.is_enabled = [this]() -> std::expected<bool, std::string> {
            ++queries;
            if (query_error) return std::unexpected(*query_error);
            return enabled;
        };
        autostart.enable = [this]() -> std::expected<void, std::string> {
            // Counted before the error is looked at, so a failed attempt shows in the counter as
            // well.
            ++enables;
            if (change_error) return std::unexpected(*change_error);
            enabled = true;
            return {};
        };
        autostart.disable = [this]() -> std::expected<void, std::string> {
            ++disables;
            if (change_error) return std::unexpected(*change_error);
            enabled = false;
            return {};
        };
        return autostart;
    }
};

// Stands in for the lookup of the running program's path and gives a fixed one, so the expected
// file does not depend on where the test binary lies.
std::function<std::expected<std::string, std::string>()> program(std::string path) {
    return [path] { return std::expected<std::string, std::string>(path); };
}

// Compared byte for byte, so key order, the two-space indent and the missing newline at the end
// are part of the check.
constexpr std::string_view kFirstStartFile = R"({
  "windowCloseBehavior": "ask",
  "minimizeToTray": null,
  "launchOnStartup": true,
  "frontendPath": "/opt/velkora/velkora-simple",
  "unpinnedExtensionPageIds": [],
  "localePreference": "",
  "favoriteEffectIds": []
})";

TEST(SimpleAppJson, FirstStartWritesEveryKeyWithThisProgram) {
    TempDir dir;
    shell::AppConfigCache cache;
    FakeLogin login;
    // launchOnStartup in the written file comes from the login entry. Setting it to true here
    // tells the queried state apart from a plain default of false.
    login.enabled = true;
    load_app_config_at_startup(dir.path(), cache, login.access(), program("/opt/velkora/velkora-simple"));
    EXPECT_EQ(read_text(dir.path() / "app.json"), kFirstStartFile);
    EXPECT_EQ(cache.window_close_behavior(), WindowCloseBehavior::ask);
    EXPECT_EQ(cache.cached_frontend_path(), "/opt/velkora/velkora-simple");
    // The write goes to app.json.tmp first, so a finished save must leave no file of that name.
    EXPECT_FALSE(fs::exists(dir.path() / "app.json.tmp"));
}

TEST(SimpleAppJson, StartUpTakesTheCloseBehaviourAndKeepsTheFullShellsKeys) {
    struct Case {
        std::string_view file;
        WindowCloseBehavior behavior;
    };
    // minimizeToTray decides only where windowCloseBehavior is missing or null: true gives
    // close_to_tray, false gives exit_app. With neither key the result is ask. In the fourth case
    // both are set and exit_app wins over the true.
    const Case cases[] = {
        {R"({"minimizeToTray":true})", WindowCloseBehavior::close_to_tray},
        {R"({"minimizeToTray":false})", WindowCloseBehavior::exit_app},
        {R"({"windowCloseBehavior":null,"minimizeToTray":true})", WindowCloseBehavior::close_to_tray},
        {R"({"windowCloseBehavior":"exit_app","minimizeToTray":true})", WindowCloseBehavior::exit_app},
        {R"({"frontendPath":null})", WindowCloseBehavior::ask},
        // A byte-order mark is taken as the start of the text.
        {"\xEF\xBB\xBF{\"windowCloseBehavior\":\"close_to_tray\"}", WindowCloseBehavior::close_to_tray},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "app.json", c.file);
        shell::AppConfigCache cache;
        FakeLogin login;
        // None of the files above names this program, so start-up has a path to store and rewrites
        // each of them. That is why the written form can be checked below.
        load_app_config_at_startup(dir.path(), cache, login.access(), program("/opt/velkora-simple"));
        EXPECT_EQ(cache.window_close_behavior(), c.behavior) << c.file;
        const auto written = json::parse(read_text(dir.path() / "app.json"));
        EXPECT_EQ(written["windowCloseBehavior"], shell::window_close_behavior_name(c.behavior)) << c.file;
        // The outcome is now stored under windowCloseBehavior, and minimizeToTray is emptied so
        // that the two keys cannot disagree at the next start.
        EXPECT_TRUE(written["minimizeToTray"].is_null()) << c.file;
    }

    // The full shell's keys are carried over as the file holds them; a key of a later version is not.
    TempDir dir;
    // The stored path, even without its outer spaces, names another program, which makes start-up
    // rewrite the file.
    write_file(dir.path() / "app.json", R"({"localePreference":"de","favoriteEffectIds":["rainbow","wave"],
        "unpinnedExtensionPageIds":["ext.a"],"futureKey":{"x":1},"frontendPath":"  /opt/velkora/velkora  "})");
    shell::AppConfigCache cache;
    FakeLogin login;
    load_app_config_at_startup(dir.path(), cache, login.access(), program("/opt/velkora/velkora-simple"));
    // The keys come out in the fixed order of the first-start file, not in the order of the input.
    // launchOnStartup is false because the fake login entry is off.
    EXPECT_EQ(read_text(dir.path() / "app.json"), R"({
  "windowCloseBehavior": "ask",
  "minimizeToTray": null,
  "launchOnStartup": false,
  "frontendPath": "/opt/velkora/velkora-simple",
  "unpinnedExtensionPageIds": [
    "ext.a"
  ],
  "localePreference": "de",
  "favoriteEffectIds": [
    "rainbow",
    "wave"
  ]
})");
}

TEST(SimpleAppJson, AnUnreadableFileIsSetAsideBeforeItIsReplaced) {
    // One bad part makes the whole text unreadable: a variant in the wrong case, null for a flag
    // or a string, a number in a list of strings, a key given twice, or a text that breaks off. A
    // valid "de" beside the bad part is therefore not carried into the new file.
    const std::string_view cases[] = {
        R"({"windowCloseBehavior":"Ask","localePreference":"de","favoriteEffectIds":["wave"]})",
        R"({"launchOnStartup":null,"localePreference":"de"})",
        R"({"localePreference":null})",
        R"({"favoriteEffectIds":["wave",3]})",
        R"({"localePreference":"de","localePreference":"fr"})",
        R"({"localePreference":"de",)",
    };
    for (std::string_view text : cases) {
        TempDir dir;
        write_file(dir.path() / "app.json", text);
        shell::AppConfigCache cache;
        FakeLogin login;
        // Created before the load, so that the record about the file set aside is caught.
        RecordingSink sink;
        load_app_config_at_startup(dir.path(), cache, login.access(), program("/opt/velkora-simple"));
        EXPECT_EQ(cache.window_close_behavior(), WindowCloseBehavior::ask) << text;
        // The new file holds the defaults; the user's bytes are kept beside it.
        const auto written = json::parse(read_text(dir.path() / "app.json"));
        EXPECT_EQ(written["localePreference"], "") << text;
        // The end of the name is not fixed, so the file is found by its prefix. Exactly one may
        // exist, and its bytes must equal the input even where that was not valid JSON.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("app.json.invalid-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(read_text(aside[0]), text);
        const auto records = sink.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].message, "[app_config] set aside an unreadable app.json");
    }
}

TEST(SimpleAppJson, FrontendPathIsWrittenOnlyWhenItChanges) {
    TempDir dir;
    // A file that already names this program is left as it is, byte for byte.
    const std::string compact = R"({"frontendPath":" /opt/velkora-simple ","localePreference":"de"})";
    // The stored path has outer spaces and matches only after trimming. A rewrite would show at
    // once, since saved files are indented and this one is a single line.
    write_file(dir.path() / "app.json", compact);
    shell::AppConfigCache cache;
    FakeLogin login;
    load_app_config_at_startup(dir.path(), cache, login.access(), program("/opt/velkora-simple"));
    EXPECT_EQ(read_text(dir.path() / "app.json"), compact);

    // Spaces and tabs alone trim down to nothing. The call is refused before a save, so the file
    // keeps its bytes.
    EXPECT_EQ(persist_frontend_path(dir.path(), cache, login.access(), std::string(" \t ")).error(), "frontendPath is empty");
    EXPECT_EQ(read_text(dir.path() / "app.json"), compact);
    ASSERT_TRUE(persist_frontend_path(dir.path(), cache, login.access(), std::string("/opt/velkora")));
    EXPECT_EQ(json::parse(read_text(dir.path() / "app.json"))["frontendPath"], "/opt/velkora");

    // A failed write puts the previous path back.
    const fs::path missing = dir.path() / "missing";
    // The folder does not exist and is not created by the save, so opening app.json.tmp fails. The
    // error names that temporary file, not app.json.
    auto failed = persist_frontend_path(missing, cache, login.access(), std::string("/opt/other"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to write app config '" + (missing / "app.json.tmp").string() + "': "))
        << failed.error();
    // The cache holds /opt/velkora from the successful call before, not /opt/other. Without the
    // roll-back a later save would store a path whose own save had failed.
    EXPECT_EQ(cache.cached_frontend_path(), "/opt/velkora");

    // Neither cache nor file holding a path leaves the key out.
    TempDir empty;
    shell::AppConfigCache fresh;
    // A save on its own, with no start-up before it, has no source for the path. The key is then
    // left out, not written as null or as an empty string.
    ASSERT_TRUE(save_merged_app_config(empty.path(), fresh, login.access()));
    const std::string text = read_text(empty.path() / "app.json");
    EXPECT_EQ(text.find("frontendPath"), std::string::npos);
    // The text ends with the closing brace on its own line and has no newline after it, as in the
    // first-start file.
    EXPECT_TRUE(text.ends_with("\n}") && !text.ends_with("}\n")) << text;
}

TEST(SimpleSettings, SetAppConfigChangesTheLoginEntryOnlyWhenItDiffers) {
    TempDir dir;
    shell::AppConfigCache cache;
    FakeLogin login;
    // The entry is on before the call and the request asks for on, so neither enable nor disable
    // may run.
    login.enabled = true;
    auto same = set_app_config(dir.path(), cache, login.access(), {WindowCloseBehavior::exit_app, true});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, (AppConfig{WindowCloseBehavior::exit_app, true}));
    EXPECT_EQ(login.enables + login.disables, 0);
    EXPECT_EQ(login.queries, 3);  // state, check, and the merge of app.json
    EXPECT_EQ(cache.window_close_behavior(), WindowCloseBehavior::exit_app);
    auto file = json::parse(read_text(dir.path() / "app.json"));
    EXPECT_EQ(file["windowCloseBehavior"], "exit_app");
    EXPECT_EQ(file["launchOnStartup"], true);

    // The entry is still on from the first half, so asking for off makes one disable call.
    auto off = set_app_config(dir.path(), cache, login.access(), {WindowCloseBehavior::close_to_tray, false});
    ASSERT_TRUE(off);
    EXPECT_EQ(login.disables, 1);
    // The close behaviour comes first, an order that a JSON object with sorted keys would not
    // give.
    EXPECT_EQ(app_config_json(*off).dump(), R"({"windowCloseBehavior":"close_to_tray","launchOnStartup":false})");
}

TEST(SimpleSettings, SetAppConfigFailuresPutTheCloseBehaviourBack) {
    // One failing call: `arrange` prepares the login entry, `missing_folder` makes the save fail,
    // and `error_start` is only a prefix because the rest of a write error comes from the system.
    struct Case {
        const char* name;
        std::function<void(FakeLogin&)> arrange;
        AppConfig requested;
        bool missing_folder;
        std::string error_start;
    };
    // The cases follow the order of the work: query, change of the login entry, save. A change
    // error that already begins with "Failed to enable autostart: " is passed on as it is and does
    // not get the prefix twice.
    const Case cases[] = {
        {"query", [](FakeLogin& l) { l.query_error = "bus gone"; }, {WindowCloseBehavior::exit_app, true}, false,
         "Failed to query autostart state: bus gone"},
        {"enable", [](FakeLogin& l) { l.change_error = "read-only"; }, {WindowCloseBehavior::exit_app, true}, false,
         "Failed to enable autostart: read-only"},
        {"enable, text already named", [](FakeLogin& l) { l.change_error = "Failed to enable autostart: disk full"; },
         {WindowCloseBehavior::exit_app, true}, false, "Failed to enable autostart: disk full"},
        {"disable", [](FakeLogin& l) { l.enabled = true; l.change_error = "busy"; }, {WindowCloseBehavior::exit_app, false},
         false, "Failed to disable autostart: busy"},
        {"save", [](FakeLogin&) {}, {WindowCloseBehavior::exit_app, false}, true, "Failed to write app config '"},
        // The login entry this call turned on is turned off again: neither half of the change stays.
        {"save after enabling", [](FakeLogin&) {}, {WindowCloseBehavior::exit_app, true}, true, "Failed to write app config '"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The missing folder is only what the call is given. The app.json written below always
        // lies in the existing one, so it can be compared after each case.
        const fs::path config = c.missing_folder ? dir.path() / "missing" : dir.path();
        write_file(dir.path() / "app.json", R"({"windowCloseBehavior":"close_to_tray"})");
        shell::AppConfigCache cache;
        // Differs from the exit_app that each case requests, so a close behaviour that was not put
        // back would be seen.
        cache.set_window_close_behavior(WindowCloseBehavior::close_to_tray);
        FakeLogin login;
        c.arrange(login);
        // Taken after `arrange`, because the disable case starts with the entry on.
        const bool enabled_before = login.enabled;
        RecordingSink sink;
        // In the last case the entry goes from off to on, the save fails, and the entry is turned
        // off again, so it ends as it began and the cache is back at close_to_tray.
        auto result = set_app_config(config, cache, login.access(), c.requested);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
        EXPECT_EQ(cache.window_close_behavior(), WindowCloseBehavior::close_to_tray) << c.name;
        EXPECT_EQ(login.enabled, enabled_before) << c.name;
        EXPECT_EQ(read_text(dir.path() / "app.json"), R"({"windowCloseBehavior":"close_to_tray"})") << c.name;
        // A failed save is logged exactly once, and the first field of the record carries the same
        // text that the caller gets.
        if (c.missing_folder) {
            const auto records = sink.records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, "[app_config] Failed to persist app config");
            EXPECT_EQ(records[0].target, "velkora_simple_lib::api::commands");
            EXPECT_EQ(records[0].fields.at(0).second, result.error());
        }
    }
}

TEST(SimpleSettings, GetAppConfigReadsTheLoginEntryAndNeverFails) {
    shell::AppConfigCache cache;
    cache.set_window_close_behavior(WindowCloseBehavior::exit_app);
    FakeLogin login;
    login.enabled = true;
    EXPECT_EQ(current_app_config(cache, login.access()), (AppConfig{WindowCloseBehavior::exit_app, true}));
    // The entry is still on, but a query that fails is answered with false and no error, so the
    // page gets its settings in any case.
    login.query_error = "unreadable";
    EXPECT_EQ(current_app_config(cache, login.access()), (AppConfig{WindowCloseBehavior::exit_app, false}));

    // The page's form: missing keys take defaults, other keys are skipped, wrong kinds are refused.
    EXPECT_EQ(parse_app_config(json::parse(R"({"localePreference":5})")), (AppConfig{}));
    // Null is a wrong kind for the flag, not a missing key, so no default is taken for it.
    EXPECT_FALSE(parse_app_config(json::parse(R"({"launchOnStartup":null})")));
    // Variant names are compared with their case, so "Ask" is unknown although "ask" is valid.
    EXPECT_EQ(parse_app_config(json::parse(R"({"windowCloseBehavior":"Ask"})")).error(),
              "unknown variant `Ask`, expected one of `ask`, `close_to_tray`, `exit_app`");
}

// The commands through the bridge, as the page in window "main" calls them.
class SimpleCommandsTest : public ::testing::Test {
protected:
    // Wires the commands to the fixture's own cache, login entry and folder. The "config" folder
    // is not created here, so that a test can see open_shell_config_dir make it.
    void SetUp() override {
        context_ = std::make_shared<SimpleCommandContext>();
        context_->config_dir = dir_.path() / "config";
        context_->connection = std::make_shared<shell::CoreConnectionState>();
        context_->connection->set_ready("ws://127.0.0.1:5000");
        context_->core_process = std::make_shared<shell::CoreProcess>();
        context_->cache = &cache_;
        context_->autostart = login_.access();
        // Notes the folder instead of opening it on the desktop, and reports success.
        context_->open_folder = [this](const fs::path& folder) -> std::expected<void, std::string> {
            opened_.push_back(folder);
            return {};
        };
        for (auto& [name, handler] : simple_commands(context_)) bridge_.add_command(name, handler);
    }

    // Calls a command as the app's own page in "main". The callback writes to a local variable, so
    // the answer has to come before bridge_.call returns. If none came, the test fails and the
    // caller gets the error "no answer" instead of an empty optional.
    shell::CallResult call(std::string_view name, const json& args = json::object()) {
        shell::Caller caller;
        caller.origin = shell::PageOrigin::local;
        caller.window_label = "main";
        std::optional<shell::CallResult> answer;
        bridge_.call(name, args, caller, [&](shell::CallResult result) { answer = std::move(result); });
        EXPECT_TRUE(answer) << name;
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    // The order of the members matters. They are destroyed from the last to the first, so the
    // bridge with its handlers goes before the context, and the context before the cache and login
    // entry that it points to. The bridge also takes permissions_ on construction, which must
    // exist by then.
    TempDir dir_;
    shell::AppConfigCache cache_;
    FakeLogin login_;
    std::vector<fs::path> opened_;
    std::shared_ptr<SimpleCommandContext> context_;
    shell::PermissionTable permissions_;
    shell::PageBridge bridge_{permissions_, "main"};
};

TEST_F(SimpleCommandsTest, AnswerTheNineCommands) {
    // Compares the registered commands with the list of names, so adding to one without the other
    // fails here.
    EXPECT_EQ(simple_commands(context_).size(), simple_command_names.size());
    EXPECT_EQ(call("get_core_ws_connection")->dump(), R"({"wsUrl":"ws://127.0.0.1:5000"})");
    // These commands take no arguments, so a "config" of the wrong kind is ignored here, though
    // set_app_config would refuse it.
    EXPECT_EQ(call("get_core_ws_connection", {{"config", 1}})->dump(), R"({"wsUrl":"ws://127.0.0.1:5000"})");
    EXPECT_EQ(call("get_app_config", {{"config", 1}})->dump(), R"({"windowCloseBehavior":"ask","launchOnStartup":false})");
    EXPECT_EQ(*call("get_shell_config_dir"), (dir_.path() / "config").string());
    const auto info = call("get_system_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size(), 4u);
    EXPECT_TRUE(info->contains("osPlatform") && info->contains("arch"));

    // The command creates the missing folder before it asks for it to be opened, and answers null.
    EXPECT_TRUE(call("open_shell_config_dir")->is_null());
    EXPECT_TRUE(fs::is_directory(dir_.path() / "config"));
    EXPECT_EQ(opened_, std::vector<fs::path>{dir_.path() / "config"});

    fs::create_directories(context_->config_dir);
    const auto set = call("set_app_config", {{"config", {{"windowCloseBehavior", "exit_app"}, {"launchOnStartup", true}}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->dump(), R"({"windowCloseBehavior":"exit_app","launchOnStartup":true})");
    // The fake entry starts off and the request asks for on, which makes exactly one enable call.
    EXPECT_EQ(login_.enables, 1);
}

TEST_F(SimpleCommandsTest, RejectBadArgumentsAndUnknownNames) {
    // Missing keys, unknown variants and wrong kinds are all refused before the command runs. The
    // string "0" is not converted to a number, and negative values do not fit. 4294967296 is 2^32,
    // one more than an unsigned 32-bit width can hold.
    const std::pair<std::string_view, json> rejected[] = {
        {"set_app_config", json::object()},
        {"set_app_config", {{"config", {{"windowCloseBehavior", "never"}}}}},
        {"execute_window_close_action", json::object()},
        {"execute_window_close_action", {{"action", "quit"}}},
        {"select_screen_region", json::object()},
        {"select_screen_region", {{"displayIndex", -1}}},
        {"select_screen_region", {{"displayIndex", "0"}}},
        {"select_screen_region", {{"displayIndex", 0}, {"displayWidth", 4294967296ull}}},
        {"select_screen_region", {{"displayIndex", 0}, {"displayHeight", -3}}},
    };
    for (const auto& [name, args] : rejected) {
        const auto answer = call(name, args);
        ASSERT_FALSE(answer) << name << " " << args.dump();
        // The argument that the error has to name. Where a width or height is given, displayIndex
        // is a valid 0, so the fault lies in the size.
        const std::string key = name == "set_app_config"                ? "config"
                                : name == "execute_window_close_action" ? "action"
                                : args.contains("displayWidth")         ? "displayWidth"
                                : args.contains("displayHeight")        ? "displayHeight"
                                                                        : "displayIndex";
        EXPECT_TRUE(answer.error().starts_with("invalid args `" + key + "` for command `" + std::string(name) + "`: "))
            << answer.error();
    }
    EXPECT_EQ(call("set_app_config", json::object()).error(),
              "invalid args `config` for command `set_app_config`: command set_app_config missing required key config");
    // The refused set_app_config calls must not have saved anything.
    EXPECT_FALSE(fs::exists(context_->config_dir / "app.json"));

    // "ask" cannot settle a close request; a switch without `velkora` beside the shell writes nothing.
    bool exited = false;
    context_->exit_app = [&](int) { exited = true; };
    EXPECT_EQ(call("execute_window_close_action", {{"action", "ask"}}).error(),
              "window close request cannot be resolved with 'ask'");
    // Neither "bin" nor a program in it exists, so the switch fails at its check for `velkora`
    // beside this path, before it could store a new frontend path or ask for the exit.
    context_->exe_path = dir_.path() / "bin" / "velkora-simple";
    EXPECT_EQ(call("switch_to_advanced_ui").error(),
              "Advanced UI executable not found: " + (dir_.path() / "bin" / "velkora").string());
    EXPECT_FALSE(exited);
    EXPECT_FALSE(fs::exists(context_->config_dir / "app.json"));

    // "Get_App_Config" shows that names are matched with their case. The other three are not among
    // this shell's commands and get the same answer.
    for (std::string_view name : {"switch_to_simple_ui", "Get_App_Config", "scan_layout_presets", "get_frontend_launch_options"})
        EXPECT_EQ(call(name).error(), "Command " + std::string(name) + " not found");

    // Only the app's own page in window "main" is served.
    shell::Caller stranger;
    // The origin is as good as in call(), so only the window label can be the ground for the
    // refusal.
    stranger.origin = shell::PageOrigin::local;
    stranger.window_label = "screen-region-overlay";
    std::optional<shell::CallResult> answer;
    bridge_.call("get_shell_config_dir", json::object(), stranger, [&](shell::CallResult result) { answer = result; });
    ASSERT_TRUE(answer && !*answer);
    // The command exists, and the text differs from the "not found" above, so the caller is told
    // of a refusal and not of an unknown name.
    EXPECT_EQ(answer->error(), "Command get_shell_config_dir not allowed from this page");
}

TEST(SimpleShellLog, LinesNameTheSimpleShell) {
    // The identity holds for the whole process, so it is put back at the end of the test. It is
    // set before the files are opened because it carries the log's file name.
    shell::set_shell_log_identity({"velkora-simple", "velkora_simple_lib", "velkora-simple.log"});
    TempDir dir;
    auto files = shell::ShellLogFiles::open(dir.path());
    ASSERT_TRUE(files);
    shell::set_shell_log_sink(files->get());
    shell::shell_log(shell::LogLevel::info, "app starting");
    shell::shell_log(shell::LogLevel::warn, "[app_config] failed to sync frontendPath", {{"err", "Current frontend path is empty"}});
    // Debug is below what the log keeps. If the line were written, the count of two records below
    // would fail.
    shell::shell_log(shell::LogLevel::debug, "dropped");
    shell::LogRecord page;
    // A target that begins with "webview:" sends the record to webview.log, so it does not count
    // among the shell's own lines.
    page.target = "webview:info@velkora://app/assets/index.js:1:1";
    page.message = R"({"event":"scope.effect.set_failed"})";
    files->get()->write(page);
    // The sink is a plain pointer into `files`, so it is cleared while `files` still exists.
    // Otherwise a later log call would reach a destroyed object.
    shell::set_shell_log_sink(nullptr);
    shell::set_shell_log_identity({});

    std::istringstream lines(read_text(dir.path() / "velkora-simple.log"));
    std::vector<json> records;
    // Each line is parsed on its own, so a record that broke over two lines would fail here.
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    // The info and the warn record remain: the debug one was dropped and the page's went to the
    // other file.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["app"], "velkora-simple");
    EXPECT_EQ(records[0]["target"], "velkora_simple_lib");
    EXPECT_EQ(records[0]["module"], "velkora_simple_lib");
    EXPECT_EQ(records[0]["message"], "app starting");
    EXPECT_EQ(records[0]["version"], "3.0.1");
    EXPECT_EQ(records[0]["pid"], ::getpid());
    EXPECT_EQ(records[1]["level"], "WARN");
    EXPECT_EQ(records[1]["kv"], json({{"err", "Current frontend path is empty"}}));
    const auto page_lines = read_text(dir.path() / "webview.log");
    ASSERT_FALSE(page_lines.empty());
    // The whole file is parsed as one JSON text, which works only if it holds exactly one record.
    const auto page_record = json::parse(page_lines);
    EXPECT_EQ(page_record["app"], "velkora-simple");
    // The page's message was JSON in a string and is stored as an object, so its fields can be
    // read without a second parse.
    EXPECT_EQ(page_record["message"], json({{"event", "scope.effect.set_failed"}}));
    // The shell's lines went to the file named by the identity, and no second log under the other
    // name was started.
    EXPECT_FALSE(fs::exists(dir.path() / "velkora.log"));
}

}  // namespace
}  // namespace velkora::simple::api
