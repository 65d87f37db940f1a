/*
 * Gathers what is known of a fatal error, passes it to the crash hook, prints a one-line message
 * and exits without unwinding. `fatal` and the terminate handler both end in `run_fatal`, which
 * captures the stack as text through libbacktrace. The hook sits in a slot guarded by a mutex,
 * while a process-wide and a per-thread flag sort out errors that strike while another is being
 * handled.
 */
#include "platform/fatal.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/thread_name.hpp"
#include "util/source_path.hpp"

namespace velkora::platform {

namespace {

// Function-local statics are built on first use, so the hook can be set even while other static
// objects are being initialised.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

CrashHook& hook_slot() {
    static CrashHook hook;
    return hook;
}

std::atomic<bool> g_fatal_started{false};
// Tells a failure inside the handling thread from a second thread's error; the shared flag alone
// would make a failing hook sleep.
thread_local bool t_in_fatal = false;

[[noreturn]] void end_process() {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // `_Exit` runs no static destructors or atexit handlers, which other threads might still
    // depend on, hence the explicit flushes above.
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

    // The report holds only views, so these strings have to outlive the hook call; a hook that
    // keeps the report must copy the text.
    const std::string stack = capture_stack_trace();
    const std::string thread = current_thread_label();
    const std::string_view file = location ? util::display_source_path(location->file_name()) : std::string_view{};

    CrashHook hook;
    {
        // The hook is copied under the lock and called outside it, so it may call `set_crash_hook`
        // without deadlock.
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

// Gives null when the state cannot be created; the trace is then empty.
backtrace_state* stack_state() {
    // libbacktrace keeps what it has read of the debug information for the life of the process.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
    return state;
}

std::string hex_address(std::uintptr_t pc) {
    // "0x", two digits per byte and the terminator: 19 characters for an 8-byte address.
    char buf[2 + 2 * sizeof(pc) + 1];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pc));
    return buf;
}

// The demangled name; a function template's return type, which comes first, is left out.
std::string readable_name(const char* symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                          &std::free);
    // A plain C name such as "main" does not demangle and is used as it is.
    std::string name = status == 0 && demangled ? demangled.get() : symbol;
    int depth = 0;
    std::size_t start = 0;
    // Each space outside brackets moves the start, and the first outer parenthesis ends the scan:
    // "int foo<int>(int)" gives "foo<int>(int)".
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(' || c == '[' || c == '{') {
            if (c == '(' && depth == 0) break;
            ++depth;
        } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    return name.substr(start);
}

struct StackText {
    backtrace_state* state = nullptr;
    std::string out;
    std::size_t frames = 0;

    // The newline goes before each frame but the first, so the text has no trailing one.
    void add(const std::string& function, const char* file, int line) {
        char index[16];
        std::snprintf(index, sizeof index, "%4zu: ", frames++);
        if (!out.empty()) out += '\n';
        out.append(index).append(function);
        if (file != nullptr && line > 0) out.append("\n      at ").append(file).append(":").append(std::to_string(line)).append(":?");
    }

    // Called once per frame, inlined calls first; without debug information the symbol table
    // names the function.
    static int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
        auto& text = *static_cast<StackText*>(data);
        if (pc == static_cast<std::uintptr_t>(-1)) return 1;  // the end of the stack
        if (function != nullptr) {
            text.add(readable_name(function), file, line);
            return 0;
        }
        // An address without a symbol leaves this empty, and the frame shows the address instead.
        std::string symbol;
        backtrace_syminfo(
            text.state, pc,
            [](void* out, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
                if (name != nullptr) *static_cast<std::string*>(out) = name;
            },
            [](void*, const char*, int) {}, &symbol);
        text.add(symbol.empty() ? hex_address(pc) : readable_name(symbol.c_str()), nullptr, 0);
        return 0;
    }
};

// Rethrows the exception to learn its type, and copies `what()` while the exception is still
// alive.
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
    StackText text;
    text.state = stack_state();
    // Skipping one frame leaves out this function, so index 0 is its caller.
    if (text.state != nullptr) backtrace_full(text.state, 1, &StackText::on_frame, [](void*, const char*, int) {}, &text);
    return std::move(text.out);
}

}  // namespace velkora::platform
