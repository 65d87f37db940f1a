#include "manager/runner_handle.hpp"

namespace velkora::manager {

void stop_device_runner(RunnerHandle handle) {
    if (handle.running) handle.running->store(false);
    if (!handle.thread.joinable()) return;
    if (handle.thread.get_id() == std::this_thread::get_id())
        handle.thread.detach();
    else
        handle.thread.join();
}

}  // namespace velkora::manager
