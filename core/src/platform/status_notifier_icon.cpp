// The notification-area icon as a StatusNotifierItem with a com.canonical.dbusmenu menu.
//
// The item lives on its own session-bus connection under a name of the form
// "org.kde.StatusNotifierItem-<pid>-<n>", with the item at /StatusNotifierItem and the menu at
// /MenuBar. It registers that name with the StatusNotifierWatcher, whose host then shows the
// icon, reads the menu and calls back: Activate (left click), SecondaryActivate (middle click),
// ContextMenu (right click, answered by asking the hosts to open the menu) and the menu's Event.
//
// All bus traffic is handled in `dispatch`, on the loop thread; the watcher is asked without
// waiting for it, so a slow or misbehaving watcher never holds up the loop.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/tray_icon.hpp"

namespace velkora::platform {

namespace {

// Hosts and watchers look these names up on the bus, so each one has to match the protocol
// exactly; a changed letter makes the icon or its menu invisible to them without any error here.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
// Used twice: the menu object is exported at this path and the item's Menu property returns it,
// which is how a host finds the menu.
constexpr const char* menu_path = "/MenuBar";
constexpr const char* unknown_id_error = "com.canonical.dbusmenu.Error.UnknownId";

// Set from two places: by `start` when the watcher is absent at first, and by the NameOwnerChanged
// match when it goes away later.
constexpr const char* no_watcher = "no StatusNotifierWatcher on the session bus";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using MenuProperties = std::map<std::string, sdbus::Variant>;
using MenuLayout = sdbus::Struct<std::int32_t, MenuProperties, std::vector<sdbus::Variant>>;

// Shared by all icons of the process, so each gets its own bus name. A number is used up even when
// the start that took it fails afterwards.
std::atomic<unsigned> next_item_number{1};

// StatusNotifierItem pixmaps are ARGB32 in network byte order.
Pixmap argb_pixmap(const TrayIconImage& image) {
    // One output byte for each input byte. An RGBA pixel 10 20 30 FF becomes FF 10 20 30: alpha
    // moves to the front and the colours shift by one.
    std::vector<std::uint8_t> argb(image.rgba.size());
    // Testing `i + 3 < size` instead of `i < size - 3` keeps the unsigned arithmetic from wrapping
    // on empty data.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        argb[i] = image.rgba[i + 3];
        argb[i + 1] = image.rgba[i];
        argb[i + 2] = image.rgba[i + 1];
        argb[i + 3] = image.rgba[i + 2];
    }
    return Pixmap(static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), std::move(argb));
}

// The icon is its own loop source: after `start`, the loop alternates `prepare` and `dispatch`,
// and every bus callback runs inside the latter. Those callbacks hold `this`, so the object must
// stay at one address; it is created on the heap for its whole life.
class StatusNotifierIcon final : public TrayIcon, public LoopSource {
public:
    // `options` has been moved from by the time the pixmap is built, so the pixmap is made from
    // `options_`. That works because `options_` is declared before `pixmap_`.
    StatusNotifierIcon(TrayIconOptions options, TrayIconHandlers handlers)
        : options_(std::move(options)), handlers_(std::move(handlers)), pixmap_(argb_pixmap(options_.image)) {}

    // Throws sdbus::Error when the bus refuses something.
    void start() {
        // No event loop thread is started for this connection; its incoming calls, signals and
        // late replies wait until `dispatch` processes them.
        connection_ = sdbus::createSessionBusConnection();
        // For process 4321 the first icon is named "org.kde.StatusNotifierItem-4321-1" and the
        // second ends in "-2".
        service_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                        std::to_string(next_item_number++);
        // Both objects are complete before the name is requested and the watcher told, so a host
        // that reacts at once finds the item and its menu in place.
        export_item();
        export_menu();
        connection_->requestName(service_name_);

        // The proxy shares the icon's connection, so the reply to the registration also arrives
        // through `dispatch`.
        watcher_ = sdbus::createProxy(*connection_, watcher_name, watcher_path);
        // The match is added before the watcher's presence is asked for. In the other order a
        // watcher starting between the two steps would go unnoticed; in this order the worst case
        // is registering twice. The `arg0` filter limits the signals to the watcher's own name.
        watcher_match_ = connection_->addMatch(
            std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                        "member='NameOwnerChanged',arg0='") + watcher_name + "'",
            [this](sdbus::Message& message) {
                std::string name, old_owner, new_owner;
                message >> name >> old_owner >> new_owner;
                // An empty new owner means the watcher has left the bus. Any other value is a
                // watcher that has started or been replaced and does not know this icon yet, so it
                // is registered again.
                if (new_owner.empty())
                    waiting_ = no_watcher;
                else
                    register_with_watcher();
            });

