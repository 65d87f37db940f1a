/*
 * Writes the records through their schemas in the header; the clone is a plain value copy with its
 * own strings.
 */
#include "api/startup_status.hpp"

namespace velkora::api {

json::Value startup_status_to_value(const StartupStatus& status) { return json::to_value(status); }

json::Value startup_progress_to_value(const StartupProgress& progress) { return json::to_value(progress); }

StartupProgress clone_startup_progress(const StartupProgress& progress) { return progress; }

}  // namespace velkora::api
