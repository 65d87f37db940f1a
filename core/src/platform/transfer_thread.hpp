#pragma once
// The calls of one device that the system gives no way to cut short (a HID write or feature
// report waits in the kernel until its transfer ends): a caller that may have to stop waiting
// (its wait is sliced) has them run on a thread of the device's own, started at the first such
// call, and waits for them in slices. A caller that gives up (`kWaitGivenUp`) leaves its call to
// end there alone; every later call on the device, and its close, waits for that call first, so
// the device is never used by two calls at once. Calls with an unsliced wait run on the caller's
// thread, as the system's calls do.
//
// A call works on a buffer of the thread's own that holds a copy of the caller's input, since a
// caller that gave up may have let its own buffers go; what the call leaves there is copied back
// to the caller's output. One caller at a time: the device's owner serialises its calls.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sliced_wait.hpp"

namespace velkora::platform {

class TransferThread {
public:
    // One blocking call on `size` bytes at `bytes`: what it reports, or the system's error text.
    using Call = std::function<std::expected<std::size_t, std::string>(unsigned char* bytes, std::size_t size)>;

    // `name`: the thread's name; `close` runs once when the owner has let the device go and no
    // call runs any more (at once, or on the thread after the call that was left to it).
    TransferThread(std::string name, std::function<void()> close);
    ~TransferThread();
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    // Runs `call` on a buffer of `size` bytes (at least the input's) that starts with `input` and
    // is zero after it, then copies the buffer's start into `output`.
    std::expected<std::size_t, std::string> run(const SlicedWait& wait, std::string_view input, std::size_t size,
                                                std::span<unsigned char> output, const Call& call);

    // Runs `call()` on the calling thread once no call that was given up runs any more; the
    // wait for that ends as `wait` says.
    template <class F>
    auto here(const SlicedWait& wait, F&& call) -> decltype(call()) {
        if (auto idle = await_idle(wait); !idle) return std::unexpected(std::move(idle.error()));
        auto result = call();
        release();
        return result;
    }

    struct Shared;

private:
    // Waits until no call runs and marks one running; kWaitGivenUp when given up first.
    std::expected<void, std::string> await_idle(const SlicedWait& wait);
    void release();
    // The thread, started at the first call that needs it; false when the system gives none.
    bool start();

    std::string name_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace velkora::platform