        // The signal reports only changes, so the state at the start has to be asked for once.
        // This call does block, but it is answered by the bus daemon, not by the watcher. A
        // missing watcher is no failure: the icon waits for one.
        bool has_watcher = false;
        auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(watcher_name))
            .storeResultsTo(has_watcher);
        if (has_watcher)
            register_with_watcher();
        else
            waiting_ = no_watcher;
    }

    // Empty also while a registration is still unanswered, so an empty value does not prove that
    // the watcher has accepted the icon.
    std::optional<std::string> waiting_for_host() const override { return waiting_; }
    LoopSource* loop_source() override { return broken_ ? nullptr : this; }

    PollRequest prepare() override {
        if (broken_) return {};
        try {
            // Read afresh for each request, because the events to wait for and the timeout change
            // with the connection's pending traffic.
            auto data = connection_->getEventLoopPollData();
            PollRequest request{data.fd, data.events, std::nullopt};
            int timeout = data.getPollTimeout();
            // A negative timeout means no limit and leaves the field unset; 0 is passed on, so
            // that work already due is handled without waiting.
            if (timeout >= 0) request.timeout = std::chrono::milliseconds(timeout);
            return request;
        } catch (const sdbus::Error& e) {
            lose_bus(e);
            return {};
        }
    }

    void dispatch() override {
        if (broken_) return;
        try {
            // Each call handles at most one message and returns false when nothing is left.
            // Stopping earlier could strand messages already read from the socket, which would not
            // make the descriptor readable again. The icon and menu handlers run in here, so a
            // slow one holds up the loop.
            while (connection_->processPendingRequest()) {
            }
        } catch (const sdbus::Error& e) {
            lose_bus(e);
        }
    }

