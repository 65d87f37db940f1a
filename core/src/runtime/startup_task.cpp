/*
 * Carries the core through three start-up phases in one coroutine: plugins, device discovery,
 * extensions. Each job is handed to the blocking executor while the coroutine waits, and what it
 * throws comes back as text, so the body sees failures as values. Every change of phase goes
 * through `update_startup_status`, which edits the shared status under its mutex and emits a copy.
 * A phase begins only after the one before it has been marked complete, and a failure returns from
 * the coroutine at once.
 */
#include "runtime/startup_task.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "server/event_broadcaster.hpp"

namespace velkora::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStartupTaskTarget = "VelkoraCore";

// `co_spawn` needs an awaitable, so this wraps a plain function in one. The job is taken by value
// and therefore lives in the coroutine frame until it runs on the other executor; a reference
// could outlive the caller's object.
template <class R>
asio::awaitable<R> invoke_job(std::function<R()> job) {
    if constexpr (std::is_void_v<R>) {
        job();
        co_return;
    } else {
        co_return job();
    }
}

// An `exception_ptr` can't be inspected directly, so it is thrown again and caught by type.
// Anything not derived from `std::exception` has no message to read and gets the bare text.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("job panicked: ") + e.what();
    } catch (...) {
        return "job panicked";
    }
}

// Runs the job on the blocking pool and waits; the error describes a job that threw.
template <class R>
asio::awaitable<std::expected<R, std::string>> run_blocking(asio::any_io_executor blocking, std::function<R()> job) {
    // Keeps the exception alive beyond the handler, so that it is put into words after the `try`
    // block is done.
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await asio::co_spawn(blocking, invoke_job<R>(std::move(job)), asio::use_awaitable);
            // A void job has no value to hand on; the default-built result stands for success.
            co_return std::expected<R, std::string>{};
        } else {
            // When R is itself an `expected`, the job's result is nested: an error the job
            // returned sits inside a successful outer result, and only an exception makes the
            // outer one fail. Callers must test both layers.
            co_return co_await asio::co_spawn(blocking, invoke_job<R>(std::move(job)), asio::use_awaitable);
        }
    } catch (...) {
        // `use_awaitable` throws the job's exception again in the waiting coroutine, which is how
        // it reaches this handler from the other executor.
        failure = std::current_exception();
    }
    co_return std::unexpected(describe(failure));
}

// Records made here carry the task's span; a span lives on one thread, so it is opened around
// each stretch of synchronous work rather than across a suspension.
template <class F>
void in_startup_span(const StartupContext& context, F&& body) {
    logging::Span span("core.startup", {{"config_dir", context.config_dir}, {"plugin_load_mode", context.plugin_load_mode}});
    body();
}

}  // namespace

// Each update touches one phase and leaves the other two as they are. Starting or completing a
// phase clears its detail, so the text of an earlier failure does not linger. Only
// `plugins_started` resets a progress value.
void update_startup_status(api::SharedStartupStatus& shared, api::EventSink& sink, StartupUpdate update,
                           std::string_view error) {
    using State = api::StartupPhaseState;
    // Filled under the lock and emitted after it is released, so a slow sink does not hold up
    // others who need the status.
    api::StartupStatus copy;
    {
        std::lock_guard lock(shared.mutex);
        auto& s = shared.status;
        switch (update) {
        case StartupUpdate::plugins_started:
            s.plugins.state = State::Running;
            s.plugins.detail.reset();
            s.plugins.progress.reset();
            break;
        case StartupUpdate::plugins_done:
            s.plugins.state = State::Complete;
            s.plugins.detail.reset();
            break;
        case StartupUpdate::plugins_failed:
            s.plugins.state = State::Failed;
            // The view belongs to the caller, so the status, which outlives the call, keeps its
            // own string.
            s.plugins.detail = std::string(error);
            break;
        case StartupUpdate::discovery_started:
            s.device_discovery.state = State::Running;
            s.device_discovery.detail.reset();
            break;
        case StartupUpdate::discovery_done:
            s.device_discovery.state = State::Complete;
            s.device_discovery.detail.reset();
            break;
        case StartupUpdate::discovery_failed:
            s.device_discovery.state = State::Failed;
            s.device_discovery.detail = std::string(error);
            break;
        case StartupUpdate::extensions_started:
            s.extensions.state = State::Running;
            s.extensions.detail.reset();
            break;
        case StartupUpdate::extensions_done:
            s.extensions.state = State::Complete;
            s.extensions.detail.reset();
            break;
        case StartupUpdate::extensions_failed:
            s.extensions.state = State::Failed;
            s.extensions.detail = std::string(error);
            break;
        }
        copy = s;
    }
    api::emit_startup_status(sink, copy);
}

