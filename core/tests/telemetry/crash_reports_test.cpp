/*
 * Follows a crash from the dying process to the event that reports it: the crash hook writes a
 * report file, a later call takes that file, its stack text is parsed into frames, and the report
 * becomes the properties of an exception event. Parsed frames run from outermost to innermost, the
 * reverse of the stack text. The death tests crash a child process, and the parent then looks at
 * the files left in the shared folder. One test parses the real stack of this build, so it needs
 * debug information with file names and line numbers.
 */
#include "telemetry/crash_reports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "platform/fatal.hpp"
#include "support/core_process.hpp"
#include "telemetry/telemetry.hpp"

namespace velkora::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Error code, location, stack trace and thread name are left unset, so a test adds just those it
// is about. The fixed time lets whole objects be compared.
api::PendingExceptionReport report(std::string kind, std::string component) {
    api::PendingExceptionReport r;
    r.kind = std::move(kind);
    r.component = std::move(component);
    r.message = "it failed";
    r.captured_at_unix_ms = 1700000000123;
    return r;
}

TEST(TruncateText, CountsCharactersNotBytes) {
    // Exactly at the limit the text is returned unchanged. One character more cuts it back to
    // 1024, and the suffix is added on top, so the result is longer than the limit.
    const std::string exact(1024, 'a');
    EXPECT_EQ(truncate_text(exact, 1024), exact);
    EXPECT_EQ(truncate_text(exact + "b", 1024), exact + "...(truncated)");
    std::string accents;
    for (int i = 0; i < 1025; ++i) accents += "\xc3\xa9";  // é
    // Each character takes two bytes: 1025 of them are 2050 bytes, and the cut after 1024
    // characters falls at byte 2048. Counting bytes would have cut at half of that.
    EXPECT_EQ(truncate_text(accents, 1024), accents.substr(0, 2048) + "...(truncated)");
    // 2048 bytes but only 1024 characters, so nothing is cut.
    EXPECT_EQ(truncate_text(accents.substr(0, 2048), 1024), accents.substr(0, 2048));
}

