/*
 * Runs the tray loop on the thread that calls it, fed by a queue that other threads post into.
 * TrayEventProxy and TrayEventQueue share one mutex-guarded deque: a post appends an event and
 * wakes the loop, which takes the whole deque and handles the events in order without holding the
 * lock. The loop first handles LoopStarted, which sets up the icon and hot keys, then alternates
 * between posted events and waiting on the platform sources. After an exit request it closes the
 * queue before LoopDestroyed tears down icon and hot keys.
 */
#include "tray/tray_loop.hpp"

#include "logging/log.hpp"
#include "platform/thread_name.hpp"
#include "platform/ui_language.hpp"
#include "tray/tray_image.hpp"
#include "tray/tray_menu.hpp"

namespace velkora::tray {

namespace {

constexpr std::string_view log_target = "core_lib::tray";

// Icon and menu events that may wait for the loop at once; more are dropped.
constexpr std::size_t max_waiting_input_events = 64;

// Merges several lambdas into one callable for std::visit, which picks the lambda by the type
// held. A variant alternative that no lambda accepts fails to compile, so a new event type can't
// be forgotten here.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// Only these two kinds count towards the limit. RuntimeStopped and ShortcutUpdate are accepted
// however many clicks wait, so a flood of clicks can't keep the loop from ending.
bool is_input_event(const TrayUserEvent& event) {
    return std::holds_alternative<platform::TrayIconEvent>(event) || std::holds_alternative<MenuEvent>(event);
}

}  // namespace

// Owned jointly by the queue and every copy of the proxy, so a detached bridge thread can still
// call send_event after the queue object is destroyed.
struct TrayEventProxy::Shared {
    explicit Shared(platform::LoopWaker w) : waker(std::move(w)) {}

    std::mutex mutex;
    std::deque<TrayUserEvent> events;
    // How many of the waiting events are icon or menu events. It changes under the mutex together
    // with `events`, and take() sets it back to 0 as it empties the deque.
    std::size_t waiting_input = 0;
    bool closed = false;
    platform::LoopWaker waker;
};

bool TrayEventProxy::send_event(TrayUserEvent event) const {
    {
        std::lock_guard lock(shared_->mutex);
        // Tested under the same lock as the push, so no event can enter the deque after close()
        // has emptied it.
        if (shared_->closed) return false;
        if (is_input_event(event)) {
            // With 64 clicks waiting, the 65th returns false here and leaves both the count and
            // the deque as they were.
            if (shared_->waiting_input >= max_waiting_input_events) return false;
            ++shared_->waiting_input;
        }
        shared_->events.push_back(std::move(event));
    }
    // The event is already in the deque when the loop wakes, and the lock is already released, so
    // the woken loop needn't wait for this thread to let go of the mutex.
    shared_->waker.wake();
    return true;
}

std::expected<TrayEventQueue, std::string> TrayEventQueue::create() {
    auto waker = platform::LoopWaker::create();
    if (!waker) return std::unexpected(waker.error());
    return TrayEventQueue(std::make_shared<TrayEventProxy::Shared>(std::move(*waker)));
}

std::deque<TrayUserEvent> TrayEventQueue::take() {
    std::deque<TrayUserEvent> events;
    std::lock_guard lock(shared_->mutex);
    // The swap keeps the lock short and leaves an empty deque behind. Events posted while the
    // caller handles this batch go into the next one.
    events.swap(shared_->events);
    shared_->waiting_input = 0;
    return events;
}

void TrayEventQueue::close() {
    // Declared before the lock so that it is destroyed after the unlock: the destructors of the
    // dropped events then run without the mutex held.
    std::deque<TrayUserEvent> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->events);
}

const platform::LoopWaker& TrayEventQueue::waker() const { return shared_->waker; }

TrayFacility default_tray_facility() {
    return {
        [](platform::TrayIconOptions options, platform::TrayIconHandlers handlers) {
            return platform::create_status_notifier_icon(std::move(options), std::move(handlers));
        },
        [] { return platform::create_x11_hotkey_manager(); },
        [] { return platform::preferred_ui_language(); },
    };
}

