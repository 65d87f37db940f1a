#pragma once
// What the core needs of the extension runtime, in its least form: the shared runtime object
// with its list of running extensions (none can be started yet), start and stop, and the
// event topics that reach extensions. The extension runtime replaces this.
//
// After `stop_all_extensions` the runtime is stopping: a later `start_enabled_extensions` (a
// start-up task that was still running at shutdown) starts nothing, so no extension outlives
// the stop.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/lighting_engine.hpp"

namespace velkora::server {
class EventSink;
}

namespace velkora::plugin::extension {

class ExtensionRuntime {
public:
    ExtensionRuntime(std::shared_ptr<manager::DeviceManager> manager, std::shared_ptr<server::EventSink> host_sink,
                     std::shared_ptr<manager::LightingEngine> engine);

    const std::shared_ptr<manager::DeviceManager>& manager() const { return manager_; }
    const std::shared_ptr<server::EventSink>& host_sink() const { return host_sink_; }
    const std::shared_ptr<manager::LightingEngine>& engine() const { return engine_; }

    std::size_t running_count() const;
    bool stopping() const;

private:
    friend void start_enabled_extensions(ExtensionRuntime&);
    friend void stop_all_extensions(ExtensionRuntime&);
    friend void dispatch_extension_event(ExtensionRuntime&, std::string_view, const nlohmann::json&);

    struct RunningExtension {
        std::string id;
    };

    std::shared_ptr<manager::DeviceManager> manager_;
    std::shared_ptr<server::EventSink> host_sink_;
    std::shared_ptr<manager::LightingEngine> engine_;
    mutable std::mutex mutex_;
    std::vector<RunningExtension> running_;
    bool stopping_ = false;
};

// Starts every enabled extension of the registry (none yet). Blocking; a no-op once stopping.
void start_enabled_extensions(ExtensionRuntime& runtime);

// Stops every running extension, waits for each, empties the list and marks the runtime
// stopping.
void stop_all_extensions(ExtensionRuntime& runtime);

// Whether the event is one of the seven topics extensions can receive.
bool is_extension_event(std::string_view event);

// Queues the event for every running extension entitled to it; never blocks.
void dispatch_extension_event(ExtensionRuntime& runtime, std::string_view event, const nlohmann::json& data);

}  // namespace velkora::plugin::extension
