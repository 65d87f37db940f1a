#include "util/clock.hpp"

#include <atomic>

namespace velkora::util {

Clock steady_clock() {
    return [] { return SteadyClock::now(); };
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
    state_->ticks.fetch_add(by.count());
}

void ManualClock::set(SteadyTime to) {
    state_->ticks.store(to.time_since_epoch().count());
}

Clock ManualClock::clock() const {
    return [state = state_] { return SteadyTime{SteadyClock::duration{state->ticks.load()}}; };
}

}  // namespace velkora::util
