// The shell's files and command line: launch options, log lines and their rotation, app.json,
// the login entry and the system description.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "api/app_config.hpp"
#include "api/autostart.hpp"
#include "api/commands.hpp"
#include "api/launch_flags.hpp"
#include "api/shell_log.hpp"
#include "api/system_info.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::read_text;
using TempDir = testing::TempFolder;

// Has to create missing parent folders as well: the Autostart test writes bin/Launcher into a
// folder it never made.
void write_file(const fs::path& path, std::string_view text) { testing::write_text(path, text); }

TEST(LaunchFlags, ReadsThePortFromTheFirstWsPortOnly) {
    // A port is a decimal number from 1 to 65535; a plus sign and leading zeros are accepted. The
    // argument after the first --ws-port is its value whatever it looks like, and if it is no
    // port, a later --ws-port is not tried.
    const std::pair<std::vector<std::string>, std::optional<std::uint16_t>> cases[] = {
        {{"velkora", "--ws-port", "5000"}, 5000},
        {{"velkora", "--ws-port", "+5000"}, 5000},
        {{"velkora", "--ws-port", "05000"}, 5000},
        {{"velkora", "--ws-port", "65535"}, 65535},
        {{"velkora", "--ws-port", "0"}, std::nullopt},
        {{"velkora", "--ws-port", "65536"}, std::nullopt},
        {{"velkora", "--ws-port", "-1"}, std::nullopt},
        {{"velkora", "--ws-port", "abc"}, std::nullopt},
        {{"velkora", "--ws-port", ""}, std::nullopt},
        {{"velkora", "--ws-port", "+"}, std::nullopt},
        {{"velkora", "--ws-port"}, std::nullopt},
        {{"velkora", "--ws-port", "x", "--ws-port", "5000"}, std::nullopt},
        {{"velkora", "--ws-port", "--core-shutdown-ui"}, std::nullopt},
    };
    for (const auto& [args, port] : cases) {
        std::string shown;
        // The brackets make an empty argument visible in a failure message.
        for (const auto& arg : args) shown += "[" + arg + "]";
        EXPECT_EQ(parse_launch_flags(args).ws_port, port) << shown;
    }
    // An argument tried as the port's value still counts as a flag: --core-shutdown-ui gives no
    // port here, yet it requests the shutdown.
    const auto flags = parse_launch_flags({"velkora", "--ws-port", "--core-shutdown-ui", "--autostart-silent"});
    EXPECT_TRUE(flags.shutdown_request);
    EXPECT_TRUE(flags.silent_start);
    EXPECT_FALSE(flags.watermark);
    EXPECT_TRUE(parse_launch_flags({"--show-watermark"}).watermark);  // the program path is searched too
    // Flags are compared exactly, so other capitals do not match.
    EXPECT_FALSE(parse_launch_flags({"velkora", "--Core-Shutdown-UI", "--show-watermark "}).shutdown_request);
}

TEST(ShellLogLines, WriteTheRecordAsSortedCompactJson) {
    // Time, process id and thread name come in from outside the record, which makes the whole line
    // predictable.
    LogLineContext context{"2024-05-01 9:03:07.25 +00:00:00", 4242, std::string("core-startup")};
    LogRecord record;
    record.level = LogLevel::warn;
    record.target = "velkora_lib";
    record.module = "velkora_lib";
    record.message = "[app_config] failed to sync frontendPath";
    record.file = "shell/api/app_config.cpp";
    record.line = 12;
    // Strings, numbers and booleans keep their JSON type under `kv`, whereas the array is written
    // as the text "[1]". The keys come out sorted, so `list` moves ahead of `n`.
    record.fields = {{"err", "disk full"}, {"n", 3}, {"ok", true}, {"ratio", 0.5}, {"list", json::array({1})}};
    EXPECT_EQ(format_log_record(record, context),
              R"({"app":"velkora","file":"shell/api/app_config.cpp","kv":{"err":"disk full","list":"[1]","n":3,"ok":true,)"
              R"("ratio":0.5},"level":"WARN","line":12,"message":"[app_config] failed to sync frontendPath",)"
              R"("module":"velkora_lib","pid":4242,"target":"velkora_lib","thread":"core-startup",)"
              R"("ts":"2024-05-01 9:03:07.25 +00:00:00","version":"3.0.1"})");

    // A page message that is JSON is kept as JSON; items a record lacks are left out.
    LogRecord page;
    page.level = LogLevel::info;
    page.target = "webview:app";
    // The spaces around the object vanish, because the message is parsed and written anew as a
    // JSON value.
    page.message = R"(  {"a":1} )";
    EXPECT_EQ(format_log_record(page, LogLineContext{"t", 1, std::nullopt}),
              R"({"app":"velkora","level":"INFO","message":{"a":1},"pid":1,"target":"webview:app","ts":"t","version":"3.0.1"})");
    // This is not valid JSON, so it stays a plain string.
    page.message = "hello";
    EXPECT_NE(format_log_record(page, LogLineContext{"t", 1, std::nullopt}).find(R"("message":"hello")"), std::string::npos);
    // The byte 0xff cannot occur in UTF-8, so the record cannot be written as JSON. The line falls
    // back to level, target and raw message, so the text is still logged; time and process id are
    // left out.
    page.message = "bad \xff text";
    EXPECT_EQ(format_log_record(page, LogLineContext{"t", 1, std::nullopt}), "[INFO][webview:app] bad \xff text");
}

