#pragma once
// The other side of the notification-area icon, for tests on a private session bus: a small
// StatusNotifierWatcher that records the items registering with it, and a host that reads an
// item and clicks it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace velkora::tray {

using namespace std::chrono_literals;

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using MenuLayout = sdbus::Struct<std::int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

// Takes the well-known watcher name and records every item that registers.
class FakeWatcher {
public:
    FakeWatcher() {
        connection_ = sdbus::createSessionBusConnection("org.kde.StatusNotifierWatcher");
        object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
        object_->registerMethod("RegisterStatusNotifierItem")
            .onInterface("org.kde.StatusNotifierWatcher")
            .implementedAs([this](const std::string& service) {
                std::lock_guard lock(mutex_);
                services_.push_back(service);
                changed_.notify_all();
            });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakeWatcher() {
        connection_->leaveEventLoop();
        object_.reset();
    }

    // The service name of the first item that registered (waits at most ten seconds).
    std::optional<std::string> wait_for_item() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return !services_.empty(); })) return std::nullopt;
        return services_.front();
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> services_;
};

// The host side: a connection of its own that reads the item and calls it.
class Host {
public:
    explicit Host(const std::string& service) : connection_(sdbus::createSessionBusConnection()) {
        connection_->enterEventLoopAsync();
        item = sdbus::createProxy(*connection_, service, "/StatusNotifierItem");
        menu = sdbus::createProxy(*connection_, service, "/MenuBar");
    }
    ~Host() {
        item.reset();
        menu.reset();
        connection_->leaveEventLoop();
    }
    std::unique_ptr<sdbus::IProxy> item;
    std::unique_ptr<sdbus::IProxy> menu;

private:
    std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace velkora::tray
