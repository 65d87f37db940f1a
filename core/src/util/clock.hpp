#pragma once
// Injectable time sources. Code that expires or paces things takes a `Clock` so that tests can
// move time forward by hand instead of sleeping.

#include <chrono>
#include <functional>
#include <memory>

namespace velkora::util {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A source of the current monotonic time.
using Clock = std::function<SteadyTime()>;

// The real monotonic clock.
Clock steady_clock();

// A duration in seconds as a 32-bit float: the whole seconds plus the nanoseconds as a fraction,
// each converted on its own so that long runs keep their sub-second steps. Negative gives 0.
float seconds_f32(std::chrono::nanoseconds duration);

// A clock that only moves when told to. Copies share one time; `clock()` hands out a `Clock`
// that stays valid after the ManualClock itself is gone. Safe to read and advance from any thread.
class ManualClock {
public:
    explicit ManualClock(SteadyTime start = SteadyTime{});

    SteadyTime now() const;
    void advance(SteadyClock::duration by);
    void set(SteadyTime to);
    Clock clock() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velkora::util