std::expected<TrayHandle, std::string> build_tray(const TrayFacility& facility, const TrayEventProxy& proxy) {
    auto labels = menu_labels(choose_menu_language(facility.preferred_ui_language()));
    platform::TrayIconOptions options;
    // The labels are matched by position, so this order must stay the same as the one menu_labels
    // returns.
    options.menu = {
        {std::string(open_ui_id), std::string(labels[0])},
        {std::string(all_lights_on_id), std::string(labels[1])},
        {std::string(all_lights_off_id), std::string(labels[2])},
        {std::string(quit_id), std::string(labels[3])},
    };
    options.tooltip = std::string(tray_tooltip);
    auto image = decode_png_rgba(embedded_icon_png());
    if (!image) return std::unexpected("Failed to decode embedded icon: " + image.error());
    options.image = std::move(*image);

    platform::TrayIconHandlers handlers;
    // A post that fails (the loop is gone, or too many clicks wait) drops the event.
    handlers.on_menu = [proxy](std::string_view id) { (void)proxy.send_event(MenuEvent{std::string(id)}); };
    handlers.on_icon = [proxy](const platform::TrayIconEvent& event) { (void)proxy.send_event(event); };

    auto icon = facility.create_icon(std::move(options), std::move(handlers));
    if (!icon) {
        // A failure of kind `icon` leaves the switch for the return below it, which thus also
        // serves as the text for a kind not listed.
        switch (icon.error().kind) {
        case platform::TrayErrorKind::menu: return std::unexpected("Failed to build tray menu: " + icon.error().message);
        case platform::TrayErrorKind::image: return std::unexpected("Failed to build tray icon: " + icon.error().message);
        case platform::TrayErrorKind::icon: break;
        }
        return std::unexpected("Failed to create tray icon: " + icon.error().message);
    }
    // The handle keeps the same ids that were given to the menu, and handle_menu compares each
    // chosen id with them.
    return TrayHandle{std::move(*icon), std::string(open_ui_id), std::string(all_lights_on_id),
                      std::string(all_lights_off_id), std::string(quit_id)};
}

bool send_runtime_command(api::RuntimeCommandSender& commands, api::RuntimeCommand command) {
    return commands.send(command).has_value();
}

