/*
 * Brings the shell up in stages, runs the GTK main loop and turns the outcome into an exit status.
 * The order matters: the instance claim comes before the log files, so a start that merely hands
 * over its arguments never opens them, and the silent start leaves before GTK is initialised.
 * ShellApplication lives on the stack of run_velkora and is shared by reference with the window,
 * command and second-start handlers, whose way out is its `exit`. Start-up failures reported
 * through log_panic end the process at once instead of unwinding.
 */
#include "api/shell_app.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "api/autostart.hpp"
#include "api/commands.hpp"
#include "api/launch_flags.hpp"
#include "api/screen_overlay_page.hpp"
#include "api/shell_log.hpp"
#include "api/single_instance.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"
#include "platform/known_folders.hpp"
#include "util/source_path.hpp"

namespace velkora::shell {

namespace {

using namespace std::chrono_literals;

// Atomic because std::terminate can be reached on any thread while this is read.
std::atomic<bool> panic_hook_installed{false};

// Before the hook is installed the message goes to standard error as one plain line, without the
// source position; afterwards it becomes a structured record.
void log_panic(const std::string& message, std::string_view file, std::uint32_t line, std::uint32_t column) {
    if (!panic_hook_installed.load()) {
        std::fprintf(stderr, "%s: %s\n", shell_log_identity().app.c_str(), message.c_str());
        return;
    }
    // The position travels as fields because the record's own file and line are those of this
    // call, not of the place that failed.
    shell_log(LogLevel::error, "panic",
              {{"panic", message}, {"file", std::string(file)}, {"line", line}, {"column", column}});
}

// Runs when an exception escapes a thread or std::terminate is called directly. Rethrowing is the
// way to learn the type of the current exception; with no exception, or one of another type, the
// generic message stays. An exception carries no source position, hence "<unknown>" and zeros.
void on_terminate() {
    std::string message = "unknown panic payload";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (const std::string& text) {
            message = text;
        } catch (const char* text) {
            message = text;
        } catch (...) {
        }
    }
    log_panic(message, "<unknown>", 0, 0);
    // _Exit runs no static destructors or atexit handlers, which could hang or fail again in a
    // process that is already broken.
    std::_Exit(101);
}

// The application as the handlers see it: the window and the orderly exit.
struct ShellApplication {
    std::unique_ptr<WebHost> host;
    int exit_status = 0;
    bool running_loop = false;

    // The status is stored first, since run_velkora returns it after the loop. gtk_main_quit needs
    // a running main loop, so outside the loop just the status changes.
    void exit(int status) {
        exit_status = status;
        if (running_loop) gtk_main_quit();
    }
};

AutostartAccess login_entry_access() {
    AutostartAccess access;
    access.read_state = [] { return read_autostart_state(); };
    access.apply = [](bool enable) {
        return enable ? enable_autostart(context::product_name) : disable_autostart();
    };
    return access;
}

// Runs on the GTK main loop. The shutdown argument is checked first and wins over the silent one;
// a silent start at login must not bring up the window of a shell already running.
void on_second_instance(ShellApplication& app, const std::vector<std::string>& args) {
    if (has_argument(args, "--core-shutdown-ui")) {
        app.exit(0);
        return;
    }
    if (has_argument(args, "--autostart-silent")) return;
    if (!app.host) return;
    if (GtkWindow* window = app.host->window()) {
        // The window may be minimised, hidden or merely behind others; the three calls deal with
        // these in turn.
        gtk_window_deiconify(window);
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
    }
}

}  // namespace

void install_panic_hook() {
    panic_hook_installed.store(true);
    std::set_terminate(on_terminate);
}

void shell_panic(const std::string& message, std::source_location where) {
    log_panic(message, util::display_source_path(where.file_name()), where.line(), where.column());
    std::_Exit(101);
}

std::vector<CustomScheme> full_shell_schemes(std::shared_ptr<ExtensionPageRegistry> ext_pages,
                                             std::shared_ptr<CoreConnectionState> connection) {
    std::vector<CustomScheme> schemes;
    schemes.push_back(screen_overlay_custom_scheme());
    schemes.push_back(ext_page_custom_scheme(std::move(ext_pages), std::move(connection)));
    return schemes;
}

