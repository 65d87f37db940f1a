#pragma once
// The core runtime: the body of the thread "core-runtime". It builds the asynchronous runtime
// (worker threads and a blocking pool), wires the core's services together, binds the WebSocket
// listener on 127.0.0.1 with a port the system chooses, reports that port to the entry, starts
// the start-up task and the control server, serves the command loop until a shutdown (command 7,
// Ctrl+C, or a closed queue) and then shuts down in order: ask the interface to close, the last
// telemetry, stop the extensions, stop the device runners, stop the control server.
//
// Log target: VelkoraCore.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "api/runtime_command.hpp"
#include "platform/loopback_tcp.hpp"
#include "shortcut/shortcut_state.hpp"
#include "util/channel.hpp"

namespace velkora::runtime {

// What the runtime thread reports to the entry: the WebSocket port, or an error text.
using StartupReport = std::variant<std::uint16_t, std::string>;
// The runtime is ending (sent once): at shutdown just before the device runners are stopped, so
// that the entry's time limit for the thread's end covers that stop; else as the runtime ends.
struct RuntimeExited {};

struct CoreRuntimeInputs {
    util::Sender<StartupReport> startup_reports;
    std::filesystem::path config_dir;
    platform::OwnedFd control_listener;  // bound, listening, non-blocking
    api::RuntimeCommandSender commands;       // for the control server
    api::RuntimeCommandReceiver command_receiver;
    std::shared_ptr<shortcut::ShortcutState> shortcuts;
    bool bundled_plugins_only = false;
    bool pause_mode_enabled = true;
};

void run_core_runtime_thread(CoreRuntimeInputs inputs, util::Sender<RuntimeExited> runtime_exit);

}  // namespace velkora::runtime
