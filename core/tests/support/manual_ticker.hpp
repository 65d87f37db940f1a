#pragma once
// Tickers that tick only when the test says so: `tick()` wakes every ticker handed out so far
// that still exists (a tick while its task does not wait is kept for its next wait). Tasks make
// their tickers when they start, so `tick` first waits until at least that many exist.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "util/notifier.hpp"
#include "util/ticker.hpp"

namespace velkora::test {

class ManualTicker {
public:
    util::TickerFactory factory() const {
        return [state = state_](boost::asio::any_io_executor executor) -> std::unique_ptr<util::Ticker> {
            auto ticker = std::make_unique<Handle>(std::move(executor), state);
            {
                std::lock_guard lock(state->mutex);
                state->live.push_back(ticker.get());
            }
            state->made.notify_all();
            return ticker;
        };
    }

    void tick(std::size_t at_least = 1) const {
        std::unique_lock lock(state_->mutex);
        state_->made.wait_for(lock, std::chrono::seconds(10), [&] { return state_->live.size() >= at_least; });
        for (auto* ticker : state_->live) ticker->notifier.notify();
    }

    // How many of the tickers handed out still exist.
    std::size_t live_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->live.size();
    }

private:
    struct Handle;
    struct State {
        std::mutex mutex;
        std::condition_variable made;
        std::vector<Handle*> live;
    };
    struct Handle final : util::Ticker {
        Handle(boost::asio::any_io_executor executor, std::shared_ptr<State> owner)
            : notifier(std::move(executor)), state(std::move(owner)) {}
        ~Handle() override {
            std::lock_guard lock(state->mutex);
            std::erase(state->live, this);
        }
        boost::asio::awaitable<void> tick() override { co_await notifier.wait(); }
        util::Notifier notifier;
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velkora::test
