/*
 * Swaps one set of global hot keys for another and turns presses into runtime commands. A new
 * configuration is normalized and parsed in full, then the old keys are released and the new ones
 * registered; a refusal on the way brings back as much of the old set as the manager accepts.
 * After each outcome the action map is refilled from the registered list, and the press handler
 * looks ids up there under the map's mutex.
 */
#include "shortcut/hotkeys.hpp"

namespace velkora::shortcut {

namespace {

// Registers `hotkeys` in order; stops at the first refusal. The error text and how many were
// registered before it.
struct RegisterFailure {
    std::string message;
    std::size_t registered;
};

std::expected<void, RegisterFailure> register_in_order(platform::HotKeyManager& manager,
                                                       std::span<const RegisteredHotkey> hotkeys) {
    // The index of the refused key is also the count registered before it, which tells the caller
    // how many to release.
    for (std::size_t i = 0; i < hotkeys.size(); ++i)
        if (auto r = manager.register_hotkey(hotkeys[i].key); !r) return std::unexpected(RegisterFailure{r.error(), i});
    return {};
}

}  // namespace

void HotkeyActionMap::store(std::span<const RegisteredHotkey> hotkeys) {
    std::map<std::uint32_t, api::ShortcutAction> fresh;
    // The new map is built before the lock is taken, so a lookup waits only for the swap; the old
    // entries are freed after the lock is released. Of two keys with the same id, the later one
    // wins.
    for (const RegisteredHotkey& h : hotkeys) fresh[h.key.id()] = h.action;
    std::lock_guard lock(mutex_);
    actions_.swap(fresh);
}

void HotkeyActionMap::clear() {
    std::lock_guard lock(mutex_);
    actions_.clear();
}

std::optional<api::ShortcutAction> HotkeyActionMap::find(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = actions_.find(id);
    if (it == actions_.end()) return std::nullopt;
    // Answers a copy, so the caller holds neither the lock nor a reference into a map that may be
    // swapped.
    return it->second;
}

std::size_t HotkeyActionMap::size() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

void store_hotkey_actions(HotkeyActionMap& map, std::span<const RegisteredHotkey> hotkeys) { map.store(hotkeys); }

std::expected<HotkeyRuntime, std::string> init_hotkey_manager(std::shared_ptr<HotkeyActionMap> actions,
                                                              const HotKeyManagerFactory& create_manager) {
    auto manager = create_manager();
    if (!manager) return std::unexpected("Failed to initialize global hotkey manager: " + manager.error());
    // The runtime starts with an empty registered list; `apply_global_shortcuts` fills it.
    return HotkeyRuntime{std::move(*manager), {}, std::move(actions)};
}

std::expected<void, std::string> apply_global_shortcuts(HotkeyRuntime& runtime, const api::ShortcutConfigDto& config) {
    platform::HotKeyManager& manager = *runtime.manager;
    // Normalizing gives one entry per action in action order, so `wanted`, and later the
    // registered list, keep that order.
    std::vector<api::ShortcutBindingDto> bindings = shortcut_binding_map(config.bindings);

    // Parse everything first: a bad text or a conflict leaves the current hot keys in force.
    std::vector<RegisteredHotkey> wanted;
    for (const api::ShortcutBindingDto& binding : bindings) {
        if (!binding.accelerator) continue;
        auto key = platform::parse_hotkey(*binding.accelerator);
        if (!key)
            return std::unexpected("Invalid shortcut for '" + std::string(api::shortcut_action_name(binding.action)) +
                                   "': " + key.error());
        // Conflicts are found by key id, not by text, so two spellings that parse to the same id
        // collide too. The error names the action that came first.
        for (const RegisteredHotkey& earlier : wanted)
            if (earlier.key.id() == key->id())
                return std::unexpected("Shortcut '" + *binding.accelerator + "' conflicts with '" +
                                       std::string(api::shortcut_action_name(earlier.action)) + "'");
        wanted.push_back({*key, binding.action});
    }

    // Release the current set. Should the window system refuse one, those already released are
    // taken back, so that the set stays as it was.
    std::vector<RegisteredHotkey> previous = runtime.registered;
    for (std::size_t i = 0; i < previous.size(); ++i) {
        auto r = manager.unregister_hotkey(previous[i].key);
        if (r) continue;
        std::vector<RegisteredHotkey> still;
        for (std::size_t j = 0; j < i; ++j)
            if (manager.register_hotkey(previous[j].key)) still.push_back(previous[j]);
        // The refused key and those after it were never released, so they stay listed without a
        // new registration. With A, B, C and a refusal at B, A is registered again and the list is
        // A, B, C; if A is refused as well, it is B, C.
        still.insert(still.end(), previous.begin() + static_cast<std::ptrdiff_t>(i), previous.end());
        runtime.registered = std::move(still);
        store_hotkey_actions(*runtime.actions, runtime.registered);
        return std::unexpected("Failed to unregister existing global shortcuts: " + r.error());
    }
    // The old keys are released by now, so a press still on its way must find no action; the list
    // starts empty for the restore below to append to.
    runtime.registered.clear();
    runtime.actions->clear();

    auto registered = register_in_order(manager, wanted);
    if (registered) {
        runtime.registered = std::move(wanted);
        store_hotkey_actions(*runtime.actions, runtime.registered);
        return {};
    }

    // Roll back what was registered before the refusal, then bring the previous set back, key by
    // key: the list and the map hold exactly the keys that are registered again.
    const std::string& error = registered.error().message;
    // With X, Y, Z wanted and Z refused, the count is 2 and X and Y are released. This comes
    // before the restore because a key may be in both sets and could not be registered twice.
    for (std::size_t i = 0; i < registered.error().registered; ++i) (void)manager.unregister_hotkey(wanted[i].key);
    std::optional<std::string> restore_error;
    // One refused key does not stop the others from coming back; only the first restore error is
    // reported.
    for (const RegisteredHotkey& hotkey : previous) {
        if (auto r = manager.register_hotkey(hotkey.key))
            runtime.registered.push_back(hotkey);
        else if (!restore_error)
            restore_error = r.error();
    }
    store_hotkey_actions(*runtime.actions, runtime.registered);
    std::string message = "Failed to register global shortcuts: " + error;
    if (restore_error) message += "; restore failed: Failed to restore previous global shortcuts: " + *restore_error;
    return std::unexpected(message);
}

void on_global_hotkey(const HotkeyActionMap& map, api::RuntimeCommandSender& commands, std::uint32_t id,
                      platform::HotKeyState state) {
    if (state != platform::HotKeyState::pressed) return;
    // The lookup releases the map's lock before the send. The command is the action's numeric
    // value cast over, so both enums must give these actions the same numbers.
    auto action = map.find(id);
    if (!action) return;
    (void)commands.send(static_cast<api::RuntimeCommand>(static_cast<std::uint8_t>(*action)));
}

}  // namespace velkora::shortcut
