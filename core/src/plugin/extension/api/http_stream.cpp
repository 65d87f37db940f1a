/*
 * Runs each HTTP exchange of a script on its own thread and hands the result to the caller as
 * queued events. A spawn checks the URL, starts the worker and enters the stream in the table; the
 * worker builds the request, waits for the head and then reads the body piece by piece. Worker and
 * table meet in a shared link with its own mutex: a receive takes events from it, a close sets its
 * flags and cancels the transfer. The table's mutex covers the map and the handle counter and is
 * released before a wait, so one slow stream does not hold up the others.
 */
#include "plugin/extension/api/http_stream.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/stop_signal.hpp"
#include "platform/thread_name.hpp"

namespace velkora::plugin::extension::api {

namespace {

constexpr std::string_view kLogTarget = "core_lib::plugin::extension::http";

// What a worker shares with its stream: the event queue and the cancel flag.
struct StreamLink {
    // Guards the queue, both `gone` flags and `transfer`; `cancelled` is atomic because the worker
    // also tests it without the lock.
    std::mutex mutex;
    // Serves both directions, a worker waiting for room and a receiver waiting for an event, hence
    // `notify_all` throughout.
    std::condition_variable changed;
    std::deque<HttpStreamEvent> events;
    bool worker_gone = false;
    bool receiver_gone = false;
    std::atomic<bool> cancelled{false};
    // Set once the request is built, so that a close on another thread can reach the exchange.
    std::shared_ptr<platform::HttpTransfer> transfer;

    // Waits while the queue is full; false once the stream was closed.
    bool put(HttpStreamEvent event) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return receiver_gone || events.size() < kHttpStreamQueueCapacity; });
        if (receiver_gone) return false;
        events.push_back(std::move(event));
        changed.notify_all();
        return true;
    }

    // Ends the exchange in progress and every wait of the worker; drops what was queued.
    void cancel() {
        // Set before the mutex is taken: a worker about to publish its transfer then either sees
        // the flag under the lock, or has published already and `running` picks the transfer up.
        cancelled.store(true);
        std::shared_ptr<platform::HttpTransfer> running;
        {
            std::lock_guard lock(mutex);
            receiver_gone = true;
            events.clear();
            running = transfer;
        }
        changed.notify_all();
        // The copied pointer keeps the exchange alive even if the worker lets go of it meanwhile,
        // and the cancel runs without the lock.
        if (running) running->cancel();
    }

    void worker_ended() {
        std::shared_ptr<platform::HttpTransfer> ended;
        {
            std::lock_guard lock(mutex);
            worker_gone = true;
            ended = std::move(transfer);
        }
        changed.notify_all();
        // Dropped outside the lock: a close that waits for the worker must not wait for this too.
        ended.reset();
    }
};

