// Screen pixels through MIT-SHM or GetImage, monitors through RandR, changes through DAMAGE and
// RandR's notifications. Damage is reported in "non-empty" mode: the server sends one event when
// the damage goes from empty to non-empty, and the reader subtracts it (fetching its rectangles)
// when it has seen one, so the event queue stays short however busy the screen is.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <optional>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "platform/screen_reader.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_error_trap.hpp"

namespace velkora::platform {

namespace {

// The display name goes into the error as its third member, so the reader of the message can tell
// which X server failed.
ScreenReadError os_error(const X11Connection& connection, std::string call, std::string detail) {
    return {ScreenReadError::Kind::os, std::move(call), connection.name(), std::move(detail)};
}

std::string system_text(int error) { return std::system_category().message(error); }

// The connection broke: every call fails from now on.
ScreenReadError lost_error(const X11Connection& connection, std::string call) {
    // An errno of zero means no system reason was recorded. Asking `system_text` for it would
    // append a message that reads like success, so the plain sentence is used instead.
    return os_error(connection, std::move(call),
                    connection.lost_errno() == 0 ? std::string("the connection to the X server broke")
                                                : "the connection to the X server broke: " +
                                                      system_text(connection.lost_errno()));
}

// The server refused a request: its error in words ("BadMatch (invalid parameter attributes)").
ScreenReadError x_error(const X11Connection& connection, std::string call, const XErrorEvent& error) {
    return os_error(connection, std::move(call), x11::error_text(connection.get(), error));
}

// No connection could be made to $DISPLAY.
ScreenReadError open_error() {
    // Without a connection there is no `connection.name()` to ask, so the name comes from the
    // environment side. An empty one gets its own text, since the cause is then a missing setting
    // and not a server that refused.
    const std::string display = x11_display_name();
    return {ScreenReadError::Kind::os, "XOpenDisplay", display,
            display.empty() ? "DISPLAY is not set" : "no X server accepted the connection"};
}

// Tests the memory layout and not the depth. With 32 bits per pixel, least significant byte first,
// the pixel 0x00112233 lies in memory as 33 22 11 00: blue, green, red and one unused byte.
bool is_bgrx(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
           image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

ScreenReadError not_bgrx(const X11Connection& connection, std::string call) {
    return {ScreenReadError::Kind::unsupported, std::move(call), connection.name(),
            "display " + connection.name() + " does not use 32-bit BGRX pixels"};
}

// `event_base` means something when `present` is set. X servers number extension events at run
// time, so `take_changes` compares against this base plus the constant from the header.
struct RandrInfo {
    bool present = false;
    bool monitors = false;  // 1.5 or later
    int event_base = 0;
};

RandrInfo query_randr(Display* display) {
    RandrInfo info;
    int error_base = 0;
    if (!XRRQueryExtension(display, &info.event_base, &error_base)) return info;
    int major = 0;
    int minor = 0;
    if (!XRRQueryVersion(display, &major, &minor)) return info;
    info.present = true;
    // `XRRGetMonitors` needs RandR 1.5: versions 1.5, 1.6 and 2.0 pass, while 1.4 leaves this
    // false and `read_monitors` falls back to the root window.
    info.monitors = major > 1 || (major == 1 && minor >= 5);
    return info;
}

// The whole root window, at least one pixel each way.
std::expected<ScreenArea, ScreenReadError> read_root_area(const X11Connection& connection) {
    // Asks the server for the current geometry, because the size Xlib keeps from connecting can be
    // out of date after a layout change.
    XWindowAttributes root{};
    if (!XGetWindowAttributes(connection.get(), connection.root(), &root) || connection.lost())
        return std::unexpected(lost_error(connection, "XGetWindowAttributes"));
    return ScreenArea{0, 0, static_cast<std::uint32_t>(std::max(root.width, 1)),
                      static_cast<std::uint32_t>(std::max(root.height, 1))};
}

std::expected<std::vector<MonitorArea>, ScreenReadError> read_monitors(const X11Connection& connection,
                                                                       const RandrInfo& randr) {
    Display* display = connection.get();
    std::vector<MonitorArea> out;
    if (!randr.monitors) {
        // An older RandR, or none, yields a single unnamed monitor that covers the whole root, so
        // callers still get something to capture.
        auto root = read_root_area(connection);
        if (!root) return std::unexpected(std::move(root.error()));
        out.push_back({"", *root});
        return out;
    }
    // Without a trap, a refused request would go to the Xlib error handler, whose default ends the
    // process.
    x11::ErrorTrap trap(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, connection.root(), True, &count);
    // A broken connection is tested before the trap, so it is reported as such and not as a
    // refused request. Both early returns have to free the array themselves.
    if (connection.lost()) {
        if (monitors != nullptr) XRRFreeMonitors(monitors);
        return std::unexpected(lost_error(connection, "XRRGetMonitors"));
    }
    if (auto error = trap.take()) {
        if (monitors != nullptr) XRRFreeMonitors(monitors);
        return std::unexpected(x_error(connection, "XRRGetMonitors", *error));
    }
    // A count of zero or less skips the loop, so a null array is not touched and the list comes
    // back empty.
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        MonitorArea monitor;
        if (m.name != None) {
            // Xlib allocates the name, so it is copied into the string before `XFree`. An atom
            // that cannot be read leaves the name empty and keeps the monitor in the list.
            if (char* name = XGetAtomName(display, m.name)) {
                monitor.name = name;
                XFree(name);
            }
        }
        monitor.area = {m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 1)),
                        static_cast<std::uint32_t>(std::max(m.height, 1))};
        out.push_back(std::move(monitor));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return out;
}

}  // namespace

