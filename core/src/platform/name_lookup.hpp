#pragma once
// Name lookups that whoever asked can leave at any time. The system resolver cannot be stopped
// (a server that never answers keeps it for as long as its own time-outs say, minutes with
// common settings), so each lookup runs it on a thread of its own; the asker waits for the
// answer only as long as it likes: until a stop signal is set, a deadline passes, or it drops
// the lookup. A lookup that was left finishes alone on its thread and its answer is dropped.
//
// Those threads are bounded: a `LookupBudget` (one per owner, an extension say) and the process
// as a whole let only so many lookups run at once, the left ones included. A lookup beyond
// either bound waits for a slot before it starts, as patiently as its asker waits for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp_stream.hpp"

namespace velkora::platform {

class StopSignal;

// The most lookups that run at once in the whole process.
inline constexpr std::size_t kProcessLookupLimit = 64;

using LookupAnswer = std::expected<std::vector<TcpAddress>, std::string>;
// What a lookup runs on its thread: `resolve_tcp` unless a test hands in another.
using NameResolver = std::function<LookupAnswer(const std::string& host, std::uint16_t port)>;

// How many lookups one owner may have running at once.
class LookupBudget {
public:
    explicit LookupBudget(std::size_t limit) : limit_(limit) {}
    LookupBudget(const LookupBudget&) = delete;
    LookupBudget& operator=(const LookupBudget&) = delete;

    // The owner's lookups that run now, the left ones included.
    std::size_t in_flight() const;

private:
    friend struct LookupSlots;
    std::size_t limit_;
    std::size_t in_flight_ = 0;  // under the process-wide slots' mutex
};

// The lookups that run now in the whole process, the left ones included.
std::size_t lookups_in_flight();

class NameLookup {
public:
    // Starts looking `host` (a name or a literal, IPv6 without brackets) and `port` up, or queues
    // the lookup until a slot is free.
    NameLookup(std::string host, std::uint16_t port, std::shared_ptr<LookupBudget> budget = nullptr,
               NameResolver resolve = {});
    ~NameLookup();  // leaves the lookup
    NameLookup(NameLookup&&) noexcept;
    NameLookup& operator=(NameLookup&&) noexcept;

    // Whether the answer is in; starts a queued lookup once a slot has come free. Never waits.
    bool ready();
    // Readable once the answer is in; -1 while the lookup waits for a slot (ask `ready` again
    // after a short slice then).
    int fd() const;
    // The answer, once `ready` holds.
    LookupAnswer take();

    // Waits until the answer is in (it is given), `stop` is set or `deadline` passes (none then).
    std::optional<LookupAnswer> wait(const StopSignal* stop,
                                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velkora::platform
