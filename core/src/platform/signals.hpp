#pragma once
// Process signals. SIGINT and SIGTERM together are the "Ctrl+C" notification of the core; a
// write to a closed pipe or socket must fail with an error instead of ending the process, so
// SIGPIPE is ignored process-wide.

#include <span>

#include <boost/asio/awaitable.hpp>

namespace velkora::platform {

// Call once, early, before other threads start.
void ignore_sigpipe();

// The signals that mean "stop now" (for use with boost::asio::signal_set).
std::span<const int> interrupt_signals();

// Completes with the number of the first interrupt signal that arrives after the call.
boost::asio::awaitable<int> wait_for_interrupt();

}  // namespace velkora::platform