// Owns the server-side and shared-memory objects of one reader. `connection` is a member, so it
// outlives the destructor body, which still needs it to release the image, the region and the
// damage object.
struct ScreenReader::Impl {
    X11Connection connection;
    Transport transport = Transport::shared_memory;
    RandrInfo randr;
    // Set when both the damage object and its region exist on the server. While it is false,
    // `take_changes` reports the content as changed on each call.
    bool tracking = false;
    int damage_event_base = 0;
    Damage damage = 0;
    // Receives the rectangles that `XDamageSubtract` takes out of `damage`, and is reused from one
    // call to the next.
    XserverRegion damage_region = 0;
    // In shared-memory mode `create_image` makes it and successive reads refill it. In request
    // mode it holds the result of the last `read` and is replaced by the next one.
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    // True once the server has confirmed the attach, so `release_image` does not ask it to detach
    // a segment it has not mapped.
    bool attached = false;
    ScreenArea area;
    bool area_set = false;

    explicit Impl(X11Connection c) : connection(std::move(c)) {}

    ~Impl() {
        release_image();
        Display* display = connection.get();
        if (damage_region != 0) XFixesDestroyRegion(display, damage_region);
        if (damage != 0) XDamageDestroy(display, damage);
    }

    Display* display() const { return connection.get(); }


    // Also takes apart a half-built image, because `create_image` returns early on errors and
    // leaves the pieces here. Calling it again does nothing, as `image` is null by then.
    void release_image() {
        if (image == nullptr) return;
        if (attached) {
            XShmDetach(display(), &segment);
            // Waits until the server has handled the detach before the memory is unmapped below.
            XSync(display(), False);
            attached = false;
        }
        if (transport == Transport::shared_memory) {
            image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image);
            // The address is null before `shmat` has run and -1 after it failed. Neither is a
            // mapping that could be given to `shmdt`.
            if (segment.shmaddr != nullptr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
            // Clears the old address. Otherwise a later `create_image` that fails before `shmat`
            // would lead to a second `shmdt` of the same address.
            segment = {};
        } else {
            XDestroyImage(image);  // frees the pixel buffer too
        }
        image = nullptr;
    }