// Workers that overstayed their join bound; the process joins them when it ends.
class LingeringWorkers {
public:
    ~LingeringWorkers() {
        for (auto& worker : workers_) worker.join();
    }
    void add(std::thread worker) {
        std::lock_guard lock(mutex_);
        workers_.push_back(std::move(worker));
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

LingeringWorkers& lingering_workers() {
    // Built on first use and destroyed at process exit, where its destructor does the joining.
    static LingeringWorkers workers;
    return workers;
}

HttpStreamEvent event_of(HttpStreamEvent::Kind kind, std::string text = {}) {
    HttpStreamEvent event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

void stream_body(const HttpRequestOptions& options, const std::shared_ptr<platform::LookupBudget>& lookups,
                 StreamLink& link) {
    // After a cancel nobody reads the stream any more, so the failure that the cancel itself
    // causes is not reported.
    const auto fail = [&](std::string message) {
        if (!link.cancelled.load()) link.put(event_of(HttpStreamEvent::Kind::error, std::move(message)));
    };
    auto built = build_http_request(options, lookups);
    if (!built) return fail(built.error());
    std::shared_ptr<platform::HttpTransfer> transfer = std::move(*built);
    {
        std::lock_guard lock(link.mutex);
        if (link.cancelled.load()) return;
        link.transfer = transfer;
    }
    // Waits without holding the link's mutex, which `cancel` needs to get at the transfer.
    auto head = wait_http_head(*transfer);
    if (!head) return fail(head.error());
    HttpStreamEvent headers = event_of(HttpStreamEvent::Kind::headers);
    headers.head = std::move(*head);
    if (!link.put(std::move(headers))) return;

    std::array<char, kHttpStreamChunkBytes> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        if (link.cancelled.load()) return;
        auto got = transfer->read(buffer.data(), buffer.size());
        if (!got) return fail("HTTP stream read failed: " + got.error());
        if (*got == 0) {
            link.put(event_of(HttpStreamEvent::Kind::done));
            return;
        }
        // The sum stops at the maximum instead of wrapping, since a wrapped total would slip under
        // the limit.
        total = total > UINT64_MAX - *got ? UINT64_MAX : total + *got;
        // The limit is inclusive: with the default of 4194304 bytes, 512 full chunks of 8192 pass
        // and one byte more ends the stream with an error. The chunk that crosses the limit is not
        // queued, but earlier ones can still be received.
        if (total > options.max_response_bytes)
            return fail(fmt::format("HTTP stream exceeded max_response_bytes ({})", options.max_response_bytes));
        if (!link.put(event_of(HttpStreamEvent::Kind::chunk, std::string(buffer.data(), *got)))) return;
    }
}

void run_http_stream_worker(const HttpRequestOptions& options, const std::shared_ptr<platform::LookupBudget>& lookups,
                            const std::shared_ptr<StreamLink>& link) {
    // An exception that left the thread function would terminate the process.
    try {
        stream_body(options, lookups, *link);
    } catch (...) {
        // A fault of the worker ends its stream; the stream learns of it as a disconnect.
    }
    // Stands after the try block so that it runs on both paths; `finish` and a receiver without a
    // timeout rely on `worker_gone` to wake up.
    link->worker_ended();
}

std::string http_stream_handle_error(std::int64_t handle) { return "Invalid HTTP handle " + std::to_string(handle); }

}  // namespace

struct HttpStreamTable::Stream {
    std::shared_ptr<StreamLink> link;
    std::thread worker;
};

HttpStreamTable::HttpStreamTable(std::shared_ptr<platform::StopSignal> stop,
                                 std::shared_ptr<platform::LookupBudget> lookups, std::chrono::milliseconds join_bound)
    : stop_(std::move(stop)), lookups_(std::move(lookups)), join_bound_(join_bound) {}

HttpStreamTable::~HttpStreamTable() { close_http_streams(*this); }

std::size_t HttpStreamTable::size() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

// Waits up to `join_bound_` for the worker to report its end. Call it with the stream already out
// of the map and the table's mutex free.
void HttpStreamTable::finish(std::unique_ptr<Stream> stream) const {
    bool ended = false;
    {
        std::unique_lock lock(stream->link->mutex);
        ended = stream->link->changed.wait_for(lock, join_bound_, [&] { return stream->link->worker_gone; });
    }
    if (!stream->worker.joinable()) return;
    if (ended) {
        stream->worker.join();
        return;
    }
    VLOG_WARN(kLogTarget, "http stream worker did not stop in time");
    // Destroying a joinable `std::thread` terminates the process, so the thread moves to an owner
    // that joins it later. The worker holds its own options, budget and link and can outlive the
    // table.
    lingering_workers().add(std::move(stream->worker));
}

// Only the URL is checked here and fails the call at once; a bad method or header is found by the
// worker and arrives as an error event.
std::expected<std::int64_t, std::string> spawn_http_worker(HttpStreamTable& table, HttpRequestOptions options) {
    if (auto url = parse_http_url(options.url); !url) return std::unexpected(url.error());
    std::lock_guard lock(table.mutex_);
    // Taken before the thread starts, so a failed start leaves a gap in the numbers rather than a
    // handle used twice.
    const auto handle = static_cast<std::int64_t>(table.next_handle_++);
    auto stream = std::make_unique<HttpStreamTable::Stream>();
    stream->link = std::make_shared<StreamLink>();
    auto worker = platform::spawn_named_thread("ext-http-" + std::to_string(handle),
                                               [options = std::move(options), lookups = table.lookups_,
                                                link = stream->link] { run_http_stream_worker(options, lookups, link); });
    if (!worker) return std::unexpected("Failed to spawn HTTP worker thread: " + worker.error());
    stream->worker = std::move(*worker);
    table.streams_.emplace(handle, std::move(stream));
    return handle;
}

std::expected<std::optional<HttpStreamEvent>, std::string> recv_http_stream_chunk(
    HttpStreamTable& table, std::int64_t handle, std::optional<std::uint64_t> timeout_ms) {
    std::shared_ptr<StreamLink> link;
    {
        std::lock_guard lock(table.mutex_);
        auto it = table.streams_.find(handle);
        if (it == table.streams_.end()) return std::unexpected(http_stream_handle_error(handle));
        // The shared pointer keeps the link valid if another thread closes the stream during the
        // wait.
        link = it->second->link;
    }
    platform::StopSignal* stop = table.stop_.get();
    const auto wake = stop->subscribe([link] {
        // Taking the mutex keeps the stop's notification from falling between the receiver's test
        // of `ready` and its sleep, where it would be lost.
        std::lock_guard lock(link->mutex);
        link->changed.notify_all();
    });
    std::optional<HttpStreamEvent> event;
    bool gone = false;
    {
        std::unique_lock lock(link->mutex);
        const auto ready = [&] { return !link->events.empty() || link->worker_gone || stop->requested(); };
        // The cap of 2^40 ms, about 34 years, keeps the wait within range when it is counted in
        // 64-bit nanoseconds.
        if (timeout_ms)
            link->changed.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(*timeout_ms, 1ull << 40)),
                                   ready);
        else
            link->changed.wait(lock, ready);
        // Queued events come before the end of the worker and before a stop, so what was queued is
        // still delivered.
        if (!link->events.empty()) {
            event = std::move(link->events.front());
            link->events.pop_front();
            link->changed.notify_all();
        } else {
            gone = link->worker_gone;
        }
    }
    if (gone) return std::unexpected(fmt::format("HTTP stream {} disconnected", handle));
    if (!event) {
        if (stop->requested()) return std::unexpected(std::string(platform::kInterruptedText));
        return std::optional<HttpStreamEvent>();
    }
    // The worker queues nothing after these two kinds, so the stream is removed without a cancel
    // and a later call with this handle gets the invalid-handle error.
    if (event->kind == HttpStreamEvent::Kind::done || event->kind == HttpStreamEvent::Kind::error) {
        std::unique_ptr<HttpStreamTable::Stream> ended;
        {
            std::lock_guard lock(table.mutex_);
            auto it = table.streams_.find(handle);
            // A close on another thread may have taken the stream since the wait.
            if (it != table.streams_.end()) {
                ended = std::move(it->second);
                table.streams_.erase(it);
            }
        }
        if (ended) table.finish(std::move(ended));
    }
    return event;
}