TEST(FrameLocation, ShortensThePathToTheFirstKnownFolder) {
    using L = FrameLocation;
    // Line and column are split off from the right, so the colon of a drive letter stays in the
    // path. A part that is no number, such as ? or x, leaves its value empty, and so does
    // 4294967296, one more than 32 bits can hold. With fewer than two colons, or no path before
    // them, there is no location at all. In the c++ path the cut is made at c++, although include
    // comes earlier.
    const std::pair<std::string_view, std::optional<L>> cases[] = {
        {R"(C:\w\app\core\src\engine\run:10:5)", L{"core/src/engine/run", 10, 5}},
        {"/opt/builds/velkora/src/core/x.cpp:3:4", L{"core/x.cpp", 3, 4}},  // "core" before "src"
        {"/a/b/c/d/e.cpp:1:2", L{"c/d/e.cpp", 1, 2}},                        // no known folder: the last three
        {"../../core/src/telemetry/client.cpp:12:?", L{"core/src/telemetry/client.cpp", 12, std::nullopt}},
        {"/usr/include/c++/12/bits/std_function.h:591:?", L{"c++/12/bits/std_function.h", 591, std::nullopt}},
        {"/usr/include/boost/asio/impl/post.hpp:1:+2", L{"include/boost/asio/impl/post.hpp", 1, 2}},
        {"/opt/shell/src/main.ts:7:1", L{"shell/src/main.ts", 7, 1}},
        {"./one.cpp:1:1", L{"one.cpp", 1, 1}},
        {"file:x:5", L{"file", std::nullopt, 5}},
        {"a:b:c:4294967296:1", L{"a:b:c", std::nullopt, 1}},
        {"//:1:1", L{"//", 1, 1}},  // no segments: the path as it is
        {"file:10", std::nullopt},
        {":1:2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_frame_location(text), expected) << text;
}

TEST(FrameLocation, LibraryFramesAreNotTheCores) {
    EXPECT_TRUE(frame_in_app("velkora::telemetry::track_event", "core/src/telemetry/client.cpp"));
    EXPECT_FALSE(frame_in_app("operator()", "c++/12/bits/std_function.h"));
    EXPECT_FALSE(frame_in_app("post", "include/boost/asio/impl/post.hpp"));
    // The name alone can rule a frame out: std:: makes it a library frame although the path is one
    // of the core's. The two calls after this one do the same with an empty path.
    EXPECT_FALSE(frame_in_app("std::thread::_M_run()", "core/x.cpp"));
    EXPECT_FALSE(frame_in_app("__gnu_cxx::__exchange_and_add(int volatile*, int)", ""));
    EXPECT_FALSE(frame_in_app("boost::asio::detail::scheduler::run()", ""));
    // A name in boost::asio is enough to rule a frame out, but boost::json is not: with a path
    // that shows no library folder it counts as the core's.
    EXPECT_TRUE(frame_in_app("boost::json::parse", "x/y/z.hpp"));
}

TEST(StackFrames, ParseFrameAndPositionLinesOutermostFirst) {
    // Six lines have the colon of a frame line, and four become frames: 0, 1, 2 and the one with
    // nothing before its colon. "not a frame" is no number and "3:" has no name, so both are
    // skipped. The position line at the top has no frame to belong to. Both kinds of line end and
    // a blank line must be accepted.
    const std::string text =
        "      at /ignored/before/any/frame.cpp:1:1\r\n"
        "   0: velkora::inner()\n"
        "      at /w/core/src/inner.cpp:10:?\r\n"
        "\n"
        "   1: std::__invoke_impl<void>()\n"
        "      at /usr/include/c++/12/bits/invoke.h:61:?\n"
        "      at /usr/include/c++/12/bits/invoke.h:96:?\n"  // a later position replaces the earlier
        "   2: main\n"
        "not a frame: line\n"
        ": unnumbered\n"
        "3:\n";
    const auto frames = parse_stack_frames(text);
    ASSERT_EQ(frames.size(), 4u);
    // The last two values are in_app and resolved. A frame without a position has both false, even
    // if its name is not a library's.
    EXPECT_EQ(frames[0], (ExceptionFrame{"unnumbered", std::nullopt, std::nullopt, std::nullopt, false, false}));
    EXPECT_EQ(frames[1], (ExceptionFrame{"main", std::nullopt, std::nullopt, std::nullopt, false, false}));
    EXPECT_EQ(frames[2], (ExceptionFrame{"std::__invoke_impl<void>()", "c++/12/bits/invoke.h", 96, std::nullopt, false, true}));
    EXPECT_EQ(frames[3], (ExceptionFrame{"velkora::inner()", "core/src/inner.cpp", 10, std::nullopt, true, true}));
}

TEST(StackFrames, ParseTheStackTextOfThisBuild) {
    // The call has to stand directly in the test body: the checks below expect this very function
    // as the innermost frame, so the text must not begin with the capturing function's own frames.
    const std::string stack = platform::capture_stack_trace();
    const auto frames = parse_stack_frames(stack);
    ASSERT_GT(frames.size(), 3u) << stack;
    const auto& innermost = frames.back();
    // Inlined frames carry their plain names.
    EXPECT_NE(innermost.function.find("TestBody"), std::string::npos) << stack;
    // The build's full path is shortened here as in the tests above, so this holds only if the
    // sources lie in a folder named core.
    EXPECT_EQ(innermost.filename, "core/tests/telemetry/crash_reports_test.cpp");
    EXPECT_TRUE(innermost.lineno.has_value());
    EXPECT_TRUE(innermost.in_app);
    EXPECT_TRUE(innermost.resolved);
    EXPECT_FALSE(frames.front().in_app) << stack;  // the outermost is the C library's start
}

TEST(ExceptionEvent, AReportWithoutStackGetsOneFrameNamedAfterTheComponent) {
    // Compares the whole object, so an added or missing key fails too. The kind runtime_error
    // becomes the type RuntimeError, and unset values are written as null instead of being left
    // out. The made-up frame counts as in the app although it is not resolved.
    const auto properties = exception_event_properties(report("runtime_error", "core-runtime"));
    EXPECT_EQ(properties,
              json({{"$exception_list",
                     {{{"type", "RuntimeError"},
                       {"value", "it failed"},
                       {"mechanism", {{"handled", false}, {"synthetic", true}}},
                       {"stacktrace",
                        {{"type", "raw"},
                         {"frames", {{{"platform", "custom"}, {"lang", "cpp"}, {"function", "core-runtime"},
                                      {"filename", nullptr}, {"lineno", nullptr}, {"colno", nullptr},
                                      {"resolved", false}, {"in_app", true}}}}}}}}},
                    {"$exception_level", "error"},
                    {"exception_kind", "runtime_error"},
                    {"component", "core-runtime"},
                    {"message", "it failed"},
                    {"error_code", nullptr},
                    {"location", nullptr},
                    {"thread_name", nullptr},
                    {"captured_at_unix_ms", 1700000000123}}));
}

TEST(ExceptionEvent, TheFallbackFrameTakesTheLocationAndTheTypeTheErrorCode) {
    auto crash = report("panic", "");
    crash.location = "core/src/runtime/core_main.cpp:177:9";
    // Stack text is present but holds no frame line, so the fallback frame is built just as for a
    // report without a stack.
    crash.stack_trace = "no frames in here";
    crash.thread_name = "main";
    auto properties = exception_event_properties(crash);
    const auto& exception = properties["$exception_list"][0];
    EXPECT_EQ(exception["type"], "Panic");
    EXPECT_EQ(exception["mechanism"]["synthetic"], false);
    const auto& frame = exception["stacktrace"]["frames"][0];
    EXPECT_EQ(frame["function"], "Panic");  // no component: the type
    // The fallback frame gets the location split into file, line and column, and counts as
    // resolved because of it. The event's own location property below keeps the text in one piece.
    EXPECT_EQ(frame["filename"], "core/src/runtime/core_main.cpp");
    EXPECT_EQ(frame["lineno"], 177);
    EXPECT_EQ(frame["colno"], 9);
    EXPECT_EQ(frame["resolved"], true);
    EXPECT_EQ(properties["$exception_level"], "fatal");
    EXPECT_EQ(properties["location"], "core/src/runtime/core_main.cpp:177:9");
    EXPECT_EQ(properties["thread_name"], "main");

    const std::pair<std::optional<std::string>, std::string> types[] = {
        {std::nullopt, "Panic"}, {"", "Panic"}, {"E_BIND", "E_BIND"}};
    // A non-empty error code replaces the type made from the kind; an empty one counts as absent.
    for (const auto& [code, type] : types) {
        crash.error_code = code;
        EXPECT_EQ(exception_type(crash), type);
    }
    // Empty parts between underscores are dropped: only runtime and error remain, each with a
    // capital.
    EXPECT_EQ(exception_type(report("__runtime__error_", "x")), "RuntimeError");
}

class PendingReports : public ::testing::Test {
protected:
    // The message is pasted into the json text as it is, so it must not contain quotes or
    // backslashes.
    void write(std::string_view name, std::string_view message) {
        test::write_file(dir.path() / name,
                         R"({"kind":"panic","component":"core","message":")" + std::string(message) + R"(","capturedAtUnixMs":1})");
    }
    test::TempDir dir;
};

TEST_F(PendingReports, TheExceptionFileComesFirstAndIsDeleted) {
    write("telemetry_exception.json", "newer");
    write("telemetry_crash.json", "older");
    // One call takes one report and deletes only the file it came from; the crash file waits for
    // the next call.
    EXPECT_EQ(take_pending_exception_report(dir.path())->message, "newer");
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry_exception.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "telemetry_crash.json"));
    EXPECT_EQ(take_pending_exception_report(dir.path())->message, "older");
    EXPECT_FALSE(take_pending_exception_report(dir.path()));
}

