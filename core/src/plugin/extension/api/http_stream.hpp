#pragma once
// HTTP streams of an extension script: each stream runs its exchange on a worker thread
// "ext-http-<handle>" and hands the script, through a queue of at most 128 events, one Headers
// event, then Chunks of 1 to 8192 body bytes, then Done or Error. Handles count from 1 in the
// extension's `HttpStreamTable` and are never reused.
//
// A worker shares only the queue and a cancel flag with the table. Closing a stream (or all of
// them at the stop) cancels the exchange in progress, wakes a worker that waits to queue an
// event, and joins it within a bound; a worker that overstays the bound is joined when the
// process ends, never left running past it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "plugin/extension/api/http.hpp"

namespace velkora::plugin::extension::api {

inline constexpr std::size_t kHttpStreamQueueCapacity = 128;
inline constexpr std::size_t kHttpStreamChunkBytes = 8192;

struct HttpStreamEvent {
    enum class Kind { headers, chunk, done, error };
    Kind kind = Kind::done;
    HttpHead head;     // headers
    std::string text;  // chunk bytes, error message
};

class HttpStreamTable {
public:
    explicit HttpStreamTable(std::shared_ptr<platform::StopSignal> stop,
                             std::shared_ptr<platform::LookupBudget> lookups = nullptr,
                             std::chrono::milliseconds join_bound = std::chrono::seconds(2));
    ~HttpStreamTable();  // closes every stream

    std::size_t size() const;

    struct Stream;

private:
    friend std::expected<std::int64_t, std::string> spawn_http_worker(HttpStreamTable&, HttpRequestOptions);
    friend std::expected<std::optional<HttpStreamEvent>, std::string> recv_http_stream_chunk(
        HttpStreamTable&, std::int64_t, std::optional<std::uint64_t>);
    friend std::expected<void, std::string> close_http_stream(HttpStreamTable&, std::int64_t);
    friend void close_http_streams(HttpStreamTable&);

    void finish(std::unique_ptr<Stream> stream) const;

    std::shared_ptr<platform::StopSignal> stop_;
    std::shared_ptr<platform::LookupBudget> lookups_;
    std::chrono::milliseconds join_bound_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::unique_ptr<Stream>> streams_;
    std::uint64_t next_handle_ = 1;
};

// Checks the URL, takes the next handle and starts the worker.
std::expected<std::int64_t, std::string> spawn_http_worker(HttpStreamTable& table, HttpRequestOptions options);
// The next event; none when `timeout_ms` passed first (none: wait without limit). After Done or
// Error the stream is gone.
std::expected<std::optional<HttpStreamEvent>, std::string> recv_http_stream_chunk(
    HttpStreamTable& table, std::int64_t handle, std::optional<std::uint64_t> timeout_ms);
std::expected<void, std::string> close_http_stream(HttpStreamTable& table, std::int64_t handle);
void close_http_streams(HttpStreamTable& table);

}  // namespace velkora::plugin::extension::api
