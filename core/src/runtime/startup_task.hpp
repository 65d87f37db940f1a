#pragma once
// The start-up initialization task: after the core is reachable it loads the plugins, runs device
// discovery again and starts the enabled extensions, one blocking job after the other, and
// publishes each step of the shared start-up status as "startup-status-changed" (with the whole
// status). A phase that fails ends the task; the later phases stay "pending". The extensions
// phase fails when its job throws or when some extension did not start ("Extension startup
// failed: " and the job's text); the extensions that did start run on.
//
// Log target: VelkoraCore.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/shared_startup_status.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::runtime {

enum class StartupUpdate {
    plugins_started,
    plugins_done,
    plugins_failed,
    discovery_started,
    discovery_done,
    discovery_failed,
    extensions_started,
    extensions_done,
    extensions_failed,
};

// Changes one phase under the lock, then emits the whole status (null data when it cannot be
// written). `error` is the detail of the three failure updates.
void update_startup_status(api::SharedStartupStatus& status, api::EventSink& sink, StartupUpdate update,
                           std::string_view error = {});

// The three jobs and the inventory report, bound to the services they run.
struct StartupJobs {
    std::function<std::expected<void, std::string>()> bootstrap_plugins;
    std::function<void()> report_plugin_inventory;
    std::function<void()> start_device_discovery;
    // The error names the extensions that did not start; the others run.
    std::function<std::expected<void, std::string>()> start_enabled_extensions;
};

struct StartupContext {
    std::filesystem::path config_dir;
    std::string plugin_load_mode;  // "All" or "BundledOnly"
    std::shared_ptr<api::EventSink> sink;
    std::shared_ptr<api::SharedStartupStatus> status;
    StartupJobs jobs;
};

// The task body; each job runs on `blocking` and the task waits for it.
boost::asio::awaitable<void> run_plugin_initialization(StartupContext context, boost::asio::any_io_executor blocking);

}  // namespace velkora::runtime