TEST(ShellLogLines, TimeStampsInUtcWithoutTrailingZeros) {
    using namespace std::chrono;
    const sys_days day = 2024y / May / 1;
    // Hours have no leading zero, while minutes and seconds have two digits. The fraction loses
    // its trailing zeros but keeps at least one digit: 250 ms becomes .25 and a full second .0.
    // The nanosecond case needs a system_clock that counts nanoseconds, as libstdc++'s does.
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {day + 9h + 3min + 7s + 250ms, "2024-05-01 9:03:07.25 +00:00:00"},
        {day + 23h + 59min + 59s + 123456789ns, "2024-05-01 23:59:59.123456789 +00:00:00"},
        {day, "2024-05-01 0:00:00.0 +00:00:00"},
        {day + 1us, "2024-05-01 0:00:00.000001 +00:00:00"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(log_timestamp(time), text);
}

TEST(ShellLogFiles, SplitPageRecordsAndRotateKeepingTen) {
    TempDir dir;
    // At most 1000 bytes per file and ten rotated files beside the current one.
    auto files = ShellLogFiles::open(dir.path() / "logs", LogFileLimits{1000, 10});
    ASSERT_TRUE(files) << files.error();
    LogRecord record;
    record.target = "velkora_lib";
    record.message = std::string(200, 'x');
    LogRecord page;
    page.target = "webview:app";
    page.message = "from the page";
    LogRecord debug = record;
    debug.level = LogLevel::debug;
    (*files)->write(page);
    (*files)->write(debug);
    // Each message alone has 200 characters, so 60 records make more than 12000 bytes. The current
    // file and ten rotated ones hold at most 11 × 1000, so every rotated file must exist and the
    // oldest must have been dropped.
    for (int i = 0; i < 60; ++i) (*files)->write(record);

    // The target decides the file: a record of the page goes to webview.log and must not appear in
    // velkora.log as well.
    EXPECT_NE(read_text(dir.path() / "logs" / "webview.log").find("from the page"), std::string::npos);
    const std::string current = read_text(dir.path() / "logs" / "velkora.log");
    EXPECT_EQ(current.find("from the page"), std::string::npos);
    EXPECT_LE(current.size(), 1000u);
    for (int n = 1; n <= 10; ++n) {
        const auto rotated = dir.path() / "logs" / ("velkora." + std::to_string(n) + ".log");
        ASSERT_TRUE(fs::exists(rotated)) << rotated;
        EXPECT_LE(fs::file_size(rotated), 1000u);
        // The lower bound shows that a file is filled before it is rotated, not moved away after
        // one or two hundred bytes.
        EXPECT_GT(fs::file_size(rotated), 700u);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "velkora.11.log"));
    // Counting newlines shows that the current file holds at least one finished line after the
    // last rotation.
    std::size_t lines = 0;
    for (char c : current) lines += c == '\n';
    EXPECT_GE(lines, 1u);
}

