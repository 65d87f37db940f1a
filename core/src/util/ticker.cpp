/*
 * Wakes a task at fixed points of the monotonic clock. Each `tick` waits for the due time and only
 * then moves it on, so a cancelled wait, which throws at the `co_await`, leaves it unchanged.
 */
#include "util/ticker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkora::util {
namespace {

class IntervalTicker final : public Ticker {
public:
    IntervalTicker(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period)
        : timer_(std::move(executor)), period_(period), due_(std::chrono::steady_clock::now() + period) {}

    boost::asio::awaitable<void> tick() override {
        timer_.expires_at(due_);
        co_await timer_.async_wait(boost::asio::use_awaitable);
        const auto now = std::chrono::steady_clock::now();
        due_ += period_;
        // With a period of 10 and a due time of 100, waking at 103 makes 110 next; waking at 125
        // makes it 135.
        if (due_ <= now) due_ = now + period_;
    }

private:
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point due_;
};

}  // namespace

TickerFactory interval_ticker(std::chrono::steady_clock::duration period) {
    return [period](boost::asio::any_io_executor executor) -> std::unique_ptr<Ticker> {
        return std::make_unique<IntervalTicker>(std::move(executor), period);
    };
}

}  // namespace velkora::util