TEST_F(PendingReports, AnUnreadableExceptionFileStaysAndTheCrashFileIsRead) {
    // Message and time are missing, so this is valid json but no valid report.
    test::write_file(dir.path() / "telemetry_exception.json", R"({"kind":"panic","component":"core"})");
    write("telemetry_crash.json", "older");
    EXPECT_EQ(take_pending_exception_report(dir.path())->message, "older");
    EXPECT_TRUE(fs::exists(dir.path() / "telemetry_exception.json"));
    // The crash file is used up and the broken file is still there: it yields nothing again, yet
    // it did not keep the other file from being read.
    EXPECT_FALSE(take_pending_exception_report(dir.path()));
}

// Telemetry on (or off) in this process, with a client whose tasks never run.
void start_idle_telemetry(const fs::path& dir, bool enabled, boost::asio::io_context& idle) {
    // Must be written before init_telemetry, which takes the on or off choice from it.
    test::write_file(dir / "telemetry.json",
                     std::string(R"({"distinctId":"d","enabled":)") + (enabled ? "true" : "false") + "}");
    init_telemetry(dir, TelemetryHost{idle.get_executor(), idle.get_executor(), AnalyticsSettings{"http://127.0.0.1:9", "k"}, {}, {}});
}

// The threadsafe style would run the test again from its start in the child, with a new fixture,
// and the parent could then look for the report in a different folder.
class CrashHookDeathTest : public ::testing::Test {
protected:
    // The child of a fast death test shares this folder's name with the test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    test::TempDir dir;
};