// app.json as found on disk, what the shell makes of it, and the bytes the start-up writes.
struct AppJsonCase {
    const char* name;
    std::optional<std::string> file;  // none: no app.json
    // The close behaviour the cache must hold after start-up.
    WindowCloseBehavior behavior;
    // Whether the file found is refused and kept under a name beginning with app.json.invalid-.
    bool set_aside;
    // The exact bytes expected in app.json afterwards; empty means they are not compared for this
    // case.
    std::string written;
};

TEST(AppJson, StartUpReadsTheFileAndRecordsThisProgram) {
    const std::string self = "/opt/velkora/velkora";
    // The defaults as start-up saves them: fixed key order, two spaces of indent, empty lists as
    // [] and no newline at the end. A refused file leads to the same bytes as a missing one.
    const std::string plain = "{\n  \"windowCloseBehavior\": \"ask\",\n  \"launchOnStartup\": false,\n"
                              "  \"unpinnedExtensionPageIds\": [],\n  \"localePreference\": \"\",\n"
                              "  \"favoriteEffectIds\": [],\n  \"frontendPath\": \"/opt/velkora/velkora\"\n}";
    // The first six cases are accepted. A byte order mark is skipped, and minimizeToTray counts
    // only where windowCloseBehavior is absent or null: true becomes close_to_tray, false
    // exit_app. Unknown keys are dropped and a blank frontendPath is replaced. In the remaining
    // cases one bad value refuses the whole file, so even a valid "fr" beside it is lost and the
    // locale returns to "".
    const AppJsonCase cases[] = {
        {"missing", std::nullopt, WindowCloseBehavior::ask, false, plain},
        {"bom", "\xEF\xBB\xBF{\"windowCloseBehavior\":\"exit_app\"}", WindowCloseBehavior::exit_app, false,
         "{\n  \"windowCloseBehavior\": \"exit_app\",\n  \"launchOnStartup\": false,\n"
         "  \"unpinnedExtensionPageIds\": [],\n  \"localePreference\": \"\",\n"
         "  \"favoriteEffectIds\": [],\n  \"frontendPath\": \"/opt/velkora/velkora\"\n}"},
        {"legacy true", R"({"minimizeToTray":true})", WindowCloseBehavior::close_to_tray, false,
         "{\n  \"windowCloseBehavior\": \"close_to_tray\",\n  \"launchOnStartup\": false,\n"
         "  \"unpinnedExtensionPageIds\": [],\n  \"localePreference\": \"\",\n"
         "  \"favoriteEffectIds\": [],\n  \"frontendPath\": \"/opt/velkora/velkora\"\n}"},
        {"legacy false under null", R"({"windowCloseBehavior":null,"minimizeToTray":false})", WindowCloseBehavior::exit_app,
         false, ""},
        {"both keys", R"({"windowCloseBehavior":"ask","minimizeToTray":true})", WindowCloseBehavior::ask, false, ""},
        {"unknown key and lists",
         R"({"extra":{"x":[1]},"favoriteEffectIds":["rainbow","a\"b"],"localePreference":"de","frontendPath":"  "})",
         WindowCloseBehavior::ask, false,
         "{\n  \"windowCloseBehavior\": \"ask\",\n  \"launchOnStartup\": false,\n"
         "  \"unpinnedExtensionPageIds\": [],\n  \"localePreference\": \"de\",\n"
         "  \"favoriteEffectIds\": [\n    \"rainbow\",\n    \"a\\\"b\"\n  ],\n  \"frontendPath\": \"/opt/velkora/velkora\"\n}"},
        {"Ask in capitals", R"({"windowCloseBehavior":"Ask","localePreference":"fr"})", WindowCloseBehavior::ask, true, plain},
        {"null list", R"({"favoriteEffectIds":null,"localePreference":"fr"})", WindowCloseBehavior::ask, true, plain},
        {"null locale", R"({"localePreference":null})", WindowCloseBehavior::ask, true, plain},
        {"duplicate key", R"({"localePreference":"fr","localePreference":"de"})", WindowCloseBehavior::ask, true, plain},
        {"trailing text", R"({"localePreference":"fr"} x)", WindowCloseBehavior::ask, true, plain},
        {"NUL after the object", std::string(R"({"localePreference":"fr"})") + '\0' + "{}", WindowCloseBehavior::ask, true,
         plain},
        {"wrong type", R"({"launchOnStartup":"yes","localePreference":"fr"})", WindowCloseBehavior::ask, true, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) write_file(dir.path() / "app.json", *c.file);
        AppConfigCache cache;
        // The first function reads whether the login entry is on, the second switches it. Start-up
        // gets no second one here, so these cases run without changing the entry.
        AutostartAccess autostart{[] { return false; }, {}};
        // The last argument supplies this program's path, which start-up records as frontendPath
        // both in the file and in the cache.
        load_app_config_at_startup(dir.path(), cache, autostart, [&] { return std::expected<std::string, std::string>(self); });
        EXPECT_EQ(cache.window_close_behavior(), c.behavior);
        EXPECT_EQ(cache.cached_frontend_path(), self);
        const std::string written = read_text(dir.path() / "app.json");
        // Cases without expected bytes are still covered by the checks below on the line end, the
        // recorded path and the file set aside.
        if (!c.written.empty()) {
            EXPECT_EQ(written, c.written);
        }
        EXPECT_NE(written.back(), '\n');
        // What start-up writes must be readable by its own parser, or the next start would set the
        // file aside.
        EXPECT_EQ(parse_app_config_file(written).value().frontend_path, self);
        // Refused files are found by the beginning of their name, since the rest of it is not
        // fixed here. There must be exactly one for a refused file and none otherwise.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("app.json.invalid-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
        if (c.set_aside) {
            EXPECT_EQ(read_text(aside.front()), *c.file);  // the user's file, kept as it was
        }
        // The save goes through app.json.tmp, which is renamed over app.json, so none may be left
        // behind.
        EXPECT_FALSE(fs::exists(dir.path() / "app.json.tmp"));
    }
}

