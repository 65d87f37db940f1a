#pragma once
// Waiting in tests for what real threads and processes do: a poll until a generous deadline.

#include <chrono>
#include <thread>

namespace velkora::test {

// Whether `done()` holds before the deadline (asked every 10 ms, and once more at the end).
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    for (const auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace velkora::test
