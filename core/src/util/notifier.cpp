#include "util/notifier.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkora::util {

namespace asio = boost::asio;

struct Notifier::Impl {
    explicit Impl(asio::any_io_executor ex) : executor(ex), channel(ex, 1) {}
    asio::any_io_executor executor;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notifier::Notifier(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

Notifier::~Notifier() = default;

void Notifier::notify() {
    // A full buffer means a wake-up is already pending: nothing to add.
    (void)impl_->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> Notifier::wait() {
    co_await impl_->channel.async_receive(asio::use_awaitable);
}

const asio::any_io_executor& Notifier::executor() const {
    return impl_->executor;
}

}  // namespace velkora::util
