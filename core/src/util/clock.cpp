/*
 * Supplies time to code that takes a `Clock`: either the real monotonic clock, or a settable tick
 * count held in shared, atomic state.
 */
#include "util/clock.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velkora::util {

Clock steady_clock() {
    return [] { return SteadyClock::now(); };
}

float seconds_f32(std::chrono::nanoseconds duration) {
    // Clamped before the cast, since a negative count would wrap to a huge unsigned value.
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    const float seconds = static_cast<float>(total / 1'000'000'000u);
    const float fraction = static_cast<float>(static_cast<std::uint32_t>(total % 1'000'000'000u)) / 1000000000.0f;
    return seconds + fraction;
}

struct ManualClock::State {
    std::atomic<SteadyClock::rep> ticks;
};

ManualClock::ManualClock(SteadyTime start) : state_(std::make_shared<State>()) {
    state_->ticks.store(start.time_since_epoch().count());
}

SteadyTime ManualClock::now() const {
    return SteadyTime{SteadyClock::duration{state_->ticks.load()}};
}

void ManualClock::advance(SteadyClock::duration by) {
    // One atomic step, so concurrent advances add up and none is lost.
    state_->ticks.fetch_add(by.count());
}

void ManualClock::set(SteadyTime to) {
    state_->ticks.store(to.time_since_epoch().count());
}

Clock ManualClock::clock() const {
    // Captures the shared state and not `this`, which keeps the ticks alive for the returned
    // function.
    return [state = state_] { return SteadyTime{SteadyClock::duration{state->ticks.load()}}; };
}

}  // namespace velkora::util
