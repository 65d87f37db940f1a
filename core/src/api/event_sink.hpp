#pragma once
// UI events: the one interface every part of the core publishes through, an event name with its
// JSON data. The UI API server's `EventBroadcaster` implements it and fans each event out to the
// interfaces and the extensions; watchers, the manager, the engine and the plugin runtimes hold
// it without knowing who listens.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/layout.hpp"

namespace velkora::api {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Publishes one event; the error is a serialisation failure's text. An event nobody
    // receives is not a failure.
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& data) = 0;

    // "device-led-update" with {"colors": [...], "port": port}: the frame loop's event. The
    // broadcaster writes it without building a JSON value first; other sinks get it through
    // `emit`.
    virtual std::expected<void, std::string> emit_device_led_update(std::string_view port,
                                                                    std::span<const Color> colors);
};

}  // namespace velkora::api