    void start_tracking() {
        Display* d = display();
        int damage_error_base = 0;
        int fixes_event_base = 0;
        int fixes_error_base = 0;
        int major = 0;
        int minor = 0;
        // Besides checking presence, the version calls tell the server which protocol version this
        // client speaks, which both extensions expect before their other requests.
        if (!XDamageQueryExtension(d, &damage_event_base, &damage_error_base) ||
            !XDamageQueryVersion(d, &major, &minor) || !XFixesQueryExtension(d, &fixes_event_base, &fixes_error_base) ||
            !XFixesQueryVersion(d, &major, &minor))
            return;  // no damage reports: every look counts as changed
        x11::ErrorTrap trap(d);
        damage = XDamageCreate(d, connection.root(), XDamageReportNonEmpty);
        damage_region = XFixesCreateRegion(d, nullptr, 0);
        // The two create requests have no reply, so an error would surface at some later call. The
        // sync brings it in while the trap is still in place.
        XSync(d, False);
        if (trap.take() || connection.lost()) {
            // Xlib chooses ids on the client side, so they are nonzero even when the server
            // refused them. Zeroing them keeps the destructor from destroying objects that may not
            // exist.
            damage = 0;
            damage_region = 0;
            return;
        }
        tracking = true;
    }

    // Expects the previous image to be released, since it overwrites `image` and `segment`. On
    // failure it leaves what it has built so far, and `set_area` calls `release_image` to clear
    // that away.
    std::expected<void, ScreenReadError> create_image(std::uint32_t width, std::uint32_t height) {
        Display* d = display();
        const int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        const int depth = DefaultDepth(d, screen);
        if (transport == Transport::request) return {};  // each read brings its own image
        // Created without pixel memory: the segment can be sized once Xlib has worked out
        // `bytes_per_line`.
        image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment, width, height);
        if (image == nullptr)
            return std::unexpected(os_error(connection, "XShmCreateImage", "no image of " + std::to_string(width) + "x" +
                                                                               std::to_string(height) + " pixels"));
        if (!is_bgrx(*image)) return std::unexpected(not_bgrx(connection, "XShmCreateImage"));
        // Uses the row length Xlib computed, which includes row padding. For 1920x1080 at 32 bits
        // that is 7680 * 1080 = 8,294,400 bytes.
        segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
        if (segment.shmid < 0) return std::unexpected(os_error(connection, "shmget", system_text(errno)));
        segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        // Saved at once, because the `shmctl` in the failure branch may overwrite `errno`.
        const int shmat_errno = errno;
        if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
            // With no mapping there is no last detach that would free the segment, so it is
            // removed here by id.
            shmctl(segment.shmid, IPC_RMID, nullptr);
            return std::unexpected(os_error(connection, "shmat", system_text(shmat_errno)));
        }
        image->data = segment.shmaddr;
        segment.readOnly = False;
        x11::ErrorTrap trap(d);
        XShmAttach(d, &segment);
        // The server must have attached before the segment is marked for removal, as not every
        // system allows attaching after that. The sync also delivers an attach error to the trap.
        XSync(d, False);
        // Marked for removal now: it goes once both sides have detached, also if we die.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (connection.lost()) return std::unexpected(lost_error(connection, "XShmAttach"));
        if (auto error = trap.take()) return std::unexpected(x_error(connection, "XShmAttach", *error));
        attached = true;
        return {};
    }
};

ScreenReader::ScreenReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenReader::~ScreenReader() = default;