private:
    // This is final: nothing resets `broken_` or reconnects. From here on `loop_source` returns
    // null, `prepare` and `dispatch` do no bus work, and the reason stays readable in
    // `waiting_for_host`.
    void lose_bus(const sdbus::Error& e) {
        broken_ = true;
        waiting_ = "lost the session bus: " + e.getMessage();
    }

    void register_with_watcher() {
        // Cleared before asking, so an earlier "no watcher" text does not outlast the watcher's
        // return; a refusal puts a new text in its place when the reply comes.
        waiting_.reset();
        watcher_->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(watcher_name)
            .withArguments(service_name_)
            .uponReplyInvoke([this](const sdbus::Error* error) {
                if (error != nullptr) waiting_ = "the StatusNotifierWatcher refused the icon: " + error->getMessage();
            });
    }

    void export_item() {
        item_ = sdbus::createObject(*connection_, item_path);
        // Makes a getter that owns its string, so it stays valid after this method has returned.
        // The value is fixed at registration.
        auto text = [this](std::string value) {
            return [value = std::move(value)] { return value; };
        };
        item_->registerProperty("Category").onInterface(item_interface).withGetter(text("ApplicationStatus"));
        item_->registerProperty("Id").onInterface(item_interface).withGetter(text("velkora"));
        item_->registerProperty("Title").onInterface(item_interface).withGetter(text(options_.tooltip));
        item_->registerProperty("Status").onInterface(item_interface).withGetter(text("Active"));
        item_->registerProperty("WindowId").onInterface(item_interface).withGetter([] { return std::int32_t{0}; });
        item_->registerProperty("IconThemePath").onInterface(item_interface).withGetter(text(""));
        // Left empty so that hosts fall back to the pixel data in IconPixmap.
        item_->registerProperty("IconName").onInterface(item_interface).withGetter(text(""));
        item_->registerProperty("IconPixmap").onInterface(item_interface).withGetter([this] {
            return std::vector<Pixmap>{pixmap_};
        });
        for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"})
            item_->registerProperty(name).onInterface(item_interface).withGetter(text(""));
        for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"})
            item_->registerProperty(name).onInterface(item_interface).withGetter([] { return std::vector<Pixmap>{}; });
        item_->registerProperty("ToolTip").onInterface(item_interface).withGetter([this] {
            // The fields are icon name, icon pixmaps, title and description, in that order; the
            // tooltip text goes into the title.
            return ToolTip(std::string(), std::vector<Pixmap>{}, options_.tooltip, std::string());
        });
        // False tells hosts that a left click is to be sent as Activate and not just open the
        // menu.
        item_->registerProperty("ItemIsMenu").onInterface(item_interface).withGetter([] { return false; });
        item_->registerProperty("Menu").onInterface(item_interface).withGetter([] {
            return sdbus::ObjectPath(menu_path);
        });

        // The bus reports a finished click and no separate press, so each call gives one event
        // with the button up. The pointer position is dropped.
        auto click = [this](MouseButton button) {
            if (handlers_.on_icon) handlers_.on_icon({TrayIconEvent::Kind::click, button, ButtonState::up});
        };
        item_->registerMethod("Activate").onInterface(item_interface).withInputParamNames("x", "y")
            .implementedAs([click](std::int32_t, std::int32_t) { click(MouseButton::left); });
        item_->registerMethod("SecondaryActivate").onInterface(item_interface).withInputParamNames("x", "y")
            .implementedAs([click](std::int32_t, std::int32_t) { click(MouseButton::middle); });
        item_->registerMethod("ContextMenu").onInterface(item_interface).withInputParamNames("x", "y")
            .implementedAs([this, click](std::int32_t, std::int32_t) {
                // The handler hears of the click before the menu is asked for. `menu_` is still
                // null when this lambda is created, but `export_menu` fills it before `dispatch`
                // can deliver a call.
                click(MouseButton::right);
                // Hosts show the menu they read from the Menu property; ask them to open it.
                menu_->emitSignal("ItemActivationRequested").onInterface(menu_interface)
                    .withArguments(std::int32_t{0}, std::uint32_t{0});
            });
        // Accepted and ignored, so that a host that forwards the wheel does not get an
        // unknown-method error.
        item_->registerMethod("Scroll").onInterface(item_interface).withInputParamNames("delta", "orientation")
            .implementedAs([](std::int32_t, std::string) {});

        item_->registerSignal("NewTitle").onInterface(item_interface);
        item_->registerSignal("NewIcon").onInterface(item_interface);
        item_->registerSignal("NewAttentionIcon").onInterface(item_interface);
        item_->registerSignal("NewOverlayIcon").onInterface(item_interface);
        item_->registerSignal("NewToolTip").onInterface(item_interface);
        item_->registerSignal("NewStatus").onInterface(item_interface).withParameters<std::string>("status");
        // Puts the object on the bus with everything registered so far, so it has to come last.
        item_->finishRegistration();
    }

    // Menu item ids on the bus: 0 is the root, 1..n the items in order.
    bool known(std::int32_t id) const {
        // The sign is tested first, as a negative id would become a huge number in the cast. The
        // root makes the upper bound inclusive: with three items, 0 to 3 are known and 4 is not.
        return id >= 0 && static_cast<std::size_t>(id) <= options_.menu.size();
    }

    // The id must have passed `known`, since the item is indexed without a check: id 2 reads
    // `menu[1]`.
    MenuProperties properties_of(std::int32_t id, const std::vector<std::string>& names) const {
        MenuProperties all;
        if (id == 0) {
            all["children-display"] = sdbus::Variant(std::string("submenu"));
        } else {
            all["label"] = sdbus::Variant(options_.menu[static_cast<std::size_t>(id - 1)].label);
            all["enabled"] = sdbus::Variant(true);
            all["visible"] = sdbus::Variant(true);
            all["type"] = sdbus::Variant(std::string("standard"));
        }
        // An empty list of names asks for all properties. Names the item does not have are left
        // out of the answer silently.
        if (names.empty()) return all;
        MenuProperties chosen;
        for (const std::string& name : names)
            if (auto it = all.find(name); it != all.end()) chosen.insert(*it);
        return chosen;
    }

    MenuLayout layout_of(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const {
        std::vector<sdbus::Variant> children;
        // Only the root has children. Depth 0 asks for none and a negative depth for all levels;
        // with depth 1 on the root, the items are built with depth 0. As items have no submenus,
        // the recursion ends one level down.
        if (id == 0 && depth != 0)
            for (std::size_t i = 0; i < options_.menu.size(); ++i)
                children.emplace_back(layout_of(static_cast<std::int32_t>(i + 1), depth < 0 ? -1 : depth - 1, names));
        return MenuLayout(id, properties_of(id, names), std::move(children));
    }

    void menu_event(std::int32_t id, const std::string& event) {
        // Hosts also send events such as "hovered", "opened" and "closed"; only a click on a real
        // item counts, not one on the root.
        if (event != "clicked" || id <= 0 || !known(id)) return;
        if (handlers_.on_menu) handlers_.on_menu(options_.menu[static_cast<std::size_t>(id - 1)].id);
    }

    void export_menu() {
        menu_ = sdbus::createObject(*connection_, menu_path);
        menu_->registerProperty("Version").onInterface(menu_interface).withGetter([] { return std::uint32_t{3}; });
        menu_->registerProperty("TextDirection").onInterface(menu_interface).withGetter([] { return std::string("ltr"); });
        menu_->registerProperty("Status").onInterface(menu_interface).withGetter([] { return std::string("normal"); });
        menu_->registerProperty("IconThemePath").onInterface(menu_interface).withGetter([] {
            return std::vector<std::string>{};
        });

        menu_->registerMethod("GetLayout").onInterface(menu_interface)
            .withInputParamNames("parentId", "recursionDepth", "propertyNames")
            .withOutputParamNames("revision", "layout")
            .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
                // sdbus-c++ turns an error thrown in a method handler into an error reply to the
                // caller, so it does not reach `dispatch` and cost the icon its connection.
                if (!known(parent)) throw sdbus::Error(unknown_id_error, "no menu item " + std::to_string(parent));
                return std::make_tuple(revision_, layout_of(parent, depth, names));
            });
        menu_->registerMethod("GetGroupProperties").onInterface(menu_interface)
            .withInputParamNames("ids", "propertyNames").withOutputParamNames("properties")
            .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
                std::vector<sdbus::Struct<std::int32_t, MenuProperties>> out;
                // An empty list asks for every entry, the root included. Among ids given
                // explicitly, unknown ones are skipped instead of failing the whole call.
                if (ids.empty()) {
                    for (std::int32_t id = 0; known(id); ++id) out.emplace_back(id, properties_of(id, names));
                } else {
                    for (std::int32_t id : ids)
                        if (known(id)) out.emplace_back(id, properties_of(id, names));
                }
                return out;
            });
        menu_->registerMethod("GetProperty").onInterface(menu_interface).withInputParamNames("id", "name")
            .withOutputParamNames("value")
            .implementedAs([this](std::int32_t id, const std::string& name) {
                if (!known(id)) throw sdbus::Error(unknown_id_error, "no menu item " + std::to_string(id));
                // Fetches all properties, so that a name missing from the map is known to be
                // missing and can be answered with an error.
                auto properties = properties_of(id, {});
                auto it = properties.find(name);
                if (it == properties.end())
                    throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownProperty", "no property " + name);
                return it->second;
            });
        menu_->registerMethod("Event").onInterface(menu_interface)
            .withInputParamNames("id", "eventId", "data", "timestamp")
            .implementedAs([this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
                menu_event(id, event);
            });
        menu_->registerMethod("EventGroup").onInterface(menu_interface).withInputParamNames("events")
            .withOutputParamNames("idErrors")
            .implementedAs([this](const std::vector<sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>>& events) {
                std::vector<std::int32_t> errors;
                // An unknown id is reported back but does not stop the others from being handled,
                // in the order they were sent.
                for (const auto& e : events) {
                    if (!known(e.get<0>()))
                        errors.push_back(e.get<0>());
                    else
                        menu_event(e.get<0>(), e.get<1>());
                }
                return errors;
            });
        menu_->registerMethod("AboutToShow").onInterface(menu_interface).withInputParamNames("id")
            .withOutputParamNames("needUpdate")
            .implementedAs([](std::int32_t) { return false; });
        menu_->registerMethod("AboutToShowGroup").onInterface(menu_interface).withInputParamNames("ids")
            .withOutputParamNames("updatesNeeded", "idErrors")
            .implementedAs([this](const std::vector<std::int32_t>& ids) {
                std::vector<std::int32_t> errors;
                for (std::int32_t id : ids)
                    if (!known(id)) errors.push_back(id);
                // The first list, the menus to read again, is always empty because the menu does
                // not change after creation; only unknown ids are reported.
                return std::make_tuple(std::vector<std::int32_t>{}, errors);
            });

        menu_->registerSignal("ItemsPropertiesUpdated").onInterface(menu_interface)
            .withParameters<std::vector<sdbus::Struct<std::int32_t, MenuProperties>>,
                            std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>("updatedProps",
                                                                                               "removedProps");
        menu_->registerSignal("LayoutUpdated").onInterface(menu_interface)
            .withParameters<std::uint32_t, std::int32_t>("revision", "parent");
        menu_->registerSignal("ItemActivationRequested").onInterface(menu_interface)
            .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
        menu_->finishRegistration();
    }

    TrayIconOptions options_;
    TrayIconHandlers handlers_;
    Pixmap pixmap_;
    // Stays at 1, as the layout it stands for never changes.
    std::uint32_t revision_ = 1;

    // Declared before the objects, the proxy and the match, which all use it: members are
    // destroyed in reverse order, so the connection goes last.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::string service_name_;
    std::unique_ptr<sdbus::IObject> item_;
    std::unique_ptr<sdbus::IObject> menu_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    sdbus::Slot watcher_match_;
    // Why the icon may not be showing; unset when no obstacle is known.
    std::optional<std::string> waiting_;
    bool broken_ = false;
};

}  // namespace

