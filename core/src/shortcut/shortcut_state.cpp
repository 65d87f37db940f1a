/*
 * Normalizes shortcut bindings, keeps them under a mutex and carries changes to the thread that
 * applies them. An update goes out on a channel together with a reply sender, and the requester
 * blocks until the reply, a timeout or the loss of the other side. The stored bindings change only
 * after a successful reply, so readers see the old ones during the wait.
 */
#include "shortcut/shortcut_state.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "util/text.hpp"

namespace velkora::shortcut {

namespace {

// The position of each action must equal its enum value: `shortcut_binding_map` files accelerators
// by that value and labels them from this array.
constexpr std::array all_actions = {
    api::ShortcutAction::TurnAllLightsOn,      api::ShortcutAction::TurnAllLightsOff,
    api::ShortcutAction::ToggleAllLights,       api::ShortcutAction::IncreaseAllBrightness,
    api::ShortcutAction::DecreaseAllBrightness,
};

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view view = util::trim_unicode_whitespace(*text);
    if (view.empty()) return std::nullopt;
    return std::string(view);
}

}  // namespace

ShortcutState::ShortcutState(util::Sender<ShortcutUpdate> updates)
    : bindings_(shortcut_binding_map({})), updates_(std::move(updates)) {}

api::ShortcutConfigDto ShortcutState::current() const {
    std::lock_guard lock(mutex_);
    return api::ShortcutConfigDto{bindings_};
}

void ShortcutState::replace(std::vector<api::ShortcutBindingDto> normalized) {
    std::lock_guard lock(mutex_);
    bindings_ = std::move(normalized);
}

std::expected<void, util::SendError> ShortcutState::send(ShortcutUpdate update) {
    // The lock guards only the bindings and is not taken here, so a send does not hold up readers.
    return updates_.send(std::move(update));
}

NewShortcutState new_shortcut_state() {
    auto [sender, receiver] = util::unbounded<ShortcutUpdate>();
    return {std::make_shared<ShortcutState>(std::move(sender)), std::move(receiver)};
}

std::vector<api::ShortcutBindingDto> shortcut_binding_map(std::span<const api::ShortcutBindingDto> bindings) {
    std::array<std::optional<std::string>, all_actions.size()> chosen;
    for (const api::ShortcutBindingDto& binding : bindings) {
        auto index = static_cast<std::size_t>(binding.action);
        // Values outside the list are skipped. A later entry overwrites an earlier one even when
        // blank: "F9" followed by "  " for the same action leaves none.
        if (index < chosen.size()) chosen[index] = trimmed(binding.accelerator);
    }
    std::vector<api::ShortcutBindingDto> out;
    out.reserve(all_actions.size());
    for (std::size_t i = 0; i < all_actions.size(); ++i) out.push_back({all_actions[i], std::move(chosen[i])});
    return out;
}

void store_shortcut_config(ShortcutState& state, const api::ShortcutConfigDto& config) {
    state.replace(shortcut_binding_map(config.bindings));
}

api::ShortcutConfigDto current_shortcut_config(const ShortcutState& state) { return state.current(); }

std::expected<api::ShortcutConfigDto, std::string> queue_shortcut_update(ShortcutState& state,
                                                                        const api::ShortcutConfigDto& config,
                                                                        std::chrono::milliseconds timeout) {
    api::ShortcutConfigDto normalized{shortcut_binding_map(config.bindings)};
    auto [reply_sender, reply] = util::reply_channel<ShortcutReply>();
    // The update carries a copy, since the normalized list is still needed after the reply.
    if (auto sent = state.send({normalized, std::move(reply_sender)}); !sent)
        return std::unexpected("Failed to queue shortcut update: " + std::string(util::to_text(sent.error())));
    // This blocks the calling thread, so a call from the very thread that serves the updates could
    // only time out.
    auto answer = reply.receive_for(timeout);
    if (!answer) {
        // Dropping `reply` tells the main thread that nobody waits any more.
        if (answer.error() == util::RecvError::timeout)
            return std::unexpected(std::string("Timed out while applying global shortcut update"));
        return std::unexpected(std::string("Global shortcut runtime is unavailable"));
    }
    // Two layers of failure: the outer one means that no answer came, this inner one that the main
    // thread answered with an error, whose text is passed on unchanged.
    if (!*answer) return std::unexpected(answer->error());
    state.replace(normalized.bindings);
    return normalized;
}

}  // namespace velkora::shortcut
