#include "runtime/core_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "platform/console.hpp"
#include "platform/fatal.hpp"
#include "platform/known_folders.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/thread_name.hpp"
#include "runtime/control.hpp"
#include "runtime/core_options.hpp"
#include "shortcut/shortcut_state.hpp"
#include "telemetry/crash_reports.hpp"
#include "telemetry/telemetry.hpp"
#include "tray/tray_loop.hpp"

namespace velkora::runtime {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCoreMainTarget = "VelkoraCore";

void print_error_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    platform::write_stderr(line);
}

void print_port_line(std::uint16_t port) {
    std::printf("CORE_PORT=%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
}

// The runtime thread holds the sending end of `alive` until its body has returned.
struct RuntimeThread {
    std::thread thread;
    util::Receiver<bool> alive;
};

// The exit status once the runtime thread has ended. A thread that is still stuck after `bound`
// (a blocking call that never returns) is not joined: the process ends without it, and without
// the programs that plugins started, which the runtime's end would have ended.
int finish_after_runtime(RuntimeThread& runtime, std::chrono::milliseconds bound, int status) {
    auto r = runtime.alive.receive_for(bound);
    if (!r && r.error() == util::RecvError::closed) {
        runtime.thread.join();
        return status;
    }
    platform::end_listed_children();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

std::variant<std::uint16_t, std::string> await_runtime_start(util::Receiver<StartupReport>& reports,
                                                             api::RuntimeCommandSender& commands,
                                                             std::chrono::milliseconds timeout) {
    auto report = reports.receive_for(timeout);
    if (report) {
        if (auto* port = std::get_if<std::uint16_t>(&*report)) return *port;
        return std::get<std::string>(std::move(*report));
    }
    if (report.error() == util::RecvError::timeout) {
        (void)commands.send(api::RuntimeCommand::shutdown);
        return std::string("Timed out waiting for core runtime to start");
    }
    return std::string("Runtime startup channel disconnected");
}

int core_main(int argc, char** argv) {
    platform::ignore_sigpipe();
    platform::install_terminate_handler();

    // 1. Command line.
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto options = parse_core_options(args);
    if (!options) {
        print_error_line(options.error());
        return 1;
    }

    // 2. Logging.
    logging::LogConfig log_config;
    log_config.log_dir = options->log_dir ? std::optional<fs::path>(*options->log_dir) : logging::default_log_dir();
    if (auto logged = logging::init_logging(log_config); !logged)
        print_error_line("Failed to initialize core logger: " + logged.error());

    // 3-4. The configuration folder.
    fs::path config_dir;
    if (options->config_dir) {
        config_dir = *options->config_dir;
    } else if (auto roaming = platform::roaming_app_data_dir()) {
        config_dir = *roaming / "Velkora";
    } else {
        platform::fatal("cannot determine config directory");
    }
    {
        std::error_code ec;
        fs::create_directories(config_dir, ec);
        if (ec) {
            print_error_line("Failed to create config dir '" + config_dir.string() + "': " + ec.message());
            return 1;
        }
    }

    // 5-6.
    telemetry::install_crash_hook(config_dir);
    VLOG_INFO(kCoreMainTarget, "resolved config directory", {{"config_dir", config_dir}});
    if (auto log_dir = logging::current_log_dir()) VLOG_INFO(kCoreMainTarget, "initialized core log directory", {{"log_dir", *log_dir}});

    // 7-8. One core at a time. A refused connection ends the look at once: nothing listens, and a
    // core that binds after it makes our own bind fail, which then waits for that core below.
    if (!options->crash_test) {
        if (auto port = probe_running_core(std::chrono::milliseconds(600), CONTROL_ADDR, check_same_user,
                                           ProbeEnd::when_refused)) {
            print_port_line(*port);
            return 0;
        }
    }
    auto listener = bind_control_socket();
    if (!listener) {
        if (options->crash_test) {
            print_error_line("--crash-test requires no existing core instance: " + listener.error());
            return 1;
        }
        if (auto port = probe_running_core(std::chrono::milliseconds(12'000))) {
            print_port_line(*port);
            return 0;
        }
        print_error_line(listener.error());
        return 1;
    }

    // 9. The queues.
    auto [commands, command_receiver] = util::unbounded<api::RuntimeCommand>();
    auto [reports_tx, reports] = util::unbounded<StartupReport>();
    auto [exit_tx, runtime_exit] = util::unbounded<RuntimeExited>();
    auto [alive_tx, alive_rx] = util::unbounded<bool>();
    auto [shortcuts, shortcut_updates] = shortcut::new_shortcut_state();

    // 10. The runtime thread.
    CoreRuntimeInputs inputs{std::move(reports_tx),
                             config_dir,
                             std::move(*listener),
                             commands,
                             std::move(command_receiver),
                             shortcuts,
                             options->bundled_plugins_only,
                             !options->disable_pause_mode};
    auto thread = platform::spawn_named_thread(
        "core-runtime", [inputs = std::move(inputs), exit_tx = std::move(exit_tx), alive = std::move(alive_tx)]() mutable {
            run_core_runtime_thread(std::move(inputs), std::move(exit_tx));
            (void)alive;
        });
    if (!thread) platform::fatal("failed to spawn core-runtime thread: " + thread.error());
    RuntimeThread runtime{std::move(*thread), std::move(alive_rx)};
    const StartupTimeouts timeouts;

    // 11-12. The port.
    auto started = await_runtime_start(reports, commands, timeouts.report);
    if (auto* text = std::get_if<std::string>(&started)) {
        print_error_line(*text);
        return finish_after_runtime(runtime, timeouts.thread_end, 1);
    }
    print_port_line(std::get<std::uint16_t>(started));

    // 13. The crash test ends here, through the crash hook.
    if (options->crash_test) {
        if (!telemetry::telemetry_enabled()) VLOG_WARN(kCoreMainTarget, "crash test requested while telemetry is disabled");
        platform::fatal("Crash test requested via --crash-test");
    }

    // 14-16. The main thread runs the window event loop (icon, menu, hot keys) until the runtime
    // has stopped. A loop that cannot start at all leaves the main thread waiting for the runtime,
    // which can still be stopped through the control socket or with Ctrl+C.
    auto exit_shared = std::make_shared<util::Receiver<RuntimeExited>>(std::move(runtime_exit));
    auto looped = tray::run_tray_event_loop(
        commands, [exit_shared] { return exit_shared->receive().has_value(); }, shortcuts,
        std::move(shortcut_updates));
    if (!looped) {
        VLOG_ERROR(kCoreMainTarget, "tray runtime unavailable", {{"err", looped.error()}});
        (void)exit_shared->receive();
        return finish_after_runtime(runtime, timeouts.thread_end, 0);
    }
    return finish_after_runtime(runtime, timeouts.thread_end, *looped);
}

}  // namespace velkora::runtime
