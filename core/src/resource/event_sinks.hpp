#pragma once
// The event sinks of the system-resource watchers (media session; foreground window and
// processes), installed once at start-up. The watchers publish through them.

#include <memory>

namespace velkora::api {
class EventSink;
}

namespace velkora::resource {

void set_media_event_sink(std::shared_ptr<api::EventSink> sink);
void set_system_state_event_sink(std::shared_ptr<api::EventSink> sink);

std::shared_ptr<api::EventSink> media_event_sink();
std::shared_ptr<api::EventSink> system_state_event_sink();

}  // namespace velkora::resource
