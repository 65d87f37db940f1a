#pragma once
// A periodic wake-up for a task. The task asks for its ticker with its own executor and awaits
// `tick()` in a loop; tests hand out tickers that tick only when told (tests/support).

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velkora::util {

class Ticker {
public:
    virtual ~Ticker() = default;
    // Completes at the next tick. A cancelled wait throws boost::system::system_error and loses
    // no tick.
    virtual boost::asio::awaitable<void> tick() = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>(boost::asio::any_io_executor)>;

// Every `period` of the monotonic clock, the first one `period` after the ticker was made. A tick
// that is late (the task was busy) comes at once; ticks missed meanwhile are not made up.
TickerFactory interval_ticker(std::chrono::steady_clock::duration period);

}  // namespace velkora::util
