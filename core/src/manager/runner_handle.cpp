/*
 * Stops runner threads by clearing their running flag, then joining them.
 */
#include "manager/runner_handle.hpp"

namespace velkora::manager {

void stop_device_runner(RunnerHandle handle) {
    if (handle.running) handle.running->store(false);
    // A handle without a thread, or one already joined or detached, has nothing to wait for.
    if (!handle.thread.joinable()) return;
    if (handle.thread.get_id() == std::this_thread::get_id())
        handle.thread.detach();
    else
        handle.thread.join();
}

void stop_device_runners(std::vector<RunnerHandle> handles) {
    for (auto& handle : handles)
        if (handle.running) handle.running->store(false);
    for (auto& handle : handles) stop_device_runner(std::move(handle));
}

}  // namespace velkora::manager
