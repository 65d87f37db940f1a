#include "runtime/core_runtime.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/core_config.hpp"
#include "logging/log.hpp"
#include "manager/config_store.hpp"
#include "manager/device_manager.hpp"
#include "manager/device_watcher.hpp"
#include "manager/discovery.hpp"
#include "manager/engine/runner.hpp"
#include "manager/engine/global_actions.hpp"
#include "platform/fatal.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/thread_name.hpp"
#include "plugin/controller/lua_controller.hpp"
#include "plugin/core/startup.hpp"
#include "plugin/effect/lua_effect.hpp"
#include "plugin/effect/manager_catalogue.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "plugin/services.hpp"
#include "resource/audio/audio_capture_manager.hpp"
#include "resource/effect_services.hpp"
#include "resource/event_sinks.hpp"
#include "resource/media/media_cache.hpp"
#include "resource/media/media_watcher.hpp"
#include "resource/screen/screen_capture.hpp"
#include "resource/system_state.hpp"
#include "runtime/control.hpp"
#include "runtime/extension_bridge.hpp"
#include "runtime/startup_task.hpp"
#include "runtime/ui_launcher.hpp"
#include "server/core_settings.hpp"
#include "server/event_broadcaster.hpp"
#include "server/server_context.hpp"
#include "server/ws_server.hpp"
#include "telemetry/crash_reports.hpp"
#include "telemetry/events.hpp"
#include "telemetry/telemetry.hpp"
#include "util/exception_text.hpp"

namespace velkora::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kCoreRuntimeTarget = "VelkoraCore";
constexpr std::size_t kEventCapacity = 1024;

// The multi-threaded runtime: worker threads for the tasks and a pool for blocking jobs. Dropping
// it cancels what is left and ends its threads.
class AsyncRuntime {
public:
    AsyncRuntime() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        try {
            start(workers_, worker_threads_, cores, "core-worker");
            start(blocking_, blocking_threads_, std::max(4u, cores), "core-blocking");
        } catch (...) {
            stop();
            throw;
        }
    }
    ~AsyncRuntime() { stop(); }
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    asio::any_io_executor executor() { return workers_.get_executor(); }
    asio::io_context& context() { return workers_; }
    asio::any_io_executor blocking() { return blocking_.get_executor(); }

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    void start(asio::io_context& context, std::vector<std::thread>& threads, unsigned count, const char* name) {
        guards_.emplace_back(context.get_executor());
        for (unsigned i = 0; i < count; ++i) {
            auto thread = platform::spawn_named_thread(name, [&context] { context.run(); });
            if (!thread) throw std::runtime_error(thread.error());
            threads.push_back(std::move(*thread));
        }
    }

    void stop() {
        guards_.clear();
        workers_.stop();
        blocking_.stop();
        for (auto* threads : {&worker_threads_, &blocking_threads_})
            for (auto& t : *threads)
                if (t.joinable()) t.join();
    }

    asio::io_context workers_;
    asio::io_context blocking_;
    std::vector<Guard> guards_;
    std::vector<std::thread> worker_threads_;
    std::vector<std::thread> blocking_threads_;
};

// The completion of a task nobody waits for: a task that ends by an exception is logged.
auto log_failure(std::string_view task) {
    return [task](std::exception_ptr failure) {
        if (failure) VLOG_ERROR(kCoreRuntimeTarget, "runtime task failed", {{"task", task}, {"err", util::exception_text(failure)}});
    };
}

