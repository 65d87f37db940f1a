#pragma once
// The entry of VelkoraCore: command line, logging, configuration folder, crash hook, the
// single-instance decision through the control socket, the thread "core-runtime", the one
// "CORE_PORT=<port>" line on standard output, then the main thread waits for the runtime to end.
// Exit statuses: 0 (a normal run, or another core already runs), 1 (a start-up failure, with its
// text on standard error), 101 (a fatal error).
//
// Log target: VelkoraCore.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "api/runtime_command.hpp"
#include "runtime/core_runtime.hpp"
#include "util/channel.hpp"

namespace velkora::runtime {

int core_main(int argc, char** argv);

// How long the entry waits for the runtime's port, and for the runtime thread to end once it
// has been told to stop (a runtime stuck in a blocking call must not hang the process).
struct StartupTimeouts {
    std::chrono::milliseconds report{10'000};
    std::chrono::milliseconds thread_end{10'000};
};

// The outcome of waiting for the runtime's report: the port, or the text for standard error.
// After a time-out the shut-down command has been queued on `commands`.
std::variant<std::uint16_t, std::string> await_runtime_start(util::Receiver<StartupReport>& reports,
                                                             api::RuntimeCommandSender& commands,
                                                             std::chrono::milliseconds timeout);

}  // namespace velkora::runtime
