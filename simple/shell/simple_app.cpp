#include "simple/shell/simple_app.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/launch_flags.hpp"
#include "api/shell_app.hpp"
#include "api/shell_log.hpp"
#include "api/single_instance.hpp"
#include "shell/api/commands.hpp"
#include "shell/context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"
#include "platform/known_folders.hpp"
#include "platform/thread_name.hpp"
#include "simple/shell/api/commands.hpp"
#include "simple/shell/context/app_context.hpp"
#include "simple/shell/uri_schemes.hpp"

namespace velkora::simple {

namespace {

using shell::LogLevel;
using shell::shell_log;

struct SimpleApplication {
    std::unique_ptr<shell::WebHost> host;
    int exit_status = 0;
    bool running_loop = false;
    // An exit asked for before the main loop runs (while the core link is made): the loop is not entered.
    bool exit_requested = false;

    void exit(int status) {
        exit_status = status;
        exit_requested = true;
        if (running_loop) gtk_main_quit();
    }

    // Asks the window to close again from the main loop (a request that waited for the core link).
    void close_later() {
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto& self = *static_cast<SimpleApplication*>(data);
                if (self.host && self.host->window()) gtk_window_close(self.host->window());
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

// setup's core link, made on a thread of its own while this thread goes on making the window and
// then running the main context: the page loads, and its assets and commands are answered, while
// the core starts.
struct CoreLinkInProgress {
    std::filesystem::path config_dir;
    std::filesystem::path log_dir;
    std::optional<std::expected<shell::CoreStartResult, std::string>> result;
    bool done = false;  // set on the main thread, by the idle source the link thread adds
    std::optional<std::thread> thread;
};

std::unique_ptr<CoreLinkInProgress> begin_core_link(const std::filesystem::path& config_dir,
                                                    const std::filesystem::path& log_dir) {
    auto link = std::make_unique<CoreLinkInProgress>();
    link->config_dir = config_dir;
    link->log_dir = log_dir;
    auto thread = platform::spawn_named_thread("core-startup", [link = link.get()] {
        link->result.emplace(
            shell::start_or_attach_core(link->config_dir, link->log_dir, core_handshake_wait, simple_core_options()));
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<CoreLinkInProgress*>(data)->done = true;
                return G_SOURCE_REMOVE;
            },
            link);
    });
    if (thread) link->thread = std::move(*thread);
    return link;
}

// Returns once the link is made or has failed (made here and now when its thread could not start).
std::expected<shell::CoreStartResult, std::string> finish_core_link(CoreLinkInProgress& link) {
    if (!link.thread)
        return shell::start_or_attach_core(link.config_dir, link.log_dir, core_handshake_wait, simple_core_options());
    while (!link.done) g_main_context_iteration(nullptr, TRUE);
    link.thread->join();
    return std::move(*link.result);
}

void on_second_instance(SimpleApplication& app, const std::vector<std::string>& args) {
    if (shell::has_argument(args, "--core-shutdown-ui")) {
        app.exit(0);
        return;
    }
    if (shell::has_argument(args, "--autostart-silent")) return;
    if (!app.host) return;
    if (GtkWindow* window = app.host->window()) {
        gtk_window_deiconify(window);
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
    }
}

}  // namespace

bool on_main_window_close(shell::WebHost& host, api::SimpleCommandContext& commands) {
    return shell::on_main_window_close(host, commands.cache->window_close_behavior(), commands.core_process.get(),
                                       commands.exit_app);
}

shell::CoreSpawnOptions simple_core_options(std::optional<std::filesystem::path> shell_exe) {
    shell::CoreSpawnOptions options;
    options.shell_exe = shell_exe;
    options.bundled_plugins_only = true;
    options.disable_pause_mode = true;
    options.pass_ui_exe = true;
    options.ui_exe = std::move(shell_exe);
    return options;
}

int run_velkora_simple(int argc, char** argv) {
    shell::set_shell_log_identity({"velkora-simple", "velkora_simple_lib", "velkora-simple.log"});
    const std::vector<std::string> args(argv, argv + argc);
    const shell::ShellLaunchFlags flags = shell::parse_launch_flags(args);

    // One shell per user for both shells: a later start hands its arguments over and ends here.
    std::unique_ptr<shell::SingleInstance> instance;
    if (auto dir = shell::single_instance_dir(shell::context::identifier)) {
        auto claim = shell::claim_single_instance(*dir, shell::single_instance_name(shell::context::identifier), args);
        if (!claim) {
            std::fprintf(stderr, "velkora-simple: %s\n", claim.error().c_str());
            return 1;
        }
        if (!claim->primary) return 0;
        instance = std::move(claim->primary);
    }

    // The log files, in the folder both shells share.
    std::unique_ptr<shell::ShellLogFiles> log_files;
    const auto log_dir = platform::local_app_data_dir().transform(
        [](const std::filesystem::path& local) { return local / shell::context::identifier / "logs"; });
    if (log_dir)
        if (auto opened = shell::ShellLogFiles::open(*log_dir)) {
            log_files = std::move(*opened);
            shell::set_shell_log_sink(log_files.get());
        }

    auto app_context = context::create_context(shell::embedded_asset_table());
    if (!app_context) {
        std::fprintf(stderr, "velkora-simple: building the generated context failed: %s\n", app_context.error().c_str());
        return 101;
    }

    // setup
    auto commands = std::make_shared<api::SimpleCommandContext>();
    commands->autostart = api::login_entry_autostart();
    if (flags.shutdown_request) return 0;
    shell::install_panic_hook();
    shell_log(LogLevel::info, "app starting");
    const auto config_dir = platform::roaming_app_data_dir().transform(
        [](const std::filesystem::path& roaming) { return roaming / shell::context::identifier; });
    if (!config_dir) shell::shell_panic("failed to resolve app config dir: no home or configuration folder");
    if (!log_dir) shell::shell_panic("failed to resolve app log dir: no home or data folder");
    const auto core_log_dir = *log_dir / "core";
    std::error_code ignored;
    std::filesystem::create_directories(*config_dir, ignored);
    std::filesystem::create_directories(core_log_dir, ignored);
    commands->config_dir = *config_dir;
    api::load_app_config_at_startup(*config_dir, *commands->cache, commands->autostart);

    if (flags.silent_start) {
        auto started = shell::start_or_attach_core(*config_dir, core_log_dir, core_handshake_wait, simple_core_options());
        if (!started)
            shell_log(LogLevel::error, "[autostart] failed to start core silently", {{"err", started.error()}});
        else
            shell_log(LogLevel::info, "[autostart] core started silently; exiting shell", {{"ws_url", started->ws_url}});
        return 0;  // a started core is let go, still running
    }

    // The window needs a display: without one no core is started for it.
    g_set_prgname("velkora-simple");
    g_set_application_name(app_context->product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velkora-simple: cannot open the display\n");
        return 1;
    }
    // The core link starts now, and the window is made meanwhile, hidden, so that its page loads and
    // its script runs while the core starts; it shows once the core link is made. Until then the
    // commands that need the core's address or process wait for the link, as does a request to
    // close the window.
    // The web processes' environment is set first: the link's thread starts a process, and the
    // environment must not change meanwhile.
    std::unique_ptr<CoreLinkInProgress> link;
    shell::prepare_web_process_environment();
    if (!flags.ws_port) link = begin_core_link(*config_dir, core_log_dir);
    commands->core_process = std::make_shared<shell::CoreProcess>();
    commands->connection = std::make_shared<shell::CoreConnectionState>();
    SimpleApplication app;
    commands->exit_app = [&app](int status) { app.exit(status); };
    // No page of this shell registers extension pages: the registry stays empty.
    auto ext_pages = std::make_shared<const shell::ExtensionPageRegistry>();
    shell::HostConfig host_config;
    host_config.schemes.push_back(screen_overlay_custom_scheme());
    host_config.schemes.push_back(simple_ext_page_scheme(ext_pages, commands->connection));
    host_config.context = &*app_context;
    host_config.commands = api::simple_commands(commands);
    host_config.log = &shell::shell_log_sink();
    host_config.log_target = shell::shell_log_identity().target;
    auto host = shell::WebHost::create(std::move(host_config));
    if (!host) {
        // No window: a core that this start began does not outlive it.
        if (link) {
            if (auto started = finish_core_link(*link); started && started->process)
                shell::kill_and_wait_child(std::move(*started->process));
        }
        shell::shell_panic("failed to create the window: " + host.error());
    }
    app.host = std::move(*host);
    app.host->set_close_request_handler([&app, commands] {
        if (commands->connection->current()) return on_main_window_close(*app.host, *commands);
        commands->connection->when_resolved([&app](const shell::CoreConnectionState::Outcome&) { app.close_later(); });
        return false;
    });
    app.host->set_destroyed_handler([&app] { app.exit(app.exit_status); });

    std::string ws_url;
    if (flags.ws_port) {
        ws_url = shell::core_ws_url(*flags.ws_port);
    } else {
        auto started = finish_core_link(*link);
        if (!started) {
            // No window shows; a core this start began was ended by the link.
            app.host.reset();
            shell::shell_panic(started.error());
        }
        commands->core_process->set(std::move(started->process));
        ws_url = std::move(started->ws_url);
    }
    commands->connection->set_ready(ws_url);
    if (instance)
        instance->listen([&app](std::vector<std::string> second_args, std::string) { on_second_instance(app, second_args); });
    if (app.host && !app.exit_requested) app.host->show();

    app.running_loop = true;
    if (!app.exit_requested) gtk_main();
    app.running_loop = false;
    app.host.reset();
    // Threads of the core link may still write records: the log files stay open until the end.
    (void)log_files.release();
    return app.exit_status;
}

}  // namespace velkora::simple
