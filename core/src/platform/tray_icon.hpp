#pragma once
// The notification-area icon with its menu.
//
// The Linux back-end is a StatusNotifierItem with a com.canonical.dbusmenu menu on the session
// bus. The icon is shown by a notification-area host through the StatusNotifierWatcher; when no
// watcher runs yet, the icon waits and registers itself as soon as one appears (and again
// whenever a watcher restarts).
//
// An icon is used on one thread only (the thread of the window event loop); its handlers run
// there, from the icon's `dispatch`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_loop.hpp"

namespace velkora::platform {

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
};

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct TrayIconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height pixels, 8 bits per channel, rows top down
};

struct TrayIconOptions {
    std::vector<TrayMenuItem> menu;  // shown in this order, all enabled
    std::string tooltip;
    TrayIconImage image;
};

struct TrayIconHandlers {
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Absent while a host has the icon (or is being asked to take it); otherwise why no host
    // shows it.
    virtual std::optional<std::string> waiting_for_host() const = 0;

    // The loop waits on this source; null when the icon has nothing to wait on.
    virtual LoopSource* loop_source() = 0;
};

// The errors of the tray facility, each the facility's own text.
enum class TrayErrorKind { menu, image, icon };
struct TrayError {
    TrayErrorKind kind;
    std::string message;
};

// A menu with no items or items without id, or repeated ids, is refused (menu); so is an image
// whose pixel data does not match its size (image). Without a session bus the icon cannot be made
// (icon).
std::expected<std::unique_ptr<TrayIcon>, TrayError> create_status_notifier_icon(TrayIconOptions options,
                                                                                 TrayIconHandlers handlers);

}  // namespace velkora::platform