// A core.json that cannot be parsed is kept as core.json.bad before anything saves over it.
void keep_unparsable_core_config(const std::filesystem::path& config_dir) {
    std::error_code ec;
    const auto path = config_dir / "core.json";
    if (!std::filesystem::is_regular_file(path, ec)) return;
    std::filesystem::copy_file(path, config_dir / "core.json.bad", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        VLOG_WARN(kCoreRuntimeTarget, "failed to keep a copy of the unreadable core config", {{"path", path}, {"err", ec.message()}});
}

// Runs the final telemetry flush on the runtime and waits for it (at most about 2 seconds).
void send_last_telemetry(AsyncRuntime& rt) {
    auto [done, finished] = util::oneshot<bool>();
    asio::co_spawn(rt.executor(), telemetry::shutdown_telemetry_client(),
                   [done = std::move(done)](std::exception_ptr) mutable { (void)std::move(done).send(true); });
    (void)finished.receive_for(std::chrono::seconds(3));
}

// g++ 12 mistakes the coroutine frame's own operator delete (Boost.Asio's frame allocator) for a
// mismatched one in this long coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, std::string>> run_core_runtime(CoreRuntimeInputs& in, AsyncRuntime& rt,
                                                                   const std::function<void()>& announce_exit) {
    const auto mode = in.bundled_plugins_only ? plugin::PluginSourceMode::BundledOnly : plugin::PluginSourceMode::All;
    const std::string mode_name(plugin::plugin_source_mode_name(mode));
    // Awaited on this thread's context, so it must end with this coroutine, before the context.
    api::RuntimeCommandReceiver commands = std::move(in.command_receiver);
    logging::Span span("core.runtime", {{"config_dir", in.config_dir},
                                        {"pause_mode_enabled", in.pause_mode_enabled},
                                        {"plugin_load_mode", mode_name}});

    // Ctrl+C is taken from here on, so one that comes right after the port line is not lost.
    asio::signal_set interrupts(co_await asio::this_coro::executor);
    for (int signal_number : platform::interrupt_signals()) {
        boost::system::error_code ignored;
        interrupts.add(signal_number, ignored);
    }

    // 2. The control listener joins the runtime.
    tcp::acceptor control_listener(rt.executor());
    {
        boost::system::error_code ec;
        control_listener.assign(tcp::v4(), in.control_listener.get(), ec);
        if (ec) co_return std::unexpected("Failed to create async control listener: " + ec.message());
        (void)in.control_listener.release();
    }

    // 3-10. Telemetry, the manager, the broadcaster and its sink.
    telemetry::init_telemetry(in.config_dir, telemetry::TelemetryHost{rt.executor(), rt.blocking(), {}, {}, {}});
    // The manager's background threads can outlive this runtime's pools, so work it hands off (a
    // listener called on a device runner) runs on a thread of its own, not on the blocking pool.
    auto manager_services = manager::default_device_manager_services();
    manager_services.lighting = manager::engine::make_engine_lighting_services();
    manager_services.controller_names = plugin::effect::controller_display_name;
    auto manager = manager::preload_device_configs(in.config_dir, std::move(manager_services));
    manager::set_pause_mode_enabled(*manager, in.pause_mode_enabled);
    // Every probe offers the serial ports and HID interfaces that no native driver takes to the
    // enabled controller plugins; until the plugins are loaded the registry is empty.
    manager->install_controller_plugins(std::make_shared<plugin::controller::LuaControllerFactory>(
        plugin::controller::default_controller_services(manager->services.hid)));
    auto broadcaster = server::broadcaster_new(kEventCapacity);
    std::shared_ptr<api::EventSink> sink = broadcaster;
    // Effects reach the screen through the X11 capture service; without a display its calls fail
    // and the core runs on.
    resource::install_screen_service(resource::screen::process_screen_capture());
    resource::set_media_event_sink(sink);
    resource::set_system_state_event_sink(sink);
    // Audio capture connects to the sound server on first use; the media watcher follows the
    // players on the session bus from now on. Without either, effects see no audio and no art.
    resource::install_audio_service(resource::audio::audio_capture_service());
    resource::install_media_service(resource::media::media_cache_service());
    auto media_watcher = resource::media::start_media_watcher();
    if (!media_watcher) co_return std::unexpected(media_watcher.error());
    if (auto watchers = resource::spawn_system_state_watchers(); !watchers)
        VLOG_WARN(kCoreRuntimeTarget, "failed to start the system-state watchers", {{"err", watchers.error()}});
    manager::set_led_locks_listener(manager, sink);
    manager::set_edit_preview_listener(manager, sink);

    // 11. The core settings. A file that cannot be read or parsed leaves the built-in settings in
    // force; it is reported and kept aside so that no save loses it.
    if (auto config = manager::load_core_config(manager->config_dir())) {
        server::apply_core_config(*manager, *in.shortcuts, *config);
    } else {
        VLOG_WARN(kCoreRuntimeTarget, "failed to load core config; using built-in settings", {{"err", config.error()}});
        keep_unparsable_core_config(manager->config_dir());
    }

    // 12-15. Discovery, the extension runtime and its bridge, the shared state.
    manager::start_device_discovery(manager, sink);
    auto extensions =
        std::make_shared<plugin::extension::ExtensionRuntime>(manager, sink, manager->led_locks);
    spawn_extension_event_bridge(rt.executor(), *broadcaster, extension_event_target(extensions));
    auto startup_status = std::make_shared<api::SharedStartupStatus>();
    auto context = std::make_shared<server::ServerContext>(
        server::ServerContext{manager, broadcaster, in.shortcuts, startup_status, extensions});
    context->blocking = rt.blocking();  // requests run there, off their connection's writer

    // 16. The WebSocket listener.
    std::uint16_t ws_port = 0;
    {
        tcp::acceptor ws(rt.executor());
        boost::system::error_code ec;
        const tcp::endpoint bind_at(asio::ip::make_address_v4("127.0.0.1"), 0);
        ws.open(bind_at.protocol(), ec);
        if (!ec) (void)platform::set_close_on_exec(ws.native_handle());
        if (!ec) ws.bind(bind_at, ec);
        if (!ec) ws.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) ws_port = ws.local_endpoint(ec).port();
        if (ec) co_return std::unexpected("Failed to bind WS server: " + ec.message());
        VLOG_INFO("core_lib::server", "websocket server listening", {{"bind_addr", "127.0.0.1"}, {"bind_port", ws_port}});
        asio::co_spawn(rt.executor(), server::run_ws_accept_loop(std::move(ws), context), log_failure("websocket server"));
    }

    // 17. The entry may print the port now.
    if (!in.startup_reports.send(StartupReport{ws_port}))
        co_return std::unexpected(std::string("Failed to announce runtime readiness: sending on a closed channel"));

    // 18. The start-up task. Effect parameters are checked against the plugin catalogue, and the
    // engine builds effect plugin instances through the effect runtime.
    manager::install_effect_catalog(std::make_shared<plugin::effect::PluginEffectCatalog>());
    manager::install_plugin_effect_factory(plugin::effect::instantiate_plugin_effect);
    {
        StartupContext startup{in.config_dir, mode_name, sink, startup_status, {}};
        const std::string config_dir_text = manager->config_dir().string();
        const auto catalogue_mode = mode == plugin::PluginSourceMode::BundledOnly ? plugin::core::PluginSourceMode::BundledOnly
                                                                                   : plugin::core::PluginSourceMode::All;
        startup.jobs.bootstrap_plugins = [config_dir_text, catalogue_mode, startup_status, sink] {
            return plugin::core::bootstrap_plugins(std::filesystem::path(config_dir_text), catalogue_mode, *startup_status,
                                                   *sink);
        };
        startup.jobs.report_plugin_inventory = [] { telemetry::report_plugin_inventory(); };
        // The plugins are loaded now: every device is asked again whether it needs a runner, so the
        // ones found before their effects were known start theirs.
        startup.jobs.start_device_discovery = [manager, sink] {
            manager::start_device_discovery(manager, sink);
            manager::engine::restart_runners_after_reload(*manager, sink);
        };
        startup.jobs.start_enabled_extensions = [extensions] {
            return plugin::extension::start_enabled_extensions(*extensions);
        };
        asio::co_spawn(rt.executor(), run_plugin_initialization(std::move(startup), rt.blocking()),
                       log_failure("start-up initialization"));
    }

    // 19. The control server; its handle is kept for the shutdown.
    ControlServerTask control(rt.context(),
                              run_control_server(std::move(control_listener), std::move(in.commands), ws_port));

    // 20.
    VLOG_INFO(kCoreRuntimeTarget, "core runtime ready", {{"ws_port", ws_port}});

    // The command loop.
    for (;;) {
        using namespace asio::experimental::awaitable_operators;
        auto next = co_await (interrupts.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              commands.async_receive());
        if (next.index() == 0) {
            VLOG_INFO(kCoreRuntimeTarget, "received Ctrl+C");
            break;
        }
        auto command = std::get<1>(std::move(next));
        if (!command) {
            VLOG_WARN(kCoreRuntimeTarget, "runtime command channel closed");
            break;
        }
        if (auto code = api::global_action_code(*command)) {
            manager::engine::run_global_action(*manager, *code, sink);
        } else if (*command == api::RuntimeCommand::open_ui) {
            if (auto opened = open_ui(in.config_dir, ws_port); !opened)
                VLOG_WARN(kCoreRuntimeTarget, "failed to open UI", {{"err", opened.error()}});
        } else if (*command == api::RuntimeCommand::shutdown) {
            VLOG_INFO(kCoreRuntimeTarget, "shutdown requested");
            break;
        }
    }

    // The shutdown, in order.
    if (auto closed = request_ui_shutdown(in.config_dir); !closed)
        VLOG_WARN(kCoreRuntimeTarget, "failed to request UI shutdown", {{"err", closed.error()}});

    if (telemetry::telemetry_enabled()) {
        telemetry::stop_telemetry_tasks();
        telemetry::track_event("session_summary",
                               telemetry::session_summary_properties(manager::get_devices(*manager),
                                                                     manager::is_linked_control_enabled(*manager)));
        for (const auto& usage : manager::engine::collect_active_effect_usages(*manager))
            telemetry::track_event("effect_usage_duration",
                                   telemetry::effect_usage_duration_properties(telemetry::short_hash(usage.device_id),
                                                                               usage.effect_id, usage.active_seconds,
                                                                               usage.scope_key, "shutdown"));
        telemetry::track_event("app_shutdown", telemetry::app_shutdown_properties(telemetry::current_session_secs()));
        co_await telemetry::shutdown_telemetry_client();
        VLOG_INFO("core_lib::telemetry", "telemetry shut down");
    }

    plugin::extension::close_extension_runtime(*extensions);
    plugin::extension::stop_all_extensions(*extensions);
    // A device change during the exit would otherwise reconcile, and start runners, while the
    // runners are stopped and after this runtime's pools are gone.
    manager::stop_devicechange_watcher();
    // The entry's time limit for the rest of the shutdown starts before the runners stop: a
    // runner that does not end cannot keep the process from ending.
    announce_exit();
    manager::engine::stop_all_device_runners(*manager);
    // What plugins started and still runs (a stop that left its thread behind, a program that a
    // script's shell put in the background) ends with the core.
    platform::end_listed_children();

    co_await control.stop();

    VLOG_INFO(kCoreRuntimeTarget, "core shutdown complete");
    co_return std::expected<void, std::string>{};
}
#pragma GCC diagnostic pop

}  // namespace

