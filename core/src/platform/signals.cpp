/*
 * Ignores SIGPIPE for the process and lets a coroutine wait for SIGINT or SIGTERM on its own
 * executor.
 */
#include "platform/signals.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkora::platform {

namespace asio = boost::asio;

void ignore_sigpipe() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

std::span<const int> interrupt_signals() {
    // Static storage keeps the returned span valid after the call.
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    return kSignals;
}

asio::awaitable<int> wait_for_interrupt() {
    // Lives in the coroutine's frame, so its signal registrations end with the coroutine.
    asio::signal_set signals(co_await asio::this_coro::executor);
    for (int s : interrupt_signals()) signals.add(s);
    co_return co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace velkora::platform
