/*
 * Tests the logger from the call that logs a record to the bytes in its outputs. A record that
 * passes the filter becomes one JSON object, which goes to core.log as a readable line, to all.log
 * as base64 text followed by a comma, and to stderr if the console is on. The installed logger is
 * shared by the whole process and a second init is refused, so the fixture resets it around each
 * test. The filter variable is read during init, so a test that needs it sets it before calling
 * init.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "logging/log_file.hpp"
#include "platform/thread_name.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
namespace logging = velkora::logging;
using nlohmann::ordered_json;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggerTest : public ::testing::Test {
protected:
    // The filter variable is removed first, since a value from the surrounding shell would change
    // which records appear. The reset drops a logger left by an earlier test, without which init
    // would fail.
    void SetUp() override {
        ::unsetenv(std::string(logging::kLogFilterEnv).c_str());
        logging::reset_logging_for_tests();
        dir_ = fs::temp_directory_path() / ("velkora-logger-" + std::to_string(std::random_device{}()));
        fs::remove_all(dir_);
    }
    // Logging is reset before the folder is deleted, so no installed logger still refers to it.
    void TearDown() override {
        logging::reset_logging_for_tests();
        ::unsetenv(std::string(logging::kLogFilterEnv).c_str());
        fs::remove_all(dir_);
    }

    // The default limit of 5 MiB keeps rotation out of the ordinary tests, and the console is off
    // so that captured stderr holds nothing but what a test looks for. A failed assertion here
    // returns from this helper, not from the calling test.
    void init(std::uint64_t limit = 5 * 1024 * 1024) {
        logging::LogConfig config;
        config.log_dir = dir_;
        config.max_file_size = limit;
        config.console = false;
        ASSERT_TRUE(logging::init_logging(config).has_value());
    }

    std::vector<std::string> core_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read(dir_ / "core.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Turns all.log back into records. The base64 alphabet has no comma, so each comma ends
    // exactly one record: in "QQ==,Qg==," the pieces start at 0 and 5.
    std::vector<ordered_json> all_records() const {
        const std::string text = read(dir_ / "all.log");
        std::vector<ordered_json> records;
        // The loop below ignores text after the last comma, so a record without its closing comma
        // has to be caught here.
        EXPECT_TRUE(text.empty() || text.back() == ',');
        std::size_t start = 0;
        for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
            records.push_back(ordered_json::parse(velkora::test::decode_base64(std::string_view(text).substr(start, comma - start))));
        return records;
    }

    fs::path dir_;
};

// ordered_json keeps the order of the keys in the text, which makes the order of the written
// fields testable.
std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST_F(LoggerTest, RecordReachesBothFilesInItsJsonForm) {
    init();
    // The expected source line is that of the statement directly below, so nothing may be put
    // between the two.
    const int line = __LINE__ + 1;
    VLOG_WARN("core_lib::server", "websocket handshake failed", {{"error", "bad origin"}, {"port", 38967}, {"ok", false}});
    // Covers an empty message and the less usual field types: a path, a fraction and an optional
    // without a value.
    VLOG_INFO("VelkoraCore", "", {{"config_dir", fs::path("/tmp/x")}, {"ratio", 0.5}, {"missing", std::optional<int>{}}});

    const auto records = all_records();
    ASSERT_EQ(records.size(), 2u);
    const auto& r = records[0];
    // The caller's fields stand in the order of the call, between the message and the target.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"timestamp", "level", "message", "error", "port", "ok", "target",
                                                    "filename", "line_number", "threadName"}));
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_EQ(r["message"], "websocket handshake failed");
    EXPECT_EQ(r["error"], "bad origin");
    EXPECT_EQ(r["port"], 38967);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["target"], "core_lib::server");
    EXPECT_EQ(r["filename"], "core/tests/logging/logger_test.cpp");
    EXPECT_EQ(r["line_number"], line);
    EXPECT_EQ(r["threadName"], "main");
    const std::string ts = r["timestamp"];
    // Date, T, time, dot, six fraction digits and Z: 10 + 1 + 8 + 1 + 6 + 1 = 27 characters.
    ASSERT_EQ(ts.size(), 27u) << ts;
    EXPECT_EQ(ts[10], 'T');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.back(), 'Z');

    // An empty message leaves its key out altogether, while an empty optional is written as null.
    EXPECT_FALSE(records[1].contains("message"));
    EXPECT_EQ(records[1]["config_dir"], "/tmp/x");
    EXPECT_TRUE(records[1]["missing"].is_null());

    const auto lines = core_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Twelve characters from position 11 are the time with milliseconds. The last three digits are
    // cut off, not rounded.
    EXPECT_EQ(lines[0], ts.substr(11, 12) + " WARN core_lib::server websocket handshake failed");
    // The first 12 characters are the time, which varies. With no message the line falls back to
    // the sorted field list, where the null field is dropped and filename shows up as an ordinary
    // field.
    EXPECT_EQ(lines[1].substr(12), " INFO VelkoraCore config_dir=/tmp/x, filename=core/tests/logging/logger_test.cpp, ratio=0.5");
}

TEST_F(LoggerTest, DisabledRecordsEvaluateNothing) {
    init();
    int evaluated = 0;
    // The counter reveals whether a field expression ran. The macros must test the level before
    // they build the fields, or disabled logging would still pay for its arguments.
    auto costly = [&] { return ++evaluated; };
    VLOG_DEBUG("core_lib::manager", "frame", {{"n", costly()}});
    VLOG_TRACE("core_lib::manager", "frame", {{"n", costly()}});
    EXPECT_EQ(evaluated, 0);
    VLOG_INFO("core_lib::manager", "frame", {{"n", costly()}});
    EXPECT_EQ(evaluated, 1);
    EXPECT_FALSE(logging::enabled(logging::Level::debug, "core_lib::manager"));
    EXPECT_EQ(core_lines().size(), 1u);
}

TEST_F(LoggerTest, EnvironmentFilterReplacesTheDefault) {
    ::setenv(std::string(logging::kLogFilterEnv).c_str(), "warn,core_lib::server=debug,nonsense", 1);
    // Bad filter items are reported on stderr while init runs, so the capture has to start before
    // it.
    testing::internal::CaptureStderr();
    init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ignoring `nonsense`: invalid level `nonsense`, expected one of \"off\", \"error\", \"warn\", "
                   "\"info\", \"debug\", \"trace\"\n");
    // The plain functions go through the same filter as the macros.
    logging::debug("core_lib::server::ws", "shown");
    logging::info("core_lib::manager", "hidden");
    logging::warn("core_lib::manager", "shown too");
    const auto lines = core_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("DEBUG core_lib::server::ws shown"), std::string::npos);
    EXPECT_NE(lines[1].find("WARN core_lib::manager shown too"), std::string::npos);
}

TEST_F(LoggerTest, BlankEnvironmentFilterKeepsTheDefault) {
    ::setenv(std::string(logging::kLogFilterEnv).c_str(), "  ", 1);
    init();
    // A variable holding just spaces counts as unset. If it were parsed as a filter without
    // directives, errors alone would pass and info would be off.
    EXPECT_TRUE(logging::enabled(logging::Level::info, "x"));
    EXPECT_FALSE(logging::enabled(logging::Level::debug, "x"));
}

TEST_F(LoggerTest, SecondInitFailsAndTheFirstDirectoryStays) {
    init();
    logging::LogConfig other;
    // A different folder makes it visible if the refused init had changed anything.
    other.log_dir = dir_ / "other";
    other.console = false;
    auto second = logging::init_logging(other);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "a global logger has already been installed");
    EXPECT_EQ(logging::current_log_dir(), dir_);
}

TEST_F(LoggerTest, WithoutUsableDirectoryOnlyTheConsoleIsLeft) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    logging::LogConfig config;
    // The parent of this path is a regular file, so the log folder cannot be created. Init still
    // succeeds, and the console setting is left at its default, which has to be on for the record
    // to appear.
    config.log_dir = dir_ / "file" / "logs";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(logging::init_logging(config).has_value());
    logging::info("VelkoraCore", "still logged");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(logging::current_log_dir().has_value());
    EXPECT_NE(err.find("velkora-core logger failed to open log file 'core.log': "), std::string::npos);
    EXPECT_NE(err.find("velkora-core logger failed to open log file 'all.log': "), std::string::npos);
    EXPECT_NE(err.find(R"("message":"still logged")"), std::string::npos);
}

TEST_F(LoggerTest, ConsoleCopyIsTheUncolouredJsonLine) {
    logging::LogConfig config;
    config.console = true;
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(logging::init_logging(config).has_value());
    // The capture starts after init, so it holds the record alone; parsing the text as one JSON
    // value would fail on extra output.
    testing::internal::CaptureStderr();
    logging::error("VelkoraCore", "boom", {{"code", -3}});
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("NO_COLOR");
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    const auto j = ordered_json::parse(err);
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["code"], -3);
}

TEST_F(LoggerTest, EmptyRecordTextWritesNothingAnywhere) {
    fs::create_directories(dir_);
    auto core = logging::open_log_file(dir_, "core", 0, 10);
    auto all = logging::open_log_file(dir_, "all", 0, 10);
    testing::internal::CaptureStderr();
    // Text that is empty, or empty once its trailing line breaks are removed, is dropped before it
    // reaches a file or the console.
    logging::format_log_line("", core.get(), all.get(), true);
    logging::format_log_line("\r\n\n", core.get(), all.get(), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fs::file_size(dir_ / "core.log"), 0u);
    EXPECT_EQ(fs::file_size(dir_ / "all.log"), 0u);

    // The line break is removed before encoding: the base64 text stands for the eight bytes of
    // "not json".
    logging::format_log_line("not json\r\n", core.get(), all.get(), false);
    EXPECT_EQ(read(dir_ / "core.log"), "- RAW - not json\n");
    EXPECT_EQ(read(dir_ / "all.log"), "bm90IGpzb24=,");
}

TEST_F(LoggerTest, LongThreadNamesAndSpansAreCarried) {
    init();
    // Linux keeps at most 15 characters of a thread name, so this name of 37 shows that the record
    // does not depend on what the system stores.
    auto worker = velkora::platform::spawn_named_thread("device-discovery-windows-devicechange", [] {
        // The spans live until the end of the thread function and nest. The record carries the
        // innermost one as span and the list from the outermost inwards as spans.
        logging::Span outer("discovery", {{"round", 2}});
        logging::Span inner("probe", {{"port", "COM3"}});
        logging::info("core_lib::manager::discovery", "probing");
    });
    ASSERT_TRUE(worker.has_value());
    worker->join();
    // Logged after the worker has ended, this record must not show the worker's spans.
    logging::info("core_lib::manager::discovery", "after");

    const auto records = all_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["threadName"], "device-discovery-windows-devicechange");
    EXPECT_EQ(records[0]["span"], (ordered_json{{"name", "probe"}, {"port", "COM3"}}));
    EXPECT_EQ(records[0]["spans"].size(), 2u);
    EXPECT_EQ(records[0]["spans"][0]["name"], "discovery");
    EXPECT_EQ(records[0]["spans"][0]["round"], 2);
    EXPECT_FALSE(records[1].contains("span"));
    EXPECT_FALSE(records[1].contains("spans"));
}

TEST_F(LoggerTest, TextsAreEscapedAndInvalidBytesReplaced) {
    init();
    // JSON escaping has to be undone exactly when the record is read back. The readable line keeps
    // the tab and the control byte as they are, since it flattens line breaks only.
    logging::info("core_lib::t", "quote \" backslash \\ tab \t nul \x01", {{"bytes", std::string_view("\xFF\xFE")}});
    const auto records = all_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["message"], "quote \" backslash \\ tab \t nul \x01");
    EXPECT_EQ(records[0]["bytes"], "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_NE(core_lines()[0].find(" INFO core_lib::t quote \" backslash \\ tab \t nul \x01"), std::string::npos);
}

TEST_F(LoggerTest, RotationAppliesToEachFileOnItsOwn) {
    // A limit of 600 bytes makes both files rotate within 20 records. Their sizes differ because
    // all.log holds base64 text, so each file rotates by its own count.
    init(600);
    for (int i = 0; i < 20; ++i) logging::info("core_lib::t", "a record long enough to fill the small files soon");
    EXPECT_TRUE(fs::exists(dir_ / "core.log.1"));
    EXPECT_TRUE(fs::exists(dir_ / "all.log.1"));
    EXPECT_LE(fs::file_size(dir_ / "all.log"), 600u);
    EXPECT_LE(fs::file_size(dir_ / "core.log"), 600u);
}

TEST_F(LoggerTest, DefaultDirectoryIsUnderTheLocalDataFolder) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied because the setenv call below may invalidate the pointer from getenv.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(logging::default_log_dir(), fs::path("/data/home/com.velkora.desktop/logs/core"));
    // The variable is put back, or removed if it was not set before, so later tests see the
    // original environment.
    if (before)
        ::setenv("XDG_DATA_HOME", before->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}
