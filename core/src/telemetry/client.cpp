/*
 * Feeds usage events from any thread into one queue, which a single coroutine drains into batches
 * and posts. Producers reach the worker through g_slot, guarded by g_slot_mutex; taking the worker
 * out of the slot is what stops new events, and a ShutdownRequest sent afterwards lets the worker
 * finish. Ticks and shutdown travel through the same queue as events, so queue order decides what
 * a batch contains. The HTTP call runs on the blocking executor while the worker awaits it, and
 * WorkerControl carries the two flags that must act at once instead of waiting their turn in the
 * queue.
 */
#include "telemetry/client.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/version.hpp"
#include "logging/log.hpp"
#include "platform/process_info.hpp"
#include "telemetry/telemetry.hpp"
#include "util/blocking.hpp"
#include "util/channel.hpp"

namespace velkora::telemetry {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kClientTarget = "core_lib::telemetry::client";

// Ends the worker after it has sent what it holds; the acknowledgement, when asked for, says so.
struct ShutdownRequest {
    // Empty when nobody waits for the end, as when a worker is replaced or discarded.
    std::optional<util::OneshotSender<bool>> ack;
};
// Time to send what the batch holds. Ticks come through the queue, so everything queued before a
// tick is in the batch that the tick sends.
struct Tick {};
using WorkerMessage = std::variant<TelemetryEvent, ShutdownRequest, Tick>;

// Shared by a worker and whoever ends it.
struct WorkerControl {
    std::atomic<bool> discard{false};  // send nothing more
    std::atomic<bool> abandon{false};  // end a send under way
};

struct CurrentWorker {
    util::LossySender<WorkerMessage> sender;
    std::shared_ptr<WorkerControl> control;
};

// Held only to read or swap the slot and to queue an event, never across an await.
std::mutex g_slot_mutex;
std::optional<CurrentWorker> g_slot;

// Empties the slot under the lock, so of two callers ending the worker at the same time only one
// gets it and the other sees none.
std::optional<CurrentWorker> take_current_worker() {
    std::lock_guard lock(g_slot_mutex);
    return std::exchange(g_slot, std::nullopt);
}

// Call it after the worker has left the slot: no event can then be queued behind the request, only
// ticks.
void end_worker(CurrentWorker& worker, std::optional<util::OneshotSender<bool>> ack = std::nullopt) {
    (void)worker.sender.send(WorkerMessage{ShutdownRequest{std::move(ack)}});
}

const std::string& machine_arch() {
    static const std::string arch = platform::machine_info().machine;
    return arch;
}

// The order of the tests matters: a version holding both words, such as "1.2.0-beta.dev", counts
// as "dev".
std::string_view release_channel(std::string_view version) {
    if (version.find("dev") != std::string_view::npos) return "dev";
    if (version.find("beta") != std::string_view::npos) return "beta";
    return "stable";
}

class Worker {
public:
    Worker(WorkerSetup setup, std::string distinct_id, nlohmann::json person, util::Receiver<WorkerMessage> rx,
           std::shared_ptr<WorkerControl> control)
        : setup_(std::move(setup)),
          distinct_id_(std::move(distinct_id)),
          person_(std::move(person)),
          rx_(std::move(rx)),
          control_(std::move(control)) {
        batch_.reserve(kBatchSize);
    }

    // Handles one message at a time and awaits each send, so batches leave in order and events
    // arriving during a send wait in the queue.
    asio::awaitable<void> run() {
        for (;;) {
            auto received = co_await rx_.async_receive();
            if (co_await handle(std::move(received))) break;
        }
    }

private:
    // True when the worker ends.
    asio::awaitable<bool> handle(util::Receiver<WorkerMessage>::Result received) {
        if (!received) {  // every sender is gone
            co_await flush();
            co_return true;
        }
        if (auto* shutdown = std::get_if<ShutdownRequest>(&*received)) {
            co_await flush();
            // Acknowledged only after the flush has returned, so the waiting side knows that the
            // last send is over, though not that it succeeded.
            if (shutdown->ack) (void)std::move(*shutdown->ack).send(true);
            co_return true;
        }
        if (std::holds_alternative<Tick>(*received)) {
            co_await flush();
            co_return false;
        }
        auto& event = std::get<TelemetryEvent>(*received);
        batch_.emplace_back(std::move(event.name), std::move(event.properties));
        // With 45 plain events queued in a row, two batches of 20 go out here and the remaining 5
        // wait for a tick or the shutdown.
        if (event.flush || batch_.size() >= kBatchSize) co_await flush();
        co_return false;
    }

    asio::awaitable<void> flush() {
        if (batch_.empty()) co_return;
        // The batch is taken out before any early return, so it is emptied even when it is
        // dropped, and a failed batch is not tried again.
        std::vector<BatchEntry> entries = std::exchange(batch_, {});
        batch_.reserve(kBatchSize);
        if (control_->discard) co_return;
        // Only the first batch carries the person properties, whether or not it arrives.
        const std::optional<nlohmann::json> person = std::exchange(person_, std::nullopt);
        // Without settings the worker still drains the queue and drops each batch here.
        if (!setup_.analytics) co_return;
        const std::string body =
            analytics_batch_body(setup_.analytics->api_key, distinct_id_, entries, person ? &*person : nullptr);
        using Sent = std::expected<void, std::string>;
        // Named, not a temporary of the awaited call: g++ 12 destroys such temporaries twice.
        std::function<Sent()> send = [settings = *setup_.analytics, body, control = control_] {
            // The closure owns copies of the settings and body and shares the control block, so
            // the abort flag stays valid for as long as the send runs.
            return post_analytics_batch(settings, body, control->abandon);
        };
        const auto sent = co_await util::run_blocking(setup_.blocking, std::move(send));
        // A send cut short by discard_telemetry_worker is intended and is not logged as a failure.
        if (sent && !*sent && !control_->discard)
            VLOG_WARN(kClientTarget, "failed to flush telemetry batch to PostHog", {{"err", sent->error()}});
    }

