/*
 * Stores changes to the shared status under its mutex and emits a copy after the lock is released,
 * so the sink runs without holding it.
 */
#include "api/shared_startup_status.hpp"

#include "api/event_sink.hpp"

namespace velkora::api {

StartupStatus SharedStartupStatus::snapshot() const {
    std::lock_guard lock(mutex);
    return status;
}

void emit_startup_status(EventSink& sink, const StartupStatus& status) {
    nlohmann::json data;
    try {
        data = startup_status_to_value(status);
    } catch (...) {
        // The event still goes out, with null as its data.
        data = nullptr;
    }
    (void)sink.emit("startup-status-changed", data);
}

void report_import_progress(SharedStartupStatus& shared, EventSink& sink, const StartupProgress& progress) {
    StartupStatus copy;
    {
        // One lock covers both steps, so the copy holds this progress.
        std::lock_guard lock(shared.mutex);
        shared.status.plugins.progress = clone_startup_progress(progress);
        copy = shared.status;
    }
    emit_startup_status(sink, copy);
}

}  // namespace velkora::api
