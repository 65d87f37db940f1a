#include "resource/event_sinks.hpp"

#include <mutex>

namespace velkora::resource {

namespace {
std::mutex g_mutex;
std::shared_ptr<server::EventSink> g_media;
std::shared_ptr<server::EventSink> g_system_state;
}  // namespace

void set_media_event_sink(std::shared_ptr<server::EventSink> sink) {
    std::lock_guard lock(g_mutex);
    g_media = std::move(sink);
}

void set_system_state_event_sink(std::shared_ptr<server::EventSink> sink) {
    std::lock_guard lock(g_mutex);
    g_system_state = std::move(sink);
}

std::shared_ptr<server::EventSink> media_event_sink() {
    std::lock_guard lock(g_mutex);
    return g_media;
}

std::shared_ptr<server::EventSink> system_state_event_sink() {
    std::lock_guard lock(g_mutex);
    return g_system_state;
}

}  // namespace velkora::resource
