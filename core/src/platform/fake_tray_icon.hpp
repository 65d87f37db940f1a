#pragma once
// A notification-area icon for tests, with no desktop behind it. The shared host shows the
// options of the living icon, lets a test refuse the icon and click it.

#include <memory>
#include <optional>
#include <string>

#include "platform/tray_icon.hpp"

namespace velkora::platform {

struct FakeTrayHost {
    std::optional<TrayIconOptions> shown;  // the icon that lives now
    TrayIconHandlers handlers;
    std::optional<TrayError> refuse;       // creating an icon fails with this
    std::optional<std::string> waiting;    // reported by the icon as why no host shows it
    int created = 0;

    void click_menu(std::string_view id) const {
        if (handlers.on_menu) handlers.on_menu(id);
    }
    void icon_event(const TrayIconEvent& event) const {
        if (handlers.on_icon) handlers.on_icon(event);
    }
};

std::expected<std::unique_ptr<TrayIcon>, TrayError> create_fake_tray_icon(const std::shared_ptr<FakeTrayHost>& host,
                                                                          TrayIconOptions options,
                                                                          TrayIconHandlers handlers);

}  // namespace velkora::platform