asio::awaitable<void> run_plugin_initialization(StartupContext context, asio::any_io_executor blocking) {
    // Both pointers must be set, as they are used without a test. The references stay valid across
    // every suspension because `context` was taken by value and its shared pointers live in the
    // coroutine frame.
    auto& status = *context.status;
    auto& sink = *context.sink;

    // Plugins.
    update_startup_status(status, sink, StartupUpdate::plugins_started);
    auto plugins = co_await run_blocking<std::expected<void, std::string>>(blocking, context.jobs.bootstrap_plugins);
    if (!plugins) {
        // A job that throws a `std::exception` with the text "no folder" ends up here as "Plugin
        // initialization task failed: job panicked: no folder".
        const std::string err = "Plugin initialization task failed: " + plugins.error();
        in_startup_span(context, [&] { VLOG_ERROR(kStartupTaskTarget, "plugin initialization task failed", {{"err", err}}); });
        update_startup_status(status, sink, StartupUpdate::plugins_failed, err);
        co_return;
    }
    // The job ran to its end but reported an error. Its text goes into the status without a
    // prefix, and the record is a warning rather than an error.
    if (!*plugins) {
        const std::string& err = plugins->error();
        in_startup_span(context, [&] { VLOG_WARN(kStartupTaskTarget, "plugin initialization failed", {{"err", err}}); });
        update_startup_status(status, sink, StartupUpdate::plugins_failed, err);
        co_return;
    }
    // Called directly on the coroutine and not through `run_blocking`, so an empty function has to
    // be skipped here. It runs before the phase is marked complete.
    if (context.jobs.report_plugin_inventory) context.jobs.report_plugin_inventory();
    update_startup_status(status, sink, StartupUpdate::plugins_done);
    (void)sink.emit("plugins-changed", nullptr);

    // Device discovery.
    update_startup_status(status, sink, StartupUpdate::discovery_started);
    // A void job has no error value, so throwing is its one way to fail and a single test is
    // enough.
    auto discovery = co_await run_blocking<void>(blocking, context.jobs.start_device_discovery);
    if (!discovery) {
        const std::string err = "Device discovery initialization failed: " + discovery.error();
        in_startup_span(context, [&] { VLOG_ERROR(kStartupTaskTarget, "device discovery initialization failed", {{"err", err}}); });
        update_startup_status(status, sink, StartupUpdate::discovery_failed, err);
        co_return;
    }
    update_startup_status(status, sink, StartupUpdate::discovery_done);

    // Extensions.
    update_startup_status(status, sink, StartupUpdate::extensions_started);
    auto extensions =
        co_await run_blocking<std::expected<void, std::string>>(blocking, context.jobs.start_enabled_extensions);
    // A job that threw, or extensions that did not start (each already logged by the runtime).
    std::optional<std::string> extension_failure;
    // The outer result must be tested first, because reading the inner one of a failed outer
    // result is undefined.
    if (!extensions)
        extension_failure = extensions.error();
    else if (!*extensions)
        extension_failure = extensions->error();
    if (extension_failure) {
        const std::string err = "Extension startup failed: " + *extension_failure;
        in_startup_span(context, [&] { VLOG_ERROR(kStartupTaskTarget, "extension startup failed", {{"err", err}}); });
        update_startup_status(status, sink, StartupUpdate::extensions_failed, err);
        co_return;
    }
    update_startup_status(status, sink, StartupUpdate::extensions_done);
}

}  // namespace velkora::runtime