TEST(AppJson, SecondStartDoesNotRewriteAndAFolderWithoutSaveOnlyWarns) {
    TempDir dir;
    AutostartAccess autostart{[] { return false; }, {}};
    auto self = [] { return std::expected<std::string, std::string>("/opt/velkora/velkora"); };
    {
        AppConfigCache cache;
        // The first start finds no app.json and creates it. The cache dies with this block, so the
        // second start has only the file to go by.
        load_app_config_at_startup(dir.path(), cache, autostart, self);
    }
    const auto first = fs::last_write_time(dir.path() / "app.json");
    // The inode number reveals a rewrite even when the file's time is too coarse to show it,
    // because a save puts a new file in place of the old one.
    const auto inode = [&] {
        struct stat info {};
        ::stat((dir.path() / "app.json").c_str(), &info);
        return info.st_ino;
    };
    const auto before = inode();
    AppConfigCache again;
    load_app_config_at_startup(dir.path(), again, autostart, self);
    EXPECT_EQ(inode(), before);  // a save renames a new file over it
    EXPECT_EQ(fs::last_write_time(dir.path() / "app.json"), first);

    // A folder where the save cannot be made, for root too: its temporary file's name is taken by
    // a folder.
    TempDir locked;
    fs::create_directory(locked.path() / "app.json.tmp");
    AppConfigCache cache;
    // Nothing is returned or thrown when the save fails; the empty path in the cache is what shows
    // it.
    load_app_config_at_startup(locked.path(), cache, autostart, self);
    EXPECT_EQ(cache.cached_frontend_path(), std::nullopt);  // the failed save leaves the cache as it was
}

