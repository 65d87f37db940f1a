#pragma once
// The registered global hot keys of the main thread, and what a press of one does.
//
// `HotkeyActionMap` maps a hot-key id to its action; the main thread fills it and the hot-key
// handler reads it. `HotkeyRuntime` owns the window system's hot-key manager and the list of
// what is registered, and is touched on the main thread only. `apply_global_shortcuts` keeps the
// registered list and the map equal to what the window system actually holds, whatever fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/core_config.hpp"
#include "api/runtime_command.hpp"
#include "platform/hotkey.hpp"
#include "shortcut/shortcut_state.hpp"

namespace velkora::shortcut {

struct RegisteredHotkey {
    platform::HotKey key;
    api::ShortcutAction action;
};

class HotkeyActionMap {
public:
    // Empties the map and fills it with id to action from `hotkeys`.
    void store(std::span<const RegisteredHotkey> hotkeys);
    void clear();
    std::optional<api::ShortcutAction> find(std::uint32_t id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, api::ShortcutAction> actions_;
};

struct HotkeyRuntime {
    std::unique_ptr<platform::HotKeyManager> manager;
    std::vector<RegisteredHotkey> registered;  // in action order
    std::shared_ptr<HotkeyActionMap> actions;
};

using HotKeyManagerFactory = std::function<std::expected<std::unique_ptr<platform::HotKeyManager>, std::string>()>;

std::expected<HotkeyRuntime, std::string> init_hotkey_manager(std::shared_ptr<HotkeyActionMap> actions,
                                                              const HotKeyManagerFactory& create_manager);

// Registers the hot keys of `config` in place of the current ones (main thread).
std::expected<void, std::string> apply_global_shortcuts(HotkeyRuntime& runtime, const api::ShortcutConfigDto& config);

void store_hotkey_actions(HotkeyActionMap& map, std::span<const RegisteredHotkey> hotkeys);

// The hot-key handler: a press of a mapped id puts that action's command on the runtime command
// queue; releases and unknown ids do nothing, and so does a failed send.
void on_global_hotkey(const HotkeyActionMap& map, api::RuntimeCommandSender& commands, std::uint32_t id,
                      platform::HotKeyState state);

}  // namespace velkora::shortcut
