#include "platform/transfer_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/thread_name.hpp"

namespace velkora::platform {

struct TransferThread::Shared {
    std::mutex mutex;
    std::condition_variable wake;     // to the thread: a call to start, or the owner's end
    std::condition_variable settled;  // to callers: a call has ended
    bool busy = false;                // a call runs (here or there) or waits for its caller
    bool queued = false;              // the thread has a call to start
    bool done = false;                // the thread's call has ended; its caller takes the result
    bool left = false;                // its caller gave up: the thread ends the call alone
    bool ending = false;              // the owner has let the device go
    Call call;
    std::vector<unsigned char> buffer;
    std::expected<std::size_t, std::string> result{0};
    std::function<void()> close;
};

namespace {

using Shared = TransferThread::Shared;

std::expected<std::size_t, std::string> guarded(const TransferThread::Call& call, std::vector<unsigned char>& buffer) {
    try {
        return call(buffer.data(), buffer.size());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void serve(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.queued || (s.ending && !s.busy); });
        if (s.queued) {
            s.queued = false;
            const TransferThread::Call call = s.call;
            lock.unlock();
            auto result = guarded(call, s.buffer);
            lock.lock();
            s.result = std::move(result);
            if (s.left) {
                s.left = false;
                s.busy = false;
            } else {
                s.done = true;
            }
            s.settled.notify_all();
            continue;
        }
        auto close = std::move(s.close);
        lock.unlock();
        if (close) close();
        return;
    }
}

}  // namespace

TransferThread::TransferThread(std::string name, std::function<void()> close)
    : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
    shared_->close = std::move(close);
}

TransferThread::~TransferThread() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.ending = true;
    if (s.busy) {
        // A call that was given up still runs there: the thread closes after it and ends.
        lock.unlock();
        s.wake.notify_one();
        if (thread_.joinable()) thread_.detach();
        return;
    }
    auto close = std::move(s.close);
    lock.unlock();
    s.wake.notify_one();
    if (thread_.joinable()) thread_.join();
    if (close) close();
}

std::expected<void, std::string> TransferThread::await_idle(const SlicedWait& wait) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    auto idle = wait_in_slices<bool>(
        wait, -1, [&](int slice) { return await_condition(lock, s.settled, slice, [&] { return !s.busy; }); });
    if (!idle) return std::unexpected(std::move(idle.error()));
    s.busy = true;
    return {};
}

void TransferThread::release() {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        s.busy = false;
    }
    s.settled.notify_all();
}

bool TransferThread::start() {
    if (thread_.joinable()) return true;
    auto started = spawn_named_thread(name_, [shared = shared_] { serve(shared); });
    if (!started) return false;
    thread_ = std::move(*started);
    return true;
}

std::expected<std::size_t, std::string> TransferThread::run(const SlicedWait& wait, std::string_view input,
                                                            std::size_t size, std::span<unsigned char> output,
                                                            const Call& call) {
    if (auto idle = await_idle(wait); !idle) return std::unexpected(std::move(idle.error()));
    Shared& s = *shared_;
    // The buffer is this caller's while it holds the device (no call of the thread runs).
    s.buffer.assign(input.begin(), input.end());
    s.buffer.resize(std::max(size, input.size()), 0);
    const auto give_back = [&] {
        std::copy_n(s.buffer.begin(), std::min(output.size(), s.buffer.size()), output.begin());
    };
    // A thread the system does not give: the call runs here, as an unsliced one does.
    if (!wait.sliced() || !start()) {
        auto result = guarded(call, s.buffer);
        give_back();
        release();
        return result;
    }
    std::unique_lock lock(s.mutex);
    s.call = call;
    s.done = false;
    s.queued = true;
    s.wake.notify_one();
    auto ended = wait_in_slices<bool>(
        wait, -1, [&](int slice) { return await_condition(lock, s.settled, slice, [&] { return s.done; }); });
    if (!ended) {
        // Still running (the stop check ran under the lock): the thread ends it alone.
        s.left = true;
        return std::unexpected(std::move(ended.error()));
    }
    s.done = false;
    auto result = std::move(s.result);
    give_back();
    s.busy = false;
    lock.unlock();
    s.settled.notify_all();
    return result;
}

}  // namespace velkora::platform
