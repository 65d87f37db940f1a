#include "resource/event_sinks.hpp"

#include <mutex>

namespace velkora::resource {

namespace {
// Kept for the whole process: the watcher threads read the sinks until the process ends.
struct Sinks {
    std::mutex mutex;
    std::shared_ptr<api::EventSink> media;
    std::shared_ptr<api::EventSink> system_state;
};
Sinks& sinks() {
    static Sinks* const all = new Sinks;
    return *all;
}
}  // namespace

void set_media_event_sink(std::shared_ptr<api::EventSink> sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().media = std::move(sink);
}

void set_system_state_event_sink(std::shared_ptr<api::EventSink> sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().system_state = std::move(sink);
}

std::shared_ptr<api::EventSink> media_event_sink() {
    std::lock_guard lock(sinks().mutex);
    return sinks().media;
}

std::shared_ptr<api::EventSink> system_state_event_sink() {
    std::lock_guard lock(sinks().mutex);
    return sinks().system_state;
}

}  // namespace velkora::resource
