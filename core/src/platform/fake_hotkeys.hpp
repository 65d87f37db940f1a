#pragma once
// A hot-key manager for tests, with no window system behind it. The shared state shows what is
// registered and lets a test refuse combinations, fail unregistering and report presses.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/hotkey.hpp"

namespace velkora::platform {

struct FakeHotKeySystem {
    std::vector<HotKey> registered;   // in registration order
    std::set<std::uint32_t> refused;  // ids that "another program" holds
    bool fail_unregister = false;
    std::vector<std::string> calls;   // "register Control+A", "unregister Control+A", ...
    HotKeyHandler handler;

    // Reports a press or release as the window system would.
    void report(std::uint32_t id, HotKeyState state) const {
        if (handler) handler(id, state);
    }
};

class FakeHotKeyManager final : public HotKeyManager {
public:
    explicit FakeHotKeyManager(std::shared_ptr<FakeHotKeySystem> system) : system_(std::move(system)) {}
    ~FakeHotKeyManager() override;

    std::expected<void, std::string> register_hotkey(const HotKey& key) override;
    std::expected<void, std::string> unregister_hotkey(const HotKey& key) override;
    LoopSource* loop_source() override { return nullptr; }
    void set_handler(HotKeyHandler handler) override { system_->handler = std::move(handler); }

private:
    std::shared_ptr<FakeHotKeySystem> system_;
};

}  // namespace velkora::platform