// The menu and image are checked before the bus is touched, so bad options give the same error
// whether or not a session bus exists.
std::expected<std::unique_ptr<TrayIcon>, TrayError> create_status_notifier_icon(TrayIconOptions options,
                                                                                 TrayIconHandlers handlers) {
    if (options.menu.empty()) return std::unexpected(TrayError{TrayErrorKind::menu, "the menu has no items"});
    // The handler is told only an item's id, so two items sharing one could not be told apart.
    std::set<std::string> ids;
    for (const TrayMenuItem& item : options.menu) {
        if (item.id.empty()) return std::unexpected(TrayError{TrayErrorKind::menu, "a menu item has no id"});
        if (!ids.insert(item.id).second)
            return std::unexpected(TrayError{TrayErrorKind::menu, "the menu id \"" + item.id + "\" is used twice"});
    }
    const TrayIconImage& image = options.image;
    // Zero sizes are refused explicitly, since a 0x0 image with no data would pass the length
    // test. The product is computed as `size_t` so that it does not wrap at 32 bits; a 32x32 image
    // needs 4096 bytes.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(TrayError{TrayErrorKind::image, "the pixel data does not match a " +
                                                                   std::to_string(image.width) + "x" +
                                                                   std::to_string(image.height) + " RGBA image"});
    // Moves the options away, so `image`, which refers into them, must not be used below.
    auto icon = std::make_unique<StatusNotifierIcon>(std::move(options), std::move(handlers));
    try {
        icon->start();
    } catch (const sdbus::Error& e) {
        // Returning here destroys the half-started icon and with it the connection, which gives up
        // any name it had taken.
        return std::unexpected(TrayError{TrayErrorKind::icon, e.getMessage()});
    }
    return icon;
}

}  // namespace velkora::platform