namespace {

void start_loop(TrayLoopState& state) {
    // Without an icon the core runs on: hot keys, the control socket and Ctrl+C still work.
    if (auto tray = build_tray(state.facility, state.proxy); !tray) {
        logging::error(log_target, "tray initialization failed", {{"err", tray.error()}});
    } else {
        // The icon waits for a host and shows up once one starts.
        if (auto waiting = tray->icon->waiting_for_host())
            logging::error(log_target, "tray initialization failed", {{"err", "Failed to create tray icon: " + *waiting}});
        state.tray = std::move(*tray);
    }

    auto hotkeys = shortcut::init_hotkey_manager(state.actions, state.facility.create_hotkey_manager);
    if (!hotkeys) {
        logging::warn(log_target, "global shortcuts unavailable", {{"err", hotkeys.error()}});
        // `state.hotkeys` stays empty, so the loop adds no hot-key source and later shortcut
        // updates are answered with an error.
        return;
    }
    // Set before the shortcuts are applied, so a key pressed right after its registration already
    // finds the handler.
    hotkeys->manager->set_handler(state.hotkey_handler);
    auto config = shortcut::current_shortcut_config(*state.shortcuts);
    if (auto applied = shortcut::apply_global_shortcuts(*hotkeys, config); !applied)
        logging::warn(log_target, "failed to apply startup shortcuts", {{"err", applied.error()}});
    else
        logging::info(log_target, "startup shortcuts applied");
    // The manager is kept even if the startup shortcuts could not be applied, so a later shortcut
    // update can try again with another configuration.
    state.hotkeys = std::move(*hotkeys);
}

// Turns a menu id into a runtime command. An id that matches none of the four is ignored, and only
// quit looks at whether the command could be sent.
void handle_menu(const MenuEvent& menu, TrayLoopState& state, ControlFlow& flow) {
    if (!state.tray) return;
    const TrayHandle& tray = *state.tray;
    if (menu.id == tray.open_id) {
        send_runtime_command(state.commands, api::RuntimeCommand::open_ui);
    } else if (menu.id == tray.all_lights_on_id) {
        send_runtime_command(state.commands, api::RuntimeCommand::turn_all_lights_on);
    } else if (menu.id == tray.all_lights_off_id) {
        send_runtime_command(state.commands, api::RuntimeCommand::turn_all_lights_off);
    } else if (menu.id == tray.quit_id) {
        // With the runtime gone nobody would ever signal its end: leave now.
        if (!send_runtime_command(state.commands, api::RuntimeCommand::shutdown)) flow.exit_with(0);
    }
}

void handle_shortcut_update(shortcut::ShortcutUpdate& update, TrayLoopState& state) {
    // The requester gave up waiting: applying now would leave hot keys that its caller was told
    // did not change.
    if (update.reply.is_closed()) return;
    shortcut::ShortcutReply result =
        state.hotkeys ? shortcut::apply_global_shortcuts(*state.hotkeys, update.config)
                      : std::unexpected(std::string("Global shortcuts are unavailable in the tray runtime"));
    (void)update.reply.try_send(std::move(result));
}

void handle_user_event(TrayUserEvent& event, TrayLoopState& state, ControlFlow& flow) {
    std::visit(overloaded{
                   [&](const platform::TrayIconEvent& icon) {
                       // Reacts to the release alone, so a left click reported as down and then up
                       // opens the UI once.
                       if (icon.kind == platform::TrayIconEvent::Kind::click &&
                           icon.button == platform::MouseButton::left && icon.state == platform::ButtonState::up)
                           send_runtime_command(state.commands, api::RuntimeCommand::open_ui);
                   },
                   [&](const MenuEvent& menu) { handle_menu(menu, state, flow); },
                   [&](const RuntimeStopped&) { flow.exit_with(0); },
                   [&](shortcut::ShortcutUpdate& update) { handle_shortcut_update(update, state); },
               },
               event);
}

// Hot keys whose window system went away have stopped for good: said once, then the loop runs on
// without them, as it does when they cannot be had at the start.
void drop_stopped_hotkeys(TrayLoopState& state) {
    if (!state.hotkeys) return;
    auto reason = state.hotkeys->manager->stopped();
    if (!reason) return;
    logging::warn(log_target, "global shortcuts stopped", {{"err", *reason}});
    // The actions are cleared while the runtime that refers to them still exists. The reset after
    // it makes the next call return early, so the warning isn't repeated.
    state.hotkeys->actions->clear();
    state.hotkeys.reset();
}

int run_loop(TrayLoopState& state, TrayEventQueue& queue) {
    ControlFlow flow;
    handle_tray_event(LoopStarted{}, state, flow);
    while (!flow.exit) {
        for (TrayUserEvent& event : queue.take()) {
            handle_tray_event(std::move(event), state, flow);
            // The rest of the batch must not be handled: handle_tray_event clears `exit` at its
            // start, so one more event would cancel the request to end.
            if (flow.exit) break;
        }
        if (flow.exit) break;

        // Collected anew on each pass, because drop_stopped_hotkeys may destroy the manager after
        // a wait and a pointer kept from before would dangle.
        std::vector<platform::LoopSource*> sources;
        if (state.tray)
            if (auto* source = state.tray->icon->loop_source()) sources.push_back(source);
        if (state.hotkeys)
            if (auto* source = state.hotkeys->manager->loop_source()) sources.push_back(source);
        platform::wait_and_dispatch(queue.waker(), sources);
        drop_stopped_hotkeys(state);
    }

    // Events that still wait are dropped: a shortcut update's requester then sees its reply
    // queue closed.
    queue.close();
    // A separate flow for the teardown event, so that handling it can't change the exit code in
    // `flow` that is returned.
    ControlFlow last;
    handle_tray_event(LoopDestroyed{}, state, last);
    return flow.exit_code;
}

}  // namespace

