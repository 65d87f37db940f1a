/*
 * Default path for LED frames: builds the whole event as JSON and returns the result of the
 * virtual `emit`.
 */
#include "api/event_sink.hpp"

#include <utility>

namespace velkora::api {

std::expected<void, std::string> EventSink::emit_device_led_update(std::string_view port,
                                                                   std::span<const Color> colors) {
    nlohmann::json list = nlohmann::json::array();
    // Reserving once avoids regrowing the array during a frame.
    list.get_ptr<nlohmann::json::array_t*>()->reserve(colors.size());
    for (const auto& c : colors) list.push_back({{"r", c.r}, {"g", c.g}, {"b", c.b}});
    return emit("device-led-update", {{"colors", std::move(list)}, {"port", port}});
}

}  // namespace velkora::api