TEST(AppJson, SaveFailuresAreReportedAndLeaveTheCache) {
    TempDir dir;
    AppConfigCache cache;
    // Switching the entry succeeds, but reading it reports off every time. The last part of the
    // test relies on that difference.
    AutostartAccess autostart{[] { return false; }, [](bool) { return std::expected<void, std::string>(); }};
    AppConfig config;
    // Both values differ from the defaults, so a failed save that still reached the cache would
    // show up.
    config.window_close_behavior = WindowCloseBehavior::close_to_tray;
    config.locale_preference = "de";
    const auto missing = dir.path() / "no-such-folder";
    // The save does not create the configuration folder, so opening the temporary file inside it
    // fails. The message therefore names app.json.tmp and not app.json.
    auto saved = set_app_config(missing, cache, autostart, config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write app config '" + (missing / "app.json.tmp").string() +
                                 "': No such file or directory (os error 2)");
    EXPECT_EQ(cache.window_close_behavior(), WindowCloseBehavior::ask);
    EXPECT_EQ(cache.statics().locale_preference, "");

    // The login entry that the call turned on goes back off when app.json cannot be saved: the
    // page then reads the settings as they were, as its error says.
    bool entry_on = false;
    // A login entry that remembers its state, so switching it on and back can be followed through
    // `entry_on`.
    AutostartAccess login{[&] { return entry_on; }, [&](bool enable) {
                              entry_on = enable;
                              return std::expected<void, std::string>();
                          }};
    AppConfig with_login = config;
    with_login.launch_on_startup = true;
    EXPECT_FALSE(set_app_config(missing, cache, login, with_login));
    EXPECT_FALSE(entry_on);
    // The settings the page reads combine the cache with the state of the login entry. Both must
    // be back at their defaults for this to equal an empty AppConfig.
    EXPECT_EQ(current_app_config(cache, login), AppConfig{});

    auto persisted = persist_frontend_path(missing, cache, autostart, std::string("/opt/x"));
    EXPECT_FALSE(persisted);
    EXPECT_EQ(cache.cached_frontend_path(), std::nullopt);
    // A path of blanks is refused even though the folder exists and could be written to.
    EXPECT_EQ(persist_frontend_path(dir.path(), cache, autostart, std::string(" \t")).error(), "frontendPath is empty");

    // A refused login entry changes nothing either.
    AutostartAccess refusing{[] { return false; },
                             [](bool) { return std::expected<void, std::string>(std::unexpected("Failed to enable autostart: x")); }};
    config.launch_on_startup = true;
    EXPECT_EQ(set_app_config(dir.path(), cache, refusing, config).error(), "Failed to enable autostart: x");
    // The absence of app.json shows the order of steps: the login entry is switched first, and the
    // file is written only if that worked.
    EXPECT_FALSE(fs::exists(dir.path() / "app.json"));

    // This time the folder exists and the setter succeeds, so the same settings are saved and
    // reach the cache.
    auto done = set_app_config(dir.path(), cache, autostart, config);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->launch_on_startup);  // as read back from the login entry
    EXPECT_EQ(cache.window_close_behavior(), WindowCloseBehavior::close_to_tray);
    // The page's form has the same key order as the file but leaves out frontendPath, and it is
    // written without spaces.
    EXPECT_EQ(app_config_json(*done).dump(),
              R"({"windowCloseBehavior":"close_to_tray","launchOnStartup":false,"unpinnedExtensionPageIds":[],"localePreference":"de","favoriteEffectIds":[]})");
}

TEST(AppJson, PageConfigReaderAcceptsMissingKeysOnly) {
    // No keys at all give the defaults. A key that is present must hold a valid value: null is
    // refused for a known key but ignored for an unknown one.
    EXPECT_EQ(parse_app_config(json::object()).value(), AppConfig{});
    EXPECT_TRUE(parse_app_config(json{{"other", nullptr}}));
    EXPECT_FALSE(parse_app_config(json{{"localePreference", nullptr}}));
    EXPECT_FALSE(parse_app_config(json{{"windowCloseBehavior", "later"}}));
    // The list itself is fine, but an element that is no string refuses the whole object.
    EXPECT_FALSE(parse_app_config(json{{"favoriteEffectIds", {1}}}));
}

