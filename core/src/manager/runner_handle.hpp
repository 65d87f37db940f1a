#pragma once
// What a logical device keeps of its runner: the running flag and the runner's thread, and the
// queue on which the runner reports effect switches back. The queue has a bound: a runner whose
// reports nobody reads drops the newest instead of growing without end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.hpp"

namespace velkora::manager {

struct RunnerEvent {
    enum class Kind : std::uint8_t { switch_ready, switch_failed };
    Kind kind = Kind::switch_ready;
    std::string output_id;
    std::optional<std::string> segment_id;
    std::string effect_id;
    std::uint64_t params_key = 0;
    std::string error;  // switch_failed only
};

inline constexpr std::size_t kRunnerEventCapacity = 256;

struct RunnerEventQueue {
    util::BoundedSender<RunnerEvent> sender;
    util::Receiver<RunnerEvent> receiver;

    static RunnerEventQueue make() {
        auto [tx, rx] = util::bounded<RunnerEvent>(kRunnerEventCapacity);
        return {std::move(tx), std::move(rx)};
    }
};

struct RunnerHandle {
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set by the thread as it ends (none: not told)
};

// Clears the running flag and waits for the runner thread to end (a runner never waits for
// itself: called on the runner's own thread, the thread is let go instead). The handle is used up.
// Never called while a lock is held that a request, a view, a probe or the shutdown needs: the
// runner may be in its frame's last slice of a plugin call, or in its pacing sleep.
void stop_device_runner(RunnerHandle handle);
// The same for many: every flag is cleared before the first wait, so they end side by side.
void stop_device_runners(std::vector<RunnerHandle> handles);

}  // namespace velkora::manager
