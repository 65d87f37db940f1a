#include "platform/fatal.hpp"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/console.hpp"
#include "platform/thread_name.hpp"
#include "util/source_path.hpp"

namespace velkora::platform {

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

CrashHook& hook_slot() {
    static CrashHook hook;
    return hook;
}

std::atomic<bool> g_fatal_started{false};
thread_local bool t_in_fatal = false;

[[noreturn]] void end_process() {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(kFatalExitStatus);
}

[[noreturn]] void run_fatal(std::string_view message, std::optional<std::source_location> location) {
    if (t_in_fatal) {
        // The crash hook itself failed: say so and leave.
        write_stderr(std::string("fatal error while handling a fatal error: ").append(message).append("\n"));
        end_process();
    }
    t_in_fatal = true;
    if (g_fatal_started.exchange(true)) {
        // Another thread is already ending the process; give its hook time to finish.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        end_process();
    }

    const std::string stack = capture_stack_trace();
    const std::string thread = current_thread_label();
    const std::string_view file = location ? util::display_source_path(location->file_name()) : std::string_view{};

    CrashHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) {
        FatalReport report{message, location, file, stack, current_thread_name()};
        try {
            hook(report);
        } catch (...) {
            // A failing hook must not keep the process from ending.
        }
    }

    std::string text = "thread '" + thread + "' hit a fatal error";
    if (location) text += " at " + std::string(file) + ":" + std::to_string(location->line()) + ":" + std::to_string(location->column());
    text.append(": ").append(message).append("\n");
    write_stderr(text);
    end_process();
}

std::string current_exception_text() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return std::string("uncaught exception: ") + e.what();
    } catch (...) {
        return "uncaught exception of unknown type";
    }
}

}  // namespace

CrashHook set_crash_hook(CrashHook hook) {
    std::lock_guard lock(hook_mutex());
    return std::exchange(hook_slot(), std::move(hook));
}

void fatal(std::string_view message, std::source_location location) {
    run_fatal(message, location);
}

void install_terminate_handler() {
    std::set_terminate([] { run_fatal(current_exception_text(), std::nullopt); });
}

std::string capture_stack_trace() {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (!out.empty()) out += '\n';
        if (symbols != nullptr && symbols[i] != nullptr) {
            out += symbols[i];
        } else {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%p", frames[i]);
            out += buf;
        }
    }
    std::free(symbols);
    return out;
}

}  // namespace velkora::platform