TEST(ShellCommands, RejectMalformedArguments) {
    // The context starts without a connection, which the first call of get_core_ws_connection
    // below depends on.
    auto context = std::make_shared<ShellCommandContext>();
    TempDir dir;
    context->config_dir = dir.path();
    AppConfigCache cache;
    // The context holds a plain pointer, so the cache must live as long as the handlers may use
    // it.
    context->cache = &cache;
    std::vector<fs::path> opened;
    // Records the folder instead of opening it on the desktop.
    context->open_folder = [&](const fs::path& folder) {
        opened.push_back(folder);
        return std::expected<void, std::string>();
    };
    auto commands = shell_commands(context);
    // Every published command name needs a handler; equal counts catch a missing or an extra one.
    ASSERT_EQ(commands.size(), shell_command_names.size());
    // Runs a command by name and returns its answer. The callback writes to a local variable, so
    // this suits only handlers that answer before they return; one that does not yields "no
    // answer", and its late callback would write to a variable that is gone.
    auto call = [&](std::string_view name, json args) {
        for (auto& [command, handler] : commands)
            if (command == name) {
                CallResult result = std::unexpected(std::string("no answer"));
                handler(args, [&](CallResult r) { result = std::move(r); });
                return result;
            }
        return CallResult(std::unexpected(std::string("not found")));
    };
    EXPECT_EQ(call("set_app_config", json::object()).error(),
              "invalid args `config` for command `set_app_config`: command set_app_config missing required key config");
    // "ask" is a valid close behaviour but no action that settles a close request, so it gets its
    // own error. "later" is no known value at all and fails as an argument.
    EXPECT_EQ(call("execute_window_close_action", json{{"action", "ask"}}).error(),
              "window close request cannot be resolved with 'ask'");
    EXPECT_NE(call("execute_window_close_action", json{{"action", "later"}}).error().find("invalid args `action`"),
              std::string::npos);
    // With no connection in the context the command fails at once instead of waiting.
    EXPECT_EQ(call("get_core_ws_connection", json::object()).error(),
              "state not managed for field `connection` on command `get_core_ws_connection`");
    EXPECT_EQ(call("resolve_extension_page_url", json{{"pagePath", "x"}}).error(),
              "invalid args `extId` for command `resolve_extension_page_url`: command resolve_extension_page_url missing "
              "required key extId");
    EXPECT_EQ(call("resolve_extension_page_url", json{{"extId", 5}, {"pagePath", "x"}}).error(),
              "invalid args `extId` for command `resolve_extension_page_url`: invalid type: an integer, expected a string");
    EXPECT_EQ(call("select_screen_region", json{{"displayIndex", -1}}).error(),
              "invalid args `displayIndex` for command `select_screen_region`: invalid type: an integer, expected u32");
    // The request is present but incomplete, so the error names the missing field inside it, not
    // the argument.
    EXPECT_EQ(call("save_layout_preset", json{{"request", {{"brand", "B"}}}}).error(),
              "invalid args `request` for command `save_layout_preset`: missing field `productName`");
    // Without a saved preset the answer is an empty list, not an error.
    EXPECT_EQ(call("scan_layout_presets", json::object()).value(), json::array());
    EXPECT_EQ(call("get_frontend_launch_options", json::object()).value(), (json{{"showWatermark", false}}));
    EXPECT_EQ(call("get_shell_config_dir", json::object()).value(), dir.path().string());

    // A command with nothing to report answers null. The layouts folder is created on the way, as
    // this test never made it.
    EXPECT_EQ(call("open_layouts_dir", json::object()).value(), nullptr);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dir.path() / "layouts");
    EXPECT_TRUE(fs::is_directory(dir.path() / "layouts"));

    // Set after the handlers were built, so they must look up the connection in the shared context
    // on each call and not keep a copy from the start.
    context->connection = std::make_shared<CoreConnectionState>();
    // Lives outside the loop because the callback may run long after the handler has returned; the
    // optional tells "not yet answered" from an answer.
    std::optional<CallResult> later;
    for (auto& [command, handler] : commands)
        if (command == "get_core_ws_connection") handler(json::object(), [&](CallResult r) { later = std::move(r); });
    EXPECT_FALSE(later);  // answered when the link resolves, not before
    // Runs the waiting callback before it returns, so `later` can be checked straight away. Once
    // the address is known, a new call is answered at once.
    context->connection->set_ready("ws://127.0.0.1:5000");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->value(), (json{{"wsUrl", "ws://127.0.0.1:5000"}}));
    EXPECT_EQ(call("get_core_ws_connection", json::object()).value(), (json{{"wsUrl", "ws://127.0.0.1:5000"}}));
}