std::expected<void, std::string> close_http_stream(HttpStreamTable& table, std::int64_t handle) {
    std::unique_ptr<HttpStreamTable::Stream> stream;
    {
        std::lock_guard lock(table.mutex_);
        auto it = table.streams_.find(handle);
        if (it == table.streams_.end()) return std::unexpected(http_stream_handle_error(handle));
        stream = std::move(it->second);
        // Removal under the lock lets just one of two concurrent closes have the stream; the other
        // gets the handle error.
        table.streams_.erase(it);
    }
    // Must precede `finish`: a worker blocked on a full queue or in a read would otherwise use up
    // the whole join bound.
    stream->link->cancel();
    table.finish(std::move(stream));
    return {};
}

void close_http_streams(HttpStreamTable& table) {
    std::map<std::int64_t, std::unique_ptr<HttpStreamTable::Stream>> streams;
    {
        std::lock_guard lock(table.mutex_);
        streams.swap(table.streams_);
    }
    // Cancel every stream first, so their workers end side by side.
    for (auto& [handle, stream] : streams) stream->link->cancel();
    // Each call has its own bound, so three workers that do not react take up to 6 s with the
    // default of 2 s.
    for (auto& [handle, stream] : streams) table.finish(std::move(stream));
}

}  // namespace velkora::plugin::extension::api
