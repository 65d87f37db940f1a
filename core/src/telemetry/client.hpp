#pragma once
// The event path: every usage event goes through `track_event` (or, for a caller that has tested
// the switch and merged the common properties itself, `enqueue_telemetry_event`) into one queue
// read by one worker task. The worker gathers events into batches of at most 20 and sends a batch
// at the latest every 5 seconds, at once when an event asks for it, and when it ends.
//
// Producing an event never fails and never waits for the worker: without a running worker the
// event is dropped. The queue keeps the 10,000 newest messages; older ones are dropped.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "telemetry/analytics.hpp"
#include "util/ticker.hpp"

namespace velkora::telemetry {

struct TelemetryEvent {
    std::string name;
    nlohmann::json properties;  // normally an object
    bool flush = false;         // send the batch as soon as this event is in it
};

inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::size_t kQueueLimit = 10'000;

// The object itself, or {"value": properties} for anything else, with the common keys that it
// lacks: "session_id" (while telemetry has a session), "app_version", "release_channel", "os"
// ("linux") and "arch" (the machine's). A key the caller set keeps its value.
nlohmann::json merge_common_properties(nlohmann::json properties);

// Drops the event while telemetry is off; otherwise merges the common properties and queues it.
void track_event(std::string_view name, nlohmann::json properties);
// Queues the event as it is, without testing the switch.
void track_event_raw(std::string_view name, nlohmann::json properties);
// Hands the event to the running worker; dropped when none runs.
void enqueue_telemetry_event(TelemetryEvent event);

struct WorkerSetup {
    boost::asio::any_io_executor tasks;     // runs the worker
    boost::asio::any_io_executor blocking;  // runs the sends
    std::optional<AnalyticsSettings> analytics;  // none: batches are dropped (logged once)
    util::TickerFactory ticker;                  // none: every 5 seconds
};

// Starts a worker for `distinct_id` and makes it the current one; the worker adds
// `person_properties` (an object) to the first event of its first batch. A worker it replaces
// sends what it holds and ends.
void start_telemetry_worker(const WorkerSetup& setup, std::string distinct_id, nlohmann::json person_properties);

// Ends the current worker: from now on events are dropped; the worker sends what was queued
// before and ends. Waits for that at most `wait`; a send still running then is abandoned.
boost::asio::awaitable<void> shutdown_telemetry_client(
    std::chrono::steady_clock::duration wait = std::chrono::seconds(2));

// Ends the current worker without sending anything more: what it holds or still has queued is
// dropped and a send under way is abandoned (the user turned telemetry off).
void discard_telemetry_worker();

}  // namespace velkora::telemetry