TEST(Autostart, EntryOnATemporaryConfigFolder) {
    TempDir dir;
    const auto entry = dir.path() / "autostart" / std::string(autostart_entry_name);
    // A missing entry reads as off, and switching it off again still succeeds.
    EXPECT_FALSE(read_autostart_state(entry));
    EXPECT_TRUE(disable_autostart(entry));  // nothing to remove

    // A path with a space and the characters that need escaping in an Exec line: percent, double
    // quote, dollar, backtick and backslash. The program need not exist for the entry to be
    // written.
    const fs::path shell = dir.path() / "my apps" / "100%\"$`\\" / "velkora";
    ASSERT_TRUE(enable_autostart("Velkora", shell, entry));
    EXPECT_TRUE(read_autostart_state(entry));
    EXPECT_EQ(read_text(entry),
              "[Desktop Entry]\nType=Application\nName=Velkora\nExec=\"" + (dir.path() / "my apps").string() +
                  "/100%%\\\\\"\\\\$\\\\`\\\\\\\\/velkora\" --autostart-silent\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

    // By the desktop entry standard Hidden=true makes an entry count as deleted, so it reads as
    // off although the file is there.
    write_file(entry, read_text(entry) + "Hidden=true\n");
    EXPECT_FALSE(read_autostart_state(entry));
    ASSERT_TRUE(enable_autostart("Velkora", shell, entry));  // enabling clears the user's mark
    EXPECT_TRUE(read_autostart_state(entry));
    // Switching off removes the file and does not merely mark it.
    ASSERT_TRUE(disable_autostart(entry));
    EXPECT_FALSE(fs::exists(entry));

    // An entry the desktop's start-up settings turned off reads as off.
    ASSERT_TRUE(enable_autostart("Velkora", shell, entry));
    // 30 is the length of "X-GNOME-Autostart-enabled=true", so exactly that text is replaced and
    // its line end stays.
    write_file(entry, read_text(entry).replace(read_text(entry).find("X-GNOME-Autostart-enabled=true"), 30,
                                               "X-GNOME-Autostart-enabled=false"));
    EXPECT_FALSE(read_autostart_state(entry));
    ASSERT_TRUE(enable_autostart("Velkora", shell, entry));
    EXPECT_TRUE(read_autostart_state(entry));

    // The entry starts the shell itself, whatever else lies beside it in a shared program folder.
    write_file(dir.path() / "bin" / "Launcher", "#!/bin/sh\n");
    // Makes the neighbour a real executable, so that it would be a candidate if the entry looked
    // for another program to start.
    fs::permissions(dir.path() / "bin" / "Launcher", fs::perms::owner_all);
    ASSERT_TRUE(enable_autostart("Velkora", dir.path() / "bin" / "velkora", entry));
    EXPECT_NE(read_text(entry).find("Exec=\"" + (dir.path() / "bin" / "velkora").string() + "\" --autostart-silent\n"),
              std::string::npos)
        << read_text(entry);

    // Failures name the system's error with its number.
    write_file(dir.path() / "file", "");
    // "file" is a plain file, so no folder can be created below it and the system answers ENOTDIR,
    // number 20 on Linux.
    EXPECT_EQ(enable_autostart("Velkora", shell, dir.path() / "file" / "autostart" / "x.desktop").error(),
              "Failed to open autostart folder: Not a directory (os error 20)");
}

TEST(SystemInformation, FromOsReleaseAndUname) {
    const fs::path fixtures = VELKORA_SHELL_TEST_FIXTURES;
    // The sources are passed in, so the result does not depend on the machine that runs the test.
    SystemSources sources;
    sources.os_release = {fixtures / "os_release" / "debian"};
    sources.kernel_release = "6.1.0-18-amd64";
    sources.machine = "x86_64";
    // The build is the kernel release, not something from the os-release file. The keys keep this
    // fixed order and are not sorted as in the log lines.
    EXPECT_EQ(system_info_json(get_system_info(sources)).dump(),
              R"j({"osPlatform":"Debian GNU/Linux 12 (bookworm)","osVersion":"12","osBuild":"6.1.0-18-amd64","arch":"x86_64"})j");
    // The candidates are tried in order, and one that does not exist is passed over. With the
    // kernel release empty, the build "rolling" can only come from the second file.
    sources.os_release = {fixtures / "os_release" / "missing", fixtures / "os_release" / "minimal"};
    sources.kernel_release = "";
    const SystemInfo fallback = get_system_info(sources);
    EXPECT_EQ(fallback.os_platform, "Plain \\ OS");
    EXPECT_EQ(fallback.os_version, "unknown");
    EXPECT_EQ(fallback.os_build, "rolling");
    // With neither a file nor a kernel release the platform is plain "Linux" and the build
    // "unknown"; a lack of sources is no error.
    sources.os_release = {fixtures / "os_release" / "missing"};
    const SystemInfo none = get_system_info(sources);
    EXPECT_EQ(none.os_platform, "Linux");
    EXPECT_EQ(none.os_build, "unknown");
}

}  // namespace
}  // namespace velkora::shell
