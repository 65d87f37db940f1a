#pragma once
// The state every WebSocket connection and every UI API method share, built once by the core
// runtime.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "api/shared_startup_status.hpp"
#include "manager/device_manager.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "server/event_broadcaster.hpp"
#include "server/feature_telemetry.hpp"
#include "server/handler_services.hpp"
#include "server/ws_server.hpp"  // the accept loop the runtime starts
#include "shortcut/shortcut_state.hpp"

namespace velkora::server {

struct ServerContext {
    std::shared_ptr<manager::DeviceManager> manager;
    std::shared_ptr<EventBroadcaster> broadcaster;
    std::shared_ptr<shortcut::ShortcutState> shortcuts;
    std::shared_ptr<api::SharedStartupStatus> startup_status;
    std::shared_ptr<plugin::extension::ExtensionRuntime> extensions;  // null until the runtime runs
    // Where feature use and new connections are reported: the core's telemetry.
    std::shared_ptr<FeatureTelemetry> telemetry = process_feature_telemetry();
    // How the plugin methods rebuild the plugin registries (tests name their own built-in folder).
    PluginRegistryReload plugin_registry_reload = default_plugin_registry_reload();
    // Where the connections run their requests: the runtime's pool for blocking work, so that a
    // long request holds up neither its connection's writer nor the tasks' threads. Unset, they
    // run on the executor of the WebSocket listener.
    boost::asio::any_io_executor blocking{};
};

}  // namespace velkora::server
