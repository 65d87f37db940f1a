#pragma once
// How a long wait on someone else's behalf (a plugin's device transfer) is cut so that it can be
// given up: it waits in slices of at most `slice`, asks `should_stop` between them, and once that
// holds it ends with the error `kWaitGivenUp`. The wait's own time-out is measured on `clock`.
// Without `should_stop` a wait is one wait of its whole time-out, as the system gives it.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/clock.hpp"

namespace velkora::platform {

inline constexpr std::string_view kWaitGivenUp = "Wait given up";
inline constexpr std::chrono::milliseconds kDefaultWaitSlice{20};

struct SlicedWait {
    std::function<bool()> should_stop;  // none: the wait is never given up
    std::chrono::milliseconds slice = kDefaultWaitSlice;
    const util::Clock* clock = nullptr;  // none: the steady clock

    bool sliced() const { return static_cast<bool>(should_stop); }
    util::SteadyTime now() const { return clock != nullptr ? (*clock)() : util::SteadyClock::now(); }
};

// What one slice of a wait found: a value or an error, or nothing yet.
template <class T>
using SliceFound = std::optional<std::expected<T, std::string>>;

// Calls `attempt(ms)`, which waits at most `ms` milliseconds (0: not at all, negative: with no
// end) and gives what it found, until it finds something, `timeout_ms` (negative: none) has passed
// on the wait's clock, or the wait is given up. The value found, none after the time-out, or the
// error (`kWaitGivenUp` when given up).
template <class T, class Attempt>
std::expected<std::optional<T>, std::string> wait_in_slices(const SlicedWait& wait, long long timeout_ms,
                                                            Attempt&& attempt) {
    using Out = std::expected<std::optional<T>, std::string>;
    const auto found = [](SliceFound<T>&& got) -> Out {
        if (!*got) return Out(std::unexpect, std::move(got->error()));
        return Out(std::in_place, std::move(**got));
    };
    if (!wait.sliced()) {
        const int whole = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long long>(timeout_ms, INT_MAX));
        SliceFound<T> got = attempt(whole);
        return got ? found(std::move(got)) : Out(std::in_place);
    }
    const long long slice = std::max<long long>(wait.slice.count(), 1);
    const util::SteadyTime start = wait.now();
    const auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wait.now() - start).count();
    };
    for (;;) {
        const long long left = timeout_ms < 0 ? slice : std::max<long long>(timeout_ms - elapsed_ms(), 0);
        SliceFound<T> got = attempt(static_cast<int>(std::min(left, slice)));
        if (got) return found(std::move(got));
        if (timeout_ms >= 0 && elapsed_ms() >= timeout_ms) return Out(std::in_place);
        if (wait.should_stop()) return Out(std::unexpect, std::string(kWaitGivenUp));
    }
}

// One slice of a wait on `condition` until `ready()` holds: at most `slice_ms` (negative: with
// no end); found once it holds.
template <class Ready>
SliceFound<bool> await_condition(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int slice_ms,
                                 Ready ready) {
    if (slice_ms < 0) condition.wait(lock, ready);
    else (void)condition.wait_for(lock, std::chrono::milliseconds(slice_ms), ready);
    if (!ready()) return std::nullopt;
    return true;
}

}  // namespace velkora::platform
