#pragma once
// The shared start-up status: one record behind a mutex, shared by the core runtime, the
// start-up task, the plugin catalogue's start-up job and the UI API server. The mutex is held
// only while one phase is changed or the status is copied.

#include <memory>
#include <mutex>

#include "api/startup_status.hpp"

namespace velkora::api {

class EventSink;

struct SharedStartupStatus {
    mutable std::mutex mutex;
    StartupStatus status;  // all phases "pending" at first

    StartupStatus snapshot() const;
};

// "startup-status-changed" with the whole status (null when it cannot be written).
void emit_startup_status(EventSink& sink, const StartupStatus& status);

// Stores a copy of the progress in the plugins phase (state and detail unchanged) and emits
// "startup-status-changed" with the whole status.
void report_import_progress(SharedStartupStatus& status, EventSink& sink, const StartupProgress& progress);

}  // namespace velkora::api