TEST_F(CrashHookDeathTest, AFatalErrorWhileEnabledLeavesTheReportOnce) {
    // The block runs in the child. The hook set first has to survive install_crash_hook and run
    // before the fatal message is printed: the pattern wants its line ahead of "boom", with any
    // lines between.
    EXPECT_EXIT(
        {
            boost::asio::io_context idle;
            start_idle_telemetry(dir.path(), true, idle);
            platform::set_crash_hook([](const platform::FatalReport&) { std::fprintf(stderr, "previous hook\n"); });
            install_crash_hook(dir.path());
            install_crash_hook(dir.path() / "elsewhere");  // installs nothing
            platform::fatal("boom");
        },
        ::testing::ExitedWithCode(platform::kFatalExitStatus), "previous hook\n(.|\n)*boom");
    // Nothing the child changed in memory reaches the parent, so the file is the evidence for all
    // that follows.
    const auto text = test::read_file(dir.path() / "telemetry_exception.json");
    const auto saved = api::parse_exception_report_json(text);
    ASSERT_TRUE(saved) << text;
    EXPECT_EQ(saved->kind, "panic");
    EXPECT_EQ(saved->component, "core");
    EXPECT_EQ(saved->message, "boom");
    EXPECT_FALSE(saved->handled);
    EXPECT_EQ(saved->thread_name, "main");
    EXPECT_TRUE(saved->location && saved->location->starts_with("core/tests/telemetry/crash_reports_test.cpp:")) << text;
    EXPECT_GT(saved->captured_at_unix_ms, 0u);
    ASSERT_TRUE(saved->stack_trace);
    const auto frames = parse_stack_frames(*saved->stack_trace);
    ASSERT_FALSE(frames.empty());
    // The test's own frame may stand anywhere in the list, with frames of the fatal call further
    // in, so all of them are searched.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const ExceptionFrame& f) {
        return f.filename == "core/tests/telemetry/crash_reports_test.cpp" && f.in_app;
    })) << *saved->stack_trace;
    // In the file an unset error code is left out altogether, whereas the event properties carry
    // it as null.
    EXPECT_EQ(text.find("errorCode"), std::string::npos);
    // No temporary file may remain beside the finished report, and the second install must not
    // even have created its folder.
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry_exception.json.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(CrashHookDeathTest, AFatalErrorWhileDisabledLeavesNothing) {
    EXPECT_EXIT(
        {
            boost::asio::io_context idle;
            start_idle_telemetry(dir.path(), false, idle);
            install_crash_hook(dir.path());
            platform::fatal("boom");
        },
        ::testing::ExitedWithCode(platform::kFatalExitStatus), "boom");
    // The hook was installed here as well, so it is the disabled setting that keeps the report
    // from being written. The process ends with the same status and message either way.
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry_exception.json"));
}

}  // namespace
}  // namespace velkora::telemetry
