#pragma once
// The window event loop of the core's main thread: the notification-area icon with its menu,
// the global hot keys, and the two bridge threads that connect the loop with the core runtime
// ("tray-runtime-bridge": the runtime has ended) and with the UI API server
// ("tray-shortcut-bridge": shortcut updates).
//
// Clicks, menu choices and hot keys become RuntimeCommand values on the runtime command queue.
// The loop ends when the runtime has stopped, or at once when the quit item finds the command
// queue closed; an icon that cannot be shown (no session bus, no notification-area host) or hot
// keys that cannot be had (no X display) are logged and the loop runs on without them. Hot keys
// whose X server goes away stop with one warning ("global shortcuts stopped"); the loop runs on.
//
// Log target: core_lib::tray.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/runtime_command.hpp"
#include "platform/hotkey.hpp"
#include "platform/main_loop.hpp"
#include "platform/tray_icon.hpp"
#include "shortcut/hotkeys.hpp"
#include "shortcut/shortcut_state.hpp"
#include "util/channel.hpp"

namespace velkora::tray {

struct MenuEvent {
    std::string id;
};
struct RuntimeStopped {};

// What other threads and the icon's handlers post to the loop.
using TrayUserEvent = std::variant<platform::TrayIconEvent, MenuEvent, RuntimeStopped, shortcut::ShortcutUpdate>;

// What the handler sees: the loop's start, a posted event, the loop's end.
struct LoopStarted {};
struct LoopDestroyed {};
using TrayLoopEvent = std::variant<LoopStarted, TrayUserEvent, LoopDestroyed>;

struct ControlFlow {
    bool exit = false;
    int exit_code = 0;
    void wait() { exit = false; }
    void exit_with(int code) {
        exit = true;
        exit_code = code;
    }
};

// Posts events to the loop from any thread.
class TrayEventProxy {
public:
    // False when the loop is gone; icon and menu events are also refused (dropped) while too many
    // of them wait, since any program on the session bus can send them.
    bool send_event(TrayUserEvent event) const;

    struct Shared;
    explicit TrayEventProxy(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

private:
    std::shared_ptr<Shared> shared_;
};

// The loop's end of the posted events.
class TrayEventQueue {
public:
    static std::expected<TrayEventQueue, std::string> create();

    TrayEventProxy proxy() const { return TrayEventProxy(shared_); }
    // Everything posted so far, in order.
    std::deque<TrayUserEvent> take();
    // Later posts fail; what still waits is dropped.
    void close();
    // Raised by every post.
    const platform::LoopWaker& waker() const;

private:
    explicit TrayEventQueue(std::shared_ptr<TrayEventProxy::Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<TrayEventProxy::Shared> shared_;
};

// Icon, menu, hot-key manager and language, as the loop obtains them; tests put fakes in.
struct TrayFacility {
    std::function<std::expected<std::unique_ptr<platform::TrayIcon>, platform::TrayError>(
        platform::TrayIconOptions, platform::TrayIconHandlers)>
        create_icon;
    shortcut::HotKeyManagerFactory create_hotkey_manager;
    std::function<std::string()> preferred_ui_language;
};

// The StatusNotifierItem icon, X11 hot keys and the environment's language.
TrayFacility default_tray_facility();

struct TrayHandle {
    std::unique_ptr<platform::TrayIcon> icon;  // shown as long as it lives
    std::string open_id, all_lights_on_id, all_lights_off_id, quit_id;
};

// Builds the menu in the user's language, decodes the icon and creates the notification-area
// icon; its clicks and menu choices are posted through `proxy`.
std::expected<TrayHandle, std::string> build_tray(const TrayFacility& facility, const TrayEventProxy& proxy);

// The loop's own state, touched on the loop thread only.
struct TrayLoopState {
    TrayFacility facility;
    TrayEventProxy proxy;
    std::optional<TrayHandle> tray;
    std::optional<shortcut::HotkeyRuntime> hotkeys;
    std::shared_ptr<shortcut::HotkeyActionMap> actions;
    std::shared_ptr<shortcut::ShortcutState> shortcuts;
    api::RuntimeCommandSender commands;
    platform::HotKeyHandler hotkey_handler;  // on_global_hotkey with the map and a command sender
};

void handle_tray_event(TrayLoopEvent event, TrayLoopState& state, ControlFlow& flow);

// Puts one command on the runtime command queue without blocking; false when its receiver is gone.
bool send_runtime_command(api::RuntimeCommandSender& commands, api::RuntimeCommand command);

// The bridge bodies. `wait_for_runtime_exit` blocks until the runtime-exit message arrives (true)
// or its queue is closed (false).
void tray_runtime_bridge_thread(const std::function<bool()>& wait_for_runtime_exit, TrayEventProxy proxy);
void tray_shortcut_bridge_thread(shortcut::ShortcutUpdateReceiver updates, TrayEventProxy proxy);

// Runs the loop on the calling thread (the main thread). Returns an error text when the loop
// cannot start; otherwise, once the loop has ended, the exit status of the process (0), with
// which the caller ends the process. The bridge threads are detached: they end by themselves
// when their queues close.
std::expected<int, std::string> run_tray_event_loop(api::RuntimeCommandSender commands,
                                                    std::function<bool()> wait_for_runtime_exit,
                                                    std::shared_ptr<shortcut::ShortcutState> shortcuts,
                                                    shortcut::ShortcutUpdateReceiver updates,
                                                    TrayFacility facility = default_tray_facility());

template <class Exit>
std::expected<int, std::string> run_tray_event_loop(api::RuntimeCommandSender commands,
                                                    util::Receiver<Exit> runtime_exit,
                                                    std::shared_ptr<shortcut::ShortcutState> shortcuts,
                                                    shortcut::ShortcutUpdateReceiver updates,
                                                    TrayFacility facility = default_tray_facility()) {
    auto exit = std::make_shared<util::Receiver<Exit>>(std::move(runtime_exit));
    return run_tray_event_loop(
        std::move(commands), [exit] { return exit->receive().has_value(); }, std::move(shortcuts),
        std::move(updates), std::move(facility));
}

}  // namespace velkora::tray
