#pragma once
// What the extension thread hands to the registrars of the host table `ext`: who the extension
// is and the shared services its host functions reach. Built once per extension thread.
//
// `stop` ends the blocking waits of host functions (sockets, HTTP, HID, processes, name lookups):
// the runtime sets it when it stops the extension, so a script blocked in a network read lets its
// thread reach the stop. Host functions called after it was set still do what needs no wait.
// `lookups` bounds the name lookups of this instance that run at once, those it left included.
//
// `run` tells this run of the extension from every other run of it (and of every other extension)
// in the process: what the run registers is marked with it, so that its clean-up leaves a later
// run's devices and LED locks alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/name_lookup.hpp"
#include "platform/stop_signal.hpp"
#include "plugin/extension/runtime/queues.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::manager {
struct DeviceManager;
namespace engine {
class LedLockTable;
}
}  // namespace velkora::manager

namespace velkora::plugin::extension {

// A sending end of the extension thread's own frame queue, which the extension's devices send
// through.
using runtime::ExtensionFrameSender;

// The most name lookups that one run of an extension has running at once.
inline constexpr std::size_t kExtensionLookupLimit = 4;

struct ExtensionHostContext {
    std::string extension_id;
    ExtensionFrameSender frame_sender;
    std::shared_ptr<manager::DeviceManager> manager;
    std::shared_ptr<::velkora::api::EventSink> event_sink;
    std::shared_ptr<manager::engine::LedLockTable> led_locks;
    std::shared_ptr<platform::StopSignal> stop = std::make_shared<platform::StopSignal>();
    std::uint64_t run = 0;
    std::shared_ptr<platform::LookupBudget> lookups = std::make_shared<platform::LookupBudget>(kExtensionLookupLimit);
};

}  // namespace velkora::plugin::extension