int run_velkora(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const ShellLaunchFlags flags = parse_launch_flags(args);

    // 1. One shell per user: a later start hands its arguments over and ends here.
    std::unique_ptr<SingleInstance> instance;
    // Without a usable folder there is no claim: the shell starts anyway and `instance` stays
    // null.
    if (auto dir = single_instance_dir(context::identifier)) {
        auto claim = claim_single_instance(*dir, single_instance_name(context::identifier), args);
        if (!claim) {
            std::fprintf(stderr, "velkora: %s\n", claim.error().c_str());
            return 1;
        }
        // A claim without `primary` means that the running shell answered the hand-over, so this
        // process has nothing left to do.
        if (!claim->primary) return 0;
        // Held until this function returns; declared before the application object, it gives up
        // the lock after the window is gone.
        instance = std::move(claim->primary);
    }

    // 2. The log files.
    std::unique_ptr<ShellLogFiles> log_files;
    // `transform` passes an absent folder through, so the failure is kept here and reported once
    // the panic hook is in place.
    const auto log_dir = platform::local_app_data_dir().transform(
        [](const std::filesystem::path& local) { return local / context::identifier / "logs"; });
    if (log_dir) {
        // If the files cannot be opened, the sink stays on standard error and the start goes on.
        if (auto opened = ShellLogFiles::open(*log_dir)) {
            log_files = std::move(*opened);
            set_shell_log_sink(log_files.get());
        }
    }

    // 3. The application context, on a thread with an 8 MiB stack.
    auto app_context = context::create_context(embedded_asset_table());
    if (!app_context) shell_panic(app_context.error());

    // setup. Ending a running shell and the silent start at login need no window, so no display.
    ShellApplication app;
    // Reaching this line means that no running shell took the request over, so there is nothing to
    // end.
    if (flags.shutdown_request) return 0;
    install_panic_hook();
    shell_log(LogLevel::info, "app starting");
    const auto config_dir = platform::roaming_app_data_dir().transform(
        [](const std::filesystem::path& roaming) { return roaming / context::identifier; });
    if (!config_dir) shell_panic("failed to resolve app config dir");
    if (!log_dir) shell_panic("failed to resolve app log dir");
    const auto core_log_dir = *log_dir / "core";
    std::error_code ignored;
    std::filesystem::create_directories(*config_dir, ignored);
    std::filesystem::create_directories(core_log_dir, ignored);

    auto commands = std::make_shared<ShellCommandContext>();
    commands->config_dir = *config_dir;
    commands->options.show_watermark = flags.watermark;
    commands->autostart = login_entry_access();
    // `app` is captured by reference: it must outlive whatever may still call this, which is why
    // it sits on this function's stack for the whole loop.
    commands->exit_app = [&app](int status) { app.exit(status); };
    load_app_config_at_startup(*config_dir, *commands->cache, commands->autostart);

    if (flags.silent_start) {
        auto started = start_or_attach_core(*config_dir, core_log_dir, 8s);
        if (!started)
            shell_log(LogLevel::error, "[autostart] failed to start core silently", {{"err", started.error()}});
        else
            shell_log(LogLevel::info, "[autostart] core started silently; exiting shell", {{"ws_url", started->ws_url}});
        return 0;  // a started core is let go, still running
    }

    g_set_prgname("velkora");
    g_set_application_name(app_context->product_name.c_str());
    // Unlike gtk_init, this returns when the display cannot be opened, which leaves room for a
    // message and a status.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velkora: cannot open the display\n");
        return 1;
    }
    commands->connection = std::make_shared<CoreConnectionState>();
    commands->core_process = std::make_shared<CoreProcess>();
    commands->ext_pages = std::make_shared<ExtensionPageRegistry>();
    HostConfig host_config;
    host_config.schemes = full_shell_schemes(commands->ext_pages, commands->connection);
    // The host receives a pointer, so the context must outlive it; the host is reset below before
    // this function returns.
    host_config.context = &*app_context;
    host_config.commands = shell_commands(commands);
    host_config.log = &shell_log_sink();
    auto host = WebHost::create(std::move(host_config));
    if (!host) shell_panic("failed to create the window: " + host.error());
    app.host = std::move(*host);
    app.host->set_close_request_handler([&app, commands] {
        return on_main_window_close(*app.host, commands->cache->window_close_behavior(), commands->core_process.get(),
                                    commands->exit_app);
    });
    // Passing the present status back keeps an earlier one: after `exit(3)` the window's
    // destruction still ends with 3, while a plain close ends with 0.
    app.host->set_destroyed_handler([&app] { app.exit(app.exit_status); });
    // Arguments that arrived since the claim have been queued and are delivered once the loop
    // runs.
    if (instance)
        instance->listen([&app](std::vector<std::string> second_args, std::string) { on_second_instance(app, second_args); });
    app.host->show();

    // A given port names a core that already listens, so none is started and no relink is set.
    if (flags.ws_port) {
        commands->connection->set_ready(core_ws_url(*flags.ws_port));
    } else {
        // The link is made at start and again whenever the page asks for it after a failure.
        auto link = [config = *config_dir, logs = core_log_dir, process = commands->core_process,
                     weak = std::weak_ptr<CoreConnectionState>(commands->connection)] {
            const auto connection = weak.lock();
            if (!connection) return;
            if (auto spawned = spawn_core_startup_thread(config, logs, process, connection); !spawned) {
                shell_log(LogLevel::error, "[core] failed to spawn startup thread", {{"err", spawned.error()}});
                connection->set_failed("Failed to spawn core startup thread: " + spawned.error());
            }
        };
        // Set before the first attempt, so that a retry is possible even if that attempt fails
        // quickly.
        commands->connection->set_relink(link);
        link();
    }

    app.running_loop = true;
    gtk_main();
    // Cleared before the host goes, so a destroyed handler run by the reset does not try to quit a
    // loop that has ended.
    app.running_loop = false;
    app.host.reset();
    // The core link's threads may still write records: the log files stay open until the end.
    (void)log_files.release();
    return app.exit_status;
}

}  // namespace velkora::shell
