/*
 * Unwraps strands to reach the executor beneath, so that a job posted there does not queue behind
 * a strand's handlers.
 */
#include "util/broadcast.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velkora::util::detail {

namespace asio = boost::asio;

asio::any_io_executor wake_executor(const asio::any_io_executor& executor) {
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    using PoolStrand = asio::strand<asio::thread_pool::executor_type>;
    using AnyStrand = asio::strand<asio::any_io_executor>;  // a strand made from a type-erased executor
    // The target call matches the exact stored type only, so each kind of strand needs its own
    // test.
    if (const auto* strand = executor.target<IoStrand>()) return strand->get_inner_executor();
    if (const auto* strand = executor.target<PoolStrand>()) return strand->get_inner_executor();
    // The inner executor may itself hold a strand, hence the recursion.
    if (const auto* strand = executor.target<AnyStrand>()) return wake_executor(strand->get_inner_executor());
    return executor;
}

}  // namespace velkora::util::detail
