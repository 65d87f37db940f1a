#pragma once
// Blocking work for a task: `co_await run_blocking(pool, work)` runs `work` on the pool's
// executor and resumes the task with its result. Only a queue joins the two: the work holds no
// handle of the task's execution context, so either context can end first. A cancelled wait
// throws (the work still runs to its end; its result is dropped).

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "util/channel.hpp"

namespace velkora::util {

// The result of `work`; none when it ended by an exception or the pool dropped it unrun.
template <class T>
boost::asio::awaitable<std::optional<T>> run_blocking(boost::asio::any_io_executor pool, std::function<T()> work) {
    auto [done, result] = oneshot<T>();
    boost::asio::post(pool, [done = std::move(done), work = std::move(work)]() mutable {
        try {
            (void)std::move(done).send(work());
        } catch (...) {
            // No value: the waiting task sees the work end without one.
        }
    });
    auto value = co_await result.async_receive();
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

}  // namespace velkora::util