std::expected<std::unique_ptr<ScreenReader>, ScreenReadError> ScreenReader::open(Transport transport,
                                                                                 bool track_changes) {
    auto connection = X11Connection::open();
    if (!connection) return std::unexpected(open_error());
    auto impl = std::make_unique<Impl>(std::move(*connection));
    impl->transport = transport;
    Display* d = impl->display();
    // The extension being present does not prove that the server can map our memory, for instance
    // when it runs on another machine. That shows up in `create_image`, when `XShmAttach` is
    // refused.
    if (transport == Transport::shared_memory && !XShmQueryExtension(d))
        return std::unexpected(ScreenReadError{ScreenReadError::Kind::unsupported, "XShmQueryExtension",
                                               impl->connection.name(),
                                               "display " + impl->connection.name() + " offers no MIT-SHM extension"});
    impl->randr = query_randr(d);
    if (track_changes) {
        // Its outcome is not checked: a server without damage reports still gives a working reader
        // that treats the content as changed at each look.
        impl->start_tracking();
        // Defining monitors reconfigures the root without a RandR event of its own.
        XSelectInput(d, impl->connection.root(), StructureNotifyMask);
        // CRTC and output changes both arrive as `RRNotify` with a subtype, which is why
        // `take_changes` tests two event codes for these three masks.
        if (impl->randr.present)
            XRRSelectInput(d, impl->connection.root(),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (impl->connection.lost()) return std::unexpected(lost_error(impl->connection, "XOpenDisplay"));
    return std::unique_ptr<ScreenReader>(new ScreenReader(std::move(impl)));
}

const std::string& ScreenReader::display_name() const { return impl_->connection.name(); }

// Asks the server again at each call and caches nothing, so a caller that sees `Changes::layout`
// gets the new arrangement from here.
std::expected<std::vector<MonitorArea>, ScreenReadError> ScreenReader::monitors() {
    return read_monitors(impl_->connection, impl_->randr);
}

std::expected<ScreenArea, ScreenReadError> ScreenReader::root_area() { return read_root_area(impl_->connection); }

std::expected<void, ScreenReadError> ScreenReader::set_area(ScreenArea area) {
    area.width = std::max(area.width, 1u);
    area.height = std::max(area.height, 1u);
    Impl& s = *impl_;
    // The image depends on the size and not on the position. Moving a 1920x1080 area from x = 0 to
    // x = 1920 therefore keeps the segment and changes the origin used by the next `read`.
    if (s.area_set && s.area.width == area.width && s.area.height == area.height) {
        s.area = area;
        return {};
    }
    s.release_image();
    s.area = area;
    auto made = s.create_image(area.width, area.height);
    if (!made) s.release_image();
    // After a failure this is false, so `read` refuses to run and a retry with the same size
    // builds the image again instead of taking the shortcut above.
    s.area_set = made.has_value();
    return made;
}

// Rectangles in `dirty` are relative to the area's top left corner and clipped to it. When damage
// is not tracked, `content` is true while `dirty` stays empty, so an empty list does not mean that
// nothing changed.
std::expected<ScreenReader::Changes, ScreenReadError> ScreenReader::take_changes(std::vector<PixelRect>& dirty) {
    Impl& s = *impl_;
    Display* d = s.display();
    dirty.clear();
    if (s.connection.lost()) return std::unexpected(lost_error(s.connection, "XSync"));
    // The round trip makes sure that events caused by requests the server handled before it have
    // arrived, so drawing that another client finished is never missed.
    XSync(d, False);
    if (s.connection.lost()) return std::unexpected(lost_error(s.connection, "XSync"));
    Changes changes{!s.tracking, false};
    // `XNextEvent` blocks on an empty queue, so it is called while `XPending` reports events.
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (s.tracking && event.type == s.damage_event_base + XDamageNotify) {
            changes.content = true;
        } else if (s.randr.present && event.type == s.randr.event_base + RRScreenChangeNotify) {
            // Updates the screen size that Xlib itself keeps, which a RandR change does not do on
            // its own.
            XRRUpdateConfiguration(&event);
            changes.layout = true;
        } else if (s.randr.present && event.type == s.randr.event_base + RRNotify) {
            changes.layout = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == s.connection.root()) {
            changes.layout = true;
        }
    }
    if (!s.tracking || !changes.content) return changes;
    // Moves the whole damage into the region and leaves the damage object empty. In non-empty mode
    // that is what lets the server send the next event; without it no further change would be
    // reported.
    XDamageSubtract(d, s.damage, None, s.damage_region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, s.damage_region, &count);
    if (s.connection.lost()) {
        if (rects != nullptr) XFree(rects);
        return std::unexpected(lost_error(s.connection, "XFixesFetchRegion"));
    }
    // Signed 64-bit values keep the subtraction and the sums from wrapping. With an area at x =
    // 1920, width 1920, a damage rectangle at x = 1900, width 100, gives x0 = max(-20, 0) = 0 and
    // x1 = min(80, 1920) = 80. One at x = 0, width 100, gives x1 = -1820 and is dropped.
    const std::int64_t ax = s.area.x;
    const std::int64_t ay = s.area.y;
    const std::int64_t aw = s.area.width;
    const std::int64_t ah = s.area.height;
    for (int i = 0; i < count; ++i) {
        const std::int64_t x0 = std::max<std::int64_t>(rects[i].x - ax, 0);
        const std::int64_t y0 = std::max<std::int64_t>(rects[i].y - ay, 0);
        const std::int64_t x1 = std::min<std::int64_t>(rects[i].x + std::int64_t{rects[i].width} - ax, aw);
        const std::int64_t y1 = std::min<std::int64_t>(rects[i].y + std::int64_t{rects[i].height} - ay, ah);
        if (x1 > x0 && y1 > y0)
            dirty.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                             static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)});
    }
    if (rects != nullptr) XFree(rects);
    changes.content = !dirty.empty();  // damage elsewhere on the screen leaves the area as it was
    return changes;
}

