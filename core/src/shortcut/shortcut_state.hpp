#pragma once
// The core's global shortcut bindings, shared by the core runtime, the UI API server and the
// window event loop, and the way a change of them reaches the main thread.
//
// Inside the core a binding list is always normalized: five entries, one per ShortcutAction in
// action order, each with an accelerator that is trimmed and never empty, or none. The hot keys
// themselves belong to the main thread; a change travels there as a ShortcutUpdate, and the
// requester waits for the answer (at most five seconds).

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/core_config.hpp"
#include "util/channel.hpp"

namespace velkora::shortcut {

// The main thread's answer to one update: success or the error text.
using ShortcutReply = std::expected<void, std::string>;

struct ShortcutUpdate {
    api::ShortcutConfigDto config;                   // normalized
    util::BoundedSender<ShortcutReply> reply;        // capacity 1
};

using ShortcutUpdateReceiver = util::Receiver<ShortcutUpdate>;

class ShortcutState {
public:
    explicit ShortcutState(util::Sender<ShortcutUpdate> updates);

    api::ShortcutConfigDto current() const;
    void replace(std::vector<api::ShortcutBindingDto> normalized);
    // Fails when the main thread's side of the queue is gone.
    std::expected<void, util::SendError> send(ShortcutUpdate update);

private:
    mutable std::mutex mutex_;
    std::vector<api::ShortcutBindingDto> bindings_;
    util::Sender<ShortcutUpdate> updates_;
};

struct NewShortcutState {
    std::shared_ptr<ShortcutState> state;  // every action without accelerator
    ShortcutUpdateReceiver updates;        // for the window event loop
};
NewShortcutState new_shortcut_state();

// The normalized list of `bindings`: the last binding of an action wins (also one without
// accelerator); blank accelerators count as none.
std::vector<api::ShortcutBindingDto> shortcut_binding_map(std::span<const api::ShortcutBindingDto> bindings);

// Normalizes and stores; nothing is registered.
void store_shortcut_config(ShortcutState& state, const api::ShortcutConfigDto& config);

// The stored bindings: always five, in action order.
api::ShortcutConfigDto current_shortcut_config(const ShortcutState& state);

inline constexpr std::chrono::seconds shortcut_update_timeout{5};

// Has the main thread apply the bindings and waits for its answer, at most `timeout`. On success
// the stored bindings become the normalized ones, which are returned; on any failure they stay.
std::expected<api::ShortcutConfigDto, std::string> queue_shortcut_update(
    ShortcutState& state, const api::ShortcutConfigDto& config,
    std::chrono::milliseconds timeout = shortcut_update_timeout);

}  // namespace velkora::shortcut