void handle_tray_event(TrayLoopEvent event, TrayLoopState& state, ControlFlow& flow) {
    // Each event starts with `exit` cleared and must request the end itself. The exit code is left
    // as it was.
    flow.wait();
    std::visit(overloaded{
                   [&](LoopStarted) { start_loop(state); },
                   [&](TrayUserEvent& user) { handle_user_event(user, state, flow); },
                   [&](LoopDestroyed) {
                       // The icon leaves the notification area; the hot keys end with their manager.
                       state.tray.reset();
                       state.hotkeys.reset();
                   },
               },
               event);
}

// When the wait returns false nothing is posted and the loop keeps running.
void tray_runtime_bridge_thread(const std::function<bool()>& wait_for_runtime_exit, TrayEventProxy proxy) {
    if (wait_for_runtime_exit()) (void)proxy.send_event(RuntimeStopped{});
}

void tray_shortcut_bridge_thread(shortcut::ShortcutUpdateReceiver updates, TrayEventProxy proxy) {
    for (;;) {
        auto update = updates.receive();
        if (!update) return;
        // A failed post drops the update: its requester sees the reply queue closed.
        if (!proxy.send_event(std::move(*update))) return;
    }
}

std::expected<int, std::string> run_tray_event_loop(api::RuntimeCommandSender commands,
                                                    std::function<bool()> wait_for_runtime_exit,
                                                    std::shared_ptr<shortcut::ShortcutState> shortcuts,
                                                    shortcut::ShortcutUpdateReceiver updates, TrayFacility facility) {
    auto queue = TrayEventQueue::create();
    if (!queue) return std::unexpected("Failed to create the tray event loop: " + queue.error());
    TrayEventProxy proxy = queue->proxy();

    auto runtime_bridge = platform::spawn_named_thread(
        "tray-runtime-bridge", [wait = std::move(wait_for_runtime_exit), proxy] { tray_runtime_bridge_thread(wait, proxy); });
    if (!runtime_bridge) return std::unexpected("Failed to spawn tray runtime bridge thread: " + runtime_bridge.error());
    // The thread owns its wait function and a copy of the proxy, so it doesn't depend on this
    // call's locals and may outlive it.
    runtime_bridge->detach();

    // The lambda is mutable because its body moves the receiver out of the capture, which works
    // since the thread runs it once.
    auto shortcut_bridge = platform::spawn_named_thread(
        "tray-shortcut-bridge", [updates = std::move(updates), proxy]() mutable {
            tray_shortcut_bridge_thread(std::move(updates), proxy);
        });
    if (!shortcut_bridge)
        return std::unexpected("Failed to spawn tray shortcut bridge thread: " + shortcut_bridge.error());
    shortcut_bridge->detach();

    auto actions = std::make_shared<shortcut::HotkeyActionMap>();
    // The handler takes its own copy of the sender here, before `commands` is moved into the
    // state, and shares the action map with the state through the shared_ptr.
    platform::HotKeyHandler on_hotkey = [actions, sender = commands](std::uint32_t id,
                                                                     platform::HotKeyState state) mutable {
        shortcut::on_global_hotkey(*actions, sender, id, state);
    };
    // The values follow the field order of TrayLoopState. Tray and hot keys start empty and are
    // filled when the loop handles LoopStarted.
    TrayLoopState state{std::move(facility), proxy,    std::nullopt,        std::nullopt, std::move(actions),
                        std::move(shortcuts), std::move(commands), std::move(on_hotkey)};
    return run_loop(state, *queue);
}

}  // namespace velkora::tray