// The returned pointer borrows from the reader's image. A later `read` overwrites or frees those
// pixels, and `set_area` with another size frees them, so they must be used or copied before that.
std::expected<ScreenReader::Pixels, ScreenReadError> ScreenReader::read() {
    Impl& s = *impl_;
    const bool shared = s.transport == Transport::shared_memory;
    const char* call = shared ? "XShmGetImage" : "XGetImage";
    if (!s.area_set) return std::unexpected(os_error(s.connection, call, "no area to read was set"));
    if (s.connection.lost()) return std::unexpected(lost_error(s.connection, call));
    Display* d = s.display();
    x11::ErrorTrap trap(d);
    bool ok = false;
    if (shared) {
        // Takes its width and height from the image itself, which is why `set_area` has to rebuild
        // the image when the size changes.
        ok = XShmGetImage(d, s.connection.root(), s.image, s.area.x, s.area.y, AllPlanes) != 0;
    } else {
        // A fresh image per read: filling a kept one (XGetSubImage) converts pixel by pixel.
        s.release_image();
        s.image = XGetImage(d, s.connection.root(), s.area.x, s.area.y, s.area.width, s.area.height, AllPlanes, ZPixmap);
        ok = s.image != nullptr;
    }
    if (s.connection.lost()) return std::unexpected(lost_error(s.connection, call));
    if (!ok) {
        auto error = trap.take();
        if (!error) return std::unexpected(os_error(s.connection, call, "the X server sent no image"));
        ScreenReadError failed = x_error(s.connection, call, *error);
        // The X protocol answers `BadMatch` when the rectangle does not lie wholly on the screen,
        // for example a 1920 wide area after the root shrank to 1280. Its own kind lets a caller
        // tell this from other failures.
        if (error->error_code == BadMatch) failed.kind = ScreenReadError::Kind::mismatch;
        return std::unexpected(std::move(failed));
    }
    // In request mode this is the sole layout check, as `create_image` returns there before
    // looking at an image.
    if (!is_bgrx(*s.image)) return std::unexpected(not_bgrx(s.connection, call));
    return Pixels{reinterpret_cast<const std::uint8_t*>(s.image->data), static_cast<std::size_t>(s.image->bytes_per_line),
                  s.area.width, s.area.height};
}

// Uses a connection of its own for the one query, so no `ScreenReader` is needed to list the
// monitors.
std::expected<std::vector<MonitorArea>, ScreenReadError> list_monitors() {
    auto connection = X11Connection::open();
    if (!connection) return std::unexpected(open_error());
    return read_monitors(*connection, query_randr(connection->get()));
}

}  // namespace velkora::platform
