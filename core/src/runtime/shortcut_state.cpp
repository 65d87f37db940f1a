/*
 * Holds the shortcut bindings behind a mutex in one fixed form: an entry per action in kActions,
 * in that order, unbound ones included. Construction and store both go through normalized, so
 * current returns the full list even before the first store.
 */
#include "runtime/shortcut_state.hpp"

#include <array>
#include <optional>

#include "runtime/text.hpp"

namespace velkora::runtime {

namespace {

// Order matters: normalized files accelerators by enum value and reads them back by position here.
constexpr std::array<api::ShortcutAction, 5> kActions = {
    api::ShortcutAction::TurnAllLightsOn, api::ShortcutAction::TurnAllLightsOff,
    api::ShortcutAction::ToggleAllLights, api::ShortcutAction::IncreaseAllBrightness,
    api::ShortcutAction::DecreaseAllBrightness};

api::ShortcutConfigDto normalized(const std::vector<api::ShortcutBindingDto>& bindings) {
    std::array<std::optional<std::string>, 5> accelerators;
    for (const auto& binding : bindings) {
        const auto code = static_cast<std::size_t>(binding.action);
        // Skips actions outside the table; code 5 would already index past the end.
        if (code >= accelerators.size()) continue;
        // Stays empty for a missing or all-whitespace accelerator, so such a binding also clears
        // an earlier one for its action.
        std::optional<std::string> accelerator;
        if (binding.accelerator) {
            const auto trimmed = trim_unicode_whitespace(*binding.accelerator);
            if (!trimmed.empty()) accelerator = std::string(trimmed);
        }
        accelerators[code] = std::move(accelerator);  // the last binding of an action wins
    }
    api::ShortcutConfigDto out;
    for (std::size_t i = 0; i < kActions.size(); ++i)
        out.bindings.push_back(api::ShortcutBindingDto{kActions[i], accelerators[i]});
    return out;
}

}  // namespace

ShortcutState::ShortcutState() : bindings_(normalized({})) {}

void ShortcutState::store(const api::ShortcutConfigDto& config) {
    // Built before locking, so the mutex is held only for the move.
    auto next = normalized(config.bindings);
    std::lock_guard lock(mutex_);
    bindings_ = std::move(next);
}

api::ShortcutConfigDto ShortcutState::current() const {
    std::lock_guard lock(mutex_);
    return bindings_;
}

std::shared_ptr<ShortcutState> new_shortcut_state() { return std::make_shared<ShortcutState>(); }

void store_shortcut_config(ShortcutState& state, const api::ShortcutConfigDto& config) { state.store(config); }

api::ShortcutConfigDto current_shortcut_config(const ShortcutState& state) { return state.current(); }

}  // namespace velkora::runtime
