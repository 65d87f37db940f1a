#pragma once
// The fatal-error path: an error the process cannot go on from. `fatal` runs the installed crash
// hook once with what is known of the error, writes the message on standard error and ends the
// process with status 101 (other threads end with it). An exception that escapes a thread or
// `noexcept` function takes the same path once `install_terminate_handler` has run.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace velkora::platform {

inline constexpr int kFatalExitStatus = 101;

struct FatalReport {
    std::string_view message;
    std::optional<std::source_location> location;  // none for an escaped exception
    std::string_view file;                         // the location's file, relative to the project root
    std::string_view stack_trace;
    std::optional<std::string_view> thread_name;   // none for a thread that was never named
};

using CrashHook = std::function<void(const FatalReport&)>;

// Installs the hook and returns the one installed before, so that a new hook can run the old one.
CrashHook set_crash_hook(CrashHook hook);

[[noreturn]] void fatal(std::string_view message, std::source_location location = std::source_location::current());

// Routes std::terminate to the fatal path.
void install_terminate_handler();

// The calling thread's stack from the innermost frame (the caller of this function) outwards. Each
// frame is a line "<index>: <function>" (index from 0, right-aligned in four columns); a frame
// whose source position is known is followed by a line "      at <file>:<line>:<column>".
// Inlined calls are frames of their own. Function names are demangled, without the return type
// of a function template; a frame without a name is shown by its address. The debug information
// has no columns, so the column is "?".
std::string capture_stack_trace();

}  // namespace velkora::platform
