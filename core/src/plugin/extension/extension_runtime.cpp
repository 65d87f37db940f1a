#include "plugin/extension/extension_runtime.hpp"

#include <array>

namespace velkora::plugin::extension {

ExtensionRuntime::ExtensionRuntime(std::shared_ptr<manager::DeviceManager> manager,
                                   std::shared_ptr<server::EventSink> host_sink,
                                   std::shared_ptr<manager::LightingEngine> engine)
    : manager_(std::move(manager)), host_sink_(std::move(host_sink)), engine_(std::move(engine)) {}

std::size_t ExtensionRuntime::running_count() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

bool ExtensionRuntime::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void start_enabled_extensions(ExtensionRuntime& runtime) {
    std::lock_guard lock(runtime.mutex_);
    if (runtime.stopping_) return;
    // No extension registry yet: nothing is enabled.
}

void stop_all_extensions(ExtensionRuntime& runtime) {
    std::vector<ExtensionRuntime::RunningExtension> stopped;
    {
        std::lock_guard lock(runtime.mutex_);
        runtime.stopping_ = true;
        stopped.swap(runtime.running_);
    }
    // Each would get Stop here and be waited for.
}

bool is_extension_event(std::string_view event) {
    static constexpr std::array<std::string_view, 7> topics = {
        "devices-changed",         "led-locks-changed",
        "system.process.changed",  "system.focus.changed",
        "system.media.changed",    "system.media.playback_changed",
        "system.media.timeline_changed",
    };
    for (auto topic : topics)
        if (topic == event) return true;
    return false;
}

void dispatch_extension_event(ExtensionRuntime& runtime, std::string_view event, const nlohmann::json&) {
    if (!is_extension_event(event)) return;
    std::lock_guard lock(runtime.mutex_);
    // Every running extension holding the topic's permission would get a copy on its queue.
}

}  // namespace velkora::plugin::extension
