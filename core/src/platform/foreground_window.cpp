// The focused window from the EWMH hints of the window manager. The root window's property
// changes tell when the focus moves; the focused window's property changes tell when its title
// changes. Every request that may meet a window that has just gone runs inside the error trap.

#include "platform/foreground_window.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11_error_trap.hpp"
#include "util/text.hpp"

namespace velkora::platform {

namespace {

// XGetWindowProperty counts in 4-byte units, so this limit becomes a request for 2048 of them.
constexpr long kMaxTitleBytes = 8192;

struct Property {
    Atom type = None;
    std::string bytes;           // format 8: the bytes; format 32: the values as unsigned long
    bool cut = false;            // more was there than was asked for
};

// Each Latin-1 byte is its own code point, so two UTF-8 bytes suffice: 0xE9 becomes 0xC3 0xA9. The
// loop variable must be unsigned, or bytes from 0x80 up could compare as negative and pass for
// ASCII.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A UTF-8 text that was cut after `bytes` loses the partial character at its end.
std::optional<std::string> well_formed_utf8(std::string text, bool cut) {
    // A UTF-8 character has at most four bytes, so a cut leaves at most three of it. "a" followed
    // by 0xE2 0x82 loses two bytes and becomes "a"; a bad byte further back still makes the whole
    // text fail.
    for (int dropped = 0; cut && dropped < 3 && !text.empty() && !util::is_valid_utf8(text); ++dropped) text.pop_back();
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

// Owns the display connection and the eventfd. The lost-connection callback keeps a raw pointer to
// this object, so it must stay at one address; moving the `unique_ptr` that holds it is fine.
struct ForegroundWindowWatch::State {
    Display* display = nullptr;
    Window root = None;
    Atom net_active_window = None;
    Atom net_wm_pid = None;
    Atom net_wm_name = None;
    Atom utf8_string = None;
    // The window whose property changes are selected for titles, or None.
    Window followed = None;
    int wake_fd = -1;
    bool lost = false;

    // Also cleans up after an `open` that gave up halfway, when either member may still have its
    // initial value.
    ~State() {
        if (display != nullptr) XCloseDisplay(display);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Returns none for a missing property or a failed request. When the property has another type
    // than the one asked for, the server reports the real type and no bytes, so callers compare
    // `type` before using the bytes.
    std::optional<Property> read(Window window, Atom name, Atom type, long max_bytes) {
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Starts as a failure, so only a request that really succeeded counts.
        int status = BadImplementation;
        const auto error = x11::with_error_trap(display, [&] {
            status = XGetWindowProperty(display, window, name, 0, (max_bytes + 3) / 4, False, type, &actual_type,
                                        &format, &count, &after, &data);
        });
        std::optional<Property> out;
        if (!error && status == Success && actual_type != None && data != nullptr) {
            // Xlib hands out format 32 values as unsigned long, 8 bytes each on 64-bit Linux, not
            // 4.
            const std::size_t unit = format == 32 ? sizeof(unsigned long) : format == 16 ? sizeof(short) : 1;
            out = Property{actual_type, std::string(reinterpret_cast<const char*>(data), count * unit), after > 0};
        }
        if (data != nullptr) XFree(data);
        return out;
    }

    // The first 32-bit value of a property of the wanted type.
    std::optional<unsigned long> read_cardinal(Window window, Atom name, Atom type) {
        // Four bytes ask for exactly one 32-bit value; the size check below catches an empty
        // property.
        auto p = read(window, name, type, 4);
        if (!p || p->type != type || p->bytes.size() < sizeof(unsigned long)) return std::nullopt;
        unsigned long value = 0;
        std::memcpy(&value, p->bytes.data(), sizeof value);
        // Xlib may sign-extend the value into a 64-bit long; the mask brings back the 32 bits that
        // were sent.
        return value & 0xFFFFFFFFul;
    }

    Window active_window() { return read_cardinal(root, net_active_window, XA_WINDOW).value_or(None); }

    // Title changes are followed for one window at a time.
    void follow(Window window) {
        if (window == followed) return;
        (void)x11::with_error_trap(display, [&] {
            // XSelectInput replaces this client's whole mask on a window, so clearing it on the
            // root would end the focus notices. The old window may already be gone, which the trap
            // absorbs.
            if (followed != None && followed != root) XSelectInput(display, followed, NoEventMask);
            if (window != None && window != root) XSelectInput(display, window, PropertyChangeMask);
        });
        followed = window;
    }

    // A `_NET_WM_NAME` of the right type settles the matter: if its text is malformed the result
    // is none, without a look at WM_NAME.
    std::optional<std::string> title(Window window) {
        if (window == None) return std::nullopt;
        if (auto p = read(window, net_wm_name, utf8_string, kMaxTitleBytes); p && p->type == utf8_string)
            return well_formed_utf8(std::move(p->bytes), p->cut);
        // WM_NAME comes in several encodings, so any type is accepted and the type returned picks
        // the conversion.
        auto p = read(window, XA_WM_NAME, AnyPropertyType, kMaxTitleBytes);
        if (!p) return std::nullopt;
        if (p->type == XA_STRING) return latin1_to_utf8(p->bytes);
        if (p->type == utf8_string) return well_formed_utf8(std::move(p->bytes), p->cut);
        // Compound text and the like: Xlib converts them.
        XTextProperty text{reinterpret_cast<unsigned char*>(p->bytes.data()), p->type, 8, p->bytes.size()};
        char** list = nullptr;
        int count = 0;
        std::optional<std::string> out;
        // A positive result counts characters that could not be converted, so only Success is
        // taken. Just the first string of the list is used.
        if (Xutf8TextPropertyToTextList(display, &text, &list, &count) == Success && count > 0 && list != nullptr)
            out = well_formed_utf8(list[0], false);
        if (list != nullptr) XFreeStringList(list);
        return out;
    }
};

ForegroundWindowWatch::ForegroundWindowWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because `State` is incomplete in the header, where its deleter could not be
// generated.
ForegroundWindowWatch::~ForegroundWindowWatch() = default;

// Each early return destroys `state`, which closes whatever was opened so far.
std::expected<std::unique_ptr<ForegroundWindowWatch>, std::string> ForegroundWindowWatch::open() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    auto state = std::make_unique<State>();
    state->display = x11::open_display(name);
    if (state->display == nullptr) return std::unexpected("cannot open X display \"" + std::string(name) + "\"");
    // A lost connection ends this watch instead of the program.
    x11::survive_lost_connection(
        state->display, [](Display*, void* self) { static_cast<State*>(self)->lost = true; }, state.get());
    state->root = DefaultRootWindow(state->display);
    // False creates an atom that does not exist yet, so the watch also works when it starts before
    // the window manager.
    state->net_active_window = XInternAtom(state->display, "_NET_ACTIVE_WINDOW", False);
    state->net_wm_pid = XInternAtom(state->display, "_NET_WM_PID", False);
    state->net_wm_name = XInternAtom(state->display, "_NET_WM_NAME", False);
    state->utf8_string = XInternAtom(state->display, "UTF8_STRING", False);
    if (const auto error = x11::with_error_trap(state->display, [&] {
            XSelectInput(state->display, state->root, PropertyChangeMask);
        }))
        return std::unexpected("cannot watch the root window: " + x11::error_text(state->display, *error));
    // Non-blocking, so that draining it in `next_event` cannot hang.
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    // The constructor is private, which rules out `make_unique`.
    return std::unique_ptr<ForegroundWindowWatch>(new ForegroundWindowWatch(std::move(state)));
}

WindowId ForegroundWindowWatch::foreground_window() {
    const Window window = state_->active_window();
    state_->follow(window);
    return window;
}

std::optional<std::uint32_t> ForegroundWindowWatch::window_pid(WindowId window) {
    if (window == None) return std::nullopt;
    auto pid = state_->read_cardinal(window, state_->net_wm_pid, XA_CARDINAL);
    if (!pid) return std::nullopt;
    // Loses nothing, as `read_cardinal` has already masked the value to 32 bits.
    return static_cast<std::uint32_t>(*pid);
}

std::optional<std::string> ForegroundWindowWatch::window_title(WindowId window) { return state_->title(window); }

// Each round handles queued events first, then a lost connection, then a stop request, and only
// then sleeps. An event already queued is therefore returned even if stop was requested.
std::expected<std::optional<ForegroundWindowWatch::Event>, std::string> ForegroundWindowWatch::next_event(
    std::stop_token stop) {
    State& s = *state_;
    // Runs at once if stop was already requested. The eventfd keeps its count, so a stop that
    // arrives between the check below and `poll` still wakes it.
    const std::stop_callback wake(stop, [fd = s.wake_fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });
    const std::string lost = "the connection to the X display was lost";
    for (;;) {
        // Xlib may have read events into its own queue already, and `poll` on the socket would not
        // see those; the queue must be empty before sleeping.
        while (!s.lost && XPending(s.display) > 0) {
            XEvent event;
            XNextEvent(s.display, &event);
            if (event.type != PropertyNotify) continue;
            const XPropertyEvent& p = event.xproperty;
            if (p.window == s.root && p.atom == s.net_active_window) {
                // The event carries no value, so the property is read now. After two quick focus
                // changes both events may report the same, latest window.
                const Window window = s.active_window();
                s.follow(window);
                return Event{Change::foreground, window};
            }
            // Events of a window followed earlier can still be queued; they are dropped here.
            if (p.window == s.followed && p.window != s.root && (p.atom == s.net_wm_name || p.atom == XA_WM_NAME))
                return Event{Change::title, p.window};
        }
        if (s.lost) return std::unexpected(lost);
        if (stop.stop_requested()) return std::nullopt;
        pollfd fds[2] = {{ConnectionNumber(s.display), POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
        // After an interrupted call both `revents` are still zero, so the loop simply starts over.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected("poll: " + std::string(std::strerror(errno)));
        // Resets the count so the next `poll` can sleep. A count left by an earlier call costs
        // just one extra round.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(s.wake_fd, &count, sizeof count);
        }
    }
}

}  // namespace velkora::platform
