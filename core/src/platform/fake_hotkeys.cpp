/*
 * Imitates hot-key registration on a state object shared with the test, which can inspect it and
 * steer the outcome. Both operations log the attempt first, so refused ones appear in the log too.
 */
#include "platform/fake_hotkeys.hpp"

#include <algorithm>

namespace velkora::platform {

FakeHotKeyManager::~FakeHotKeyManager() {
    // Like a real manager, the hot keys end with it.
    system_->registered.clear();
    // A report made after this finds no handler and does nothing; the log and the refused ids
    // remain.
    system_->handler = nullptr;
}

std::expected<void, std::string> FakeHotKeyManager::register_hotkey(const HotKey& key) {
    system_->calls.push_back("register " + hotkey_text(key));
    // Refusal is checked before duplicates, so a refused id gives the "another program" error even
    // if already registered.
    if (system_->refused.contains(key.id()))
        return std::unexpected(hotkey_text(key) + " is already taken by another program");
    if (std::ranges::find(system_->registered, key) != system_->registered.end())
        return std::unexpected(hotkey_text(key) + " is already registered");
    system_->registered.push_back(key);
    return {};
}

std::expected<void, std::string> FakeHotKeyManager::unregister_hotkey(const HotKey& key) {
    system_->calls.push_back("unregister " + hotkey_text(key));
    if (system_->fail_unregister) return std::unexpected(hotkey_text(key) + " cannot be released");
    auto it = std::ranges::find(system_->registered, key);
    if (it == system_->registered.end()) return std::unexpected(hotkey_text(key) + " is not registered");
    system_->registered.erase(it);
    return {};
}

}  // namespace velkora::platform
