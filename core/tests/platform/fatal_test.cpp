/*
 * Drives the fatal-error path in child processes and checks their exit code 101 and what they
 * wrote to standard error, since a fatal call does not return to its caller. Crash hooks installed
 * inside the children print what they receive, which is how the report's contents reach the
 * parent's regular expression. The last test ends nothing: it captures a stack trace in the test
 * process and checks the layout of its first frame.
 */
#include "platform/fatal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/thread_name.hpp"

namespace platform = velkora::platform;

namespace {

// The hook writes what it saw to standard error so that the death test can check it.
void install_echo_hook() {
    // A report without a location gets no " at file:line" part. The uncaught exception test relies
    // on this, as its pattern goes straight from the message to the thread name.
    platform::set_crash_hook([](const platform::FatalReport& r) {
        std::string text = "hook saw [" + std::string(r.message) + "]";
        if (r.location) text += " at " + std::string(r.file) + ":" + std::to_string(r.location->line());
        text += " thread " + std::string(r.thread_name.value_or("<none>"));
        text += r.stack_trace.empty() ? " without stack" : " with stack";
        std::fprintf(stderr, "%s\n", text.c_str());
    });
}

}  // namespace

class FatalDeathTest : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a plain fork, which matters once threads are involved.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, FatalRunsTheHookAndExitsWith101) {
    // The pattern also fixes the order of output: the hook's line comes first, then the standard
    // line, which adds the column to the position.
    EXPECT_EXIT(
        {
            install_echo_hook();
            platform::fatal("cannot determine config directory");
        },
        ::testing::ExitedWithCode(101),
        "hook saw \\[cannot determine config directory\\] at core/tests/platform/fatal_test.cpp:[0-9]+ thread main with stack"
        "(.|\n)*thread 'main' hit a fatal error at core/tests/platform/fatal_test.cpp:[0-9]+:[0-9]+: cannot determine config directory");
}

TEST_F(FatalDeathTest, EachNewHookCanChainThePreviousOne) {
    // The holder for the previous hook is made before the new hook is installed, because the
    // lambda must capture it while the old hook is only known once set_crash_hook returns.
    EXPECT_EXIT(
        {
            platform::set_crash_hook([](const platform::FatalReport&) { std::fprintf(stderr, "first\n"); });
            auto previous = std::make_shared<platform::CrashHook>();
            *previous = platform::set_crash_hook([previous](const platform::FatalReport& r) {
                std::fprintf(stderr, "second\n");
                // The holder stays empty when no hook was installed before, so it is tested before
                // the call.
                if (*previous) (*previous)(r);
            });
            platform::fatal("x");
        },
        ::testing::ExitedWithCode(101), "second\nfirst\n");
}

TEST_F(FatalDeathTest, EscapedExceptionOnANamedThreadTakesTheFatalPath) {
    // The exception leaves the thread's function, which makes the runtime call the terminate
    // handler on that same thread; hence the report names core-runtime and not main. The join
    // keeps the child from leaving the block before that happens.
    EXPECT_EXIT(
        {
            install_echo_hook();
            platform::install_terminate_handler();
            auto t = platform::spawn_named_thread("core-runtime", [] { throw std::runtime_error("lost"); });
            t->join();
        },
        ::testing::ExitedWithCode(101), "hook saw \\[uncaught exception: lost\\] thread core-runtime with stack");
}

TEST_F(FatalDeathTest, AFailingHookStillEndsTheProcess) {
    // The hook itself fails with "inner" while "outer" is being handled. Running the hook again
    // for the inner error would recurse without end, so the process must report the nested error
    // and exit with the usual code.
    EXPECT_EXIT(
        {
            platform::set_crash_hook([](const platform::FatalReport&) { platform::fatal("inner"); });
            platform::fatal("outer");
        },
        ::testing::ExitedWithCode(101), "fatal error while handling a fatal error: inner");
}

TEST(Fatal, StackTraceHasFrames) {
    const std::string stack = platform::capture_stack_trace();
    // At least two line ends are needed, because the cut below looks for the second one to take a
    // whole first frame.
    EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 1);
    // The innermost frame is the caller, with its source position; the column is not known.
    const std::string first = stack.substr(0, stack.find('\n', stack.find('\n') + 1));
    // A frame takes two lines, the number with the function name and then the indented position,
    // so the text up to the second line end is frame 0.
    EXPECT_TRUE(first.starts_with("   0: ")) << stack;
    // The line end directly after TestBody() shows that the function name closes its line, with
    // nothing such as an offset behind it.
    EXPECT_NE(first.find("Fatal_StackTraceHasFrames_Test::TestBody()\n"), std::string::npos) << stack;
    EXPECT_NE(first.find("\n      at "), std::string::npos) << stack;
    EXPECT_NE(first.find("core/tests/platform/fatal_test.cpp:"), std::string::npos) << stack;
    EXPECT_TRUE(first.ends_with(":?")) << stack;
}