void run_core_runtime_thread(CoreRuntimeInputs inputs, util::Sender<RuntimeExited> runtime_exit) {
    util::Sender<StartupReport> reports = inputs.startup_reports;

    std::unique_ptr<AsyncRuntime> rt;
    try {
        rt = std::make_unique<AsyncRuntime>();
    } catch (const std::exception& e) {
        (void)reports.send(StartupReport{std::string("Failed to build Boost.Asio runtime: ") + e.what()});
    }

    bool exit_announced = false;
    const std::function<void()> announce_exit = [&] {
        if (std::exchange(exit_announced, true)) return;
        (void)runtime_exit.send(RuntimeExited{});
    };
    if (rt) {
        std::optional<std::expected<void, std::string>> outcome;
        std::exception_ptr failure;
        {
            asio::io_context own;
            asio::co_spawn(own, run_core_runtime(inputs, *rt, announce_exit),
                           [&](std::exception_ptr e, std::expected<void, std::string> result) {
                               failure = e;
                               if (!e) outcome = std::move(result);
                           });
            own.run();
        }
        if (failure) platform::fatal(util::exception_text(failure));
        if (outcome && !*outcome) {
            const std::string& err = outcome->error();
            telemetry::report_runtime_error("core-runtime", err, std::nullopt);
            (void)reports.send(StartupReport{err});
            VLOG_ERROR(kCoreRuntimeTarget, "runtime stopped with error", {{"err", err}});
            // The process ends soon: the report gets the same last chance as the exit sequence's.
            send_last_telemetry(*rt);
        }
        telemetry::release_telemetry_host();
    }

    announce_exit();
    rt.reset();
}

}  // namespace velkora::runtime