    WorkerSetup setup_;
    std::string distinct_id_;
    std::optional<nlohmann::json> person_;
    util::Receiver<WorkerMessage> rx_;
    std::shared_ptr<WorkerControl> control_;
    std::vector<BatchEntry> batch_;
};

// Owns the worker for the life of the coroutine; when run() returns, the worker and its receiver
// are destroyed, which makes the ticker's next send fail and ends that loop too.
asio::awaitable<void> run_telemetry_worker(std::unique_ptr<Worker> worker) { co_await worker->run(); }

// Ends at the first tick after the worker has gone.
asio::awaitable<void> run_worker_ticks(util::TickerFactory factory, util::LossySender<WorkerMessage> worker) {
    const auto executor = co_await asio::this_coro::executor;
    auto ticker = factory(executor);
    for (;;) {
        co_await ticker->tick();
        if (!worker.send(WorkerMessage{Tick{}})) co_return;
    }
}

}  // namespace

nlohmann::json merge_common_properties(nlohmann::json properties) {
    nlohmann::json merged = properties.is_object() ? std::move(properties) : nlohmann::json{{"value", std::move(properties)}};
    auto add = [&merged](const char* key, auto value) {
        if (!merged.contains(key)) merged[key] = std::move(value);
    };
    // Handled apart from the others because the key is left out, not set to null, when there is no
    // session.
    if (!merged.contains("session_id"))
        if (auto session = current_session_id()) merged["session_id"] = std::move(*session);
    add("app_version", api::kCoreVersion);
    add("release_channel", release_channel(api::kCoreVersion));
    add("os", "linux");
    add("arch", machine_arch());
    return merged;
}

void track_event(std::string_view name, nlohmann::json properties) {
    if (!telemetry_enabled()) return;
    enqueue_telemetry_event(TelemetryEvent{std::string(name), merge_common_properties(std::move(properties)), false});
}

void track_event_raw(std::string_view name, nlohmann::json properties) {
    enqueue_telemetry_event(TelemetryEvent{std::string(name), std::move(properties), false});
}

void enqueue_telemetry_event(TelemetryEvent event) {
    // Sending under the lock keeps the event ahead of the ShutdownRequest of whoever takes this
    // worker out of the slot next.
    std::lock_guard lock(g_slot_mutex);
    if (g_slot) (void)g_slot->sender.send(WorkerMessage{std::move(event)});
}

void start_telemetry_worker(const WorkerSetup& setup, std::string distinct_id, nlohmann::json person_properties) {
    static std::atomic<bool> said_unconfigured{false};
    // The exchange runs only when settings are missing, so a configured start does not use up the
    // single log record.
    if (!setup.analytics && !said_unconfigured.exchange(true))
        VLOG_INFO(kClientTarget, "no telemetry endpoint or project key configured; batches are not sent");
    auto [sender, receiver] = util::lossy<WorkerMessage>(kQueueLimit);
    auto control = std::make_shared<WorkerControl>();
    auto worker = std::make_unique<Worker>(setup, std::move(distinct_id), std::move(person_properties),
                                           std::move(receiver), control);
    asio::co_spawn(setup.tasks, run_telemetry_worker(std::move(worker)), asio::detached);
    // The ticker gets its own copy of the sender, so this has to come before the sender is moved
    // into the slot.
    asio::co_spawn(setup.tasks,
                   run_worker_ticks(setup.ticker ? setup.ticker : util::interval_ticker(std::chrono::seconds(5)), sender),
                   asio::detached);
    std::optional<CurrentWorker> previous;
    {
        std::lock_guard lock(g_slot_mutex);
        // Old and new worker change places in one step, so a producer finds one or the other and
        // no event falls between them.
        previous = std::exchange(g_slot, CurrentWorker{std::move(sender), std::move(control)});
    }
    if (previous) end_worker(*previous);  // it sends what it holds
}

asio::awaitable<void> shutdown_telemetry_client(std::chrono::steady_clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<CurrentWorker> current = take_current_worker();
    if (!current) co_return;
    auto [ack, acked] = util::oneshot<bool>();
    end_worker(*current, std::move(ack));
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    const auto outcome = co_await (acked.async_receive() || timer.async_wait(asio::use_awaitable));
    // Index 1 means that the timer won. The flag stays set, so batches this worker still has to
    // send are given an abort flag that is already raised.
    if (outcome.index() == 1) current->control->abandon = true;
}

void discard_telemetry_worker() {
    std::optional<CurrentWorker> current = take_current_worker();
    if (!current) return;
    // Set before abandon: when the aborted send returns, flush() already sees discard and logs
    // nothing. Events still queued are read as usual, but their batches are dropped.
    current->control->discard = true;
    current->control->abandon = true;
    end_worker(*current);
}

}  // namespace velkora::telemetry
