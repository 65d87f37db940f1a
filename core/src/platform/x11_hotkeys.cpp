// System-wide hot keys through passive key grabs on the X11 root window.
//
// A combination is grabbed four times, alone and together with the NumLock and CapsLock
// modifiers, so that it works whatever state those locks are in. A grab that another client
// already holds is refused by the server with BadAccess; the error arrives asynchronously, so
// every change runs inside the error trap (x11_error_trap.hpp). The connection survives the loss
// of its server (x11_connection.hpp): the manager then stops, and the loop thread runs on.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/hotkey.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_error_trap.hpp"

namespace velkora::platform {

namespace {

// Maps a key to the keysym that XKeysymToKeycode then looks up on the current keyboard. Keys
// without a counterpart give NoSymbol, which register_hotkey reports as an error.
KeySym keysym_of(Key key) {
    auto k = static_cast<std::uint16_t>(key);
    auto in = [k](Key first, Key last) {
        return k >= static_cast<std::uint16_t>(first) && k <= static_cast<std::uint16_t>(last);
    };
    // Offset of the key within its run. This relies on the enumerators of a run being consecutive
    // and in keysym order: with Key::c two after Key::a, the result is XK_a + 2, which is XK_c.
    auto index = [k](Key first) { return static_cast<KeySym>(k - static_cast<std::uint16_t>(first)); };
    if (in(Key::a, Key::z)) return XK_a + index(Key::a);
    if (in(Key::digit0, Key::digit9)) return XK_0 + index(Key::digit0);
    if (in(Key::f1, Key::f24)) return XK_F1 + index(Key::f1);
    if (in(Key::numpad0, Key::numpad9)) return XK_KP_0 + index(Key::numpad0);
    switch (key) {
    case Key::numpad_add: return XK_KP_Add;
    case Key::numpad_subtract: return XK_KP_Subtract;
    case Key::numpad_multiply: return XK_KP_Multiply;
    case Key::numpad_divide: return XK_KP_Divide;
    case Key::numpad_decimal: return XK_KP_Decimal;
    case Key::numpad_enter: return XK_KP_Enter;
    case Key::numpad_equal: return XK_KP_Equal;
    case Key::space: return XK_space;
    case Key::enter: return XK_Return;
    case Key::tab: return XK_Tab;
    case Key::backspace: return XK_BackSpace;
    case Key::escape: return XK_Escape;
    case Key::home: return XK_Home;
    case Key::end: return XK_End;
    case Key::page_up: return XK_Prior;
    case Key::page_down: return XK_Next;
    case Key::insert: return XK_Insert;
    case Key::del: return XK_Delete;
    case Key::arrow_up: return XK_Up;
    case Key::arrow_down: return XK_Down;
    case Key::arrow_left: return XK_Left;
    case Key::arrow_right: return XK_Right;
    case Key::caps_lock: return XK_Caps_Lock;
    case Key::num_lock: return XK_Num_Lock;
    case Key::scroll_lock: return XK_Scroll_Lock;
    case Key::print_screen: return XK_Print;
    case Key::pause: return XK_Pause;
    case Key::minus: return XK_minus;
    case Key::equal: return XK_equal;
    case Key::comma: return XK_comma;
    case Key::period: return XK_period;
    case Key::slash: return XK_slash;
    case Key::backslash: return XK_backslash;
    case Key::semicolon: return XK_semicolon;
    case Key::quote: return XK_apostrophe;
    case Key::backquote: return XK_grave;
    case Key::bracket_left: return XK_bracketleft;
    case Key::bracket_right: return XK_bracketright;
    case Key::volume_up: return XF86XK_AudioRaiseVolume;
    case Key::volume_down: return XF86XK_AudioLowerVolume;
    case Key::volume_mute: return XF86XK_AudioMute;
    case Key::media_play_pause: return XF86XK_AudioPlay;
    case Key::media_stop: return XF86XK_AudioStop;
    case Key::media_next: return XF86XK_AudioNext;
    case Key::media_previous: return XF86XK_AudioPrev;
    default: return NoSymbol;
    }
}

// Alt and Super have no fixed bit in X11; this uses the customary assignment, Mod1 for Alt and
// Mod4 for Super.
unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & modifier::shift) mask |= ShiftMask;
    if (modifiers & modifier::control) mask |= ControlMask;
    if (modifiers & modifier::alt) mask |= Mod1Mask;
    if (modifiers & modifier::super) mask |= Mod4Mask;
    return mask;
}

// The state bits that tell combinations apart. Masking with it drops the locks and mouse buttons:
// Control with NumLock on Mod2 arrives as 0x14 and becomes 0x04, the mask stored in the grab.
constexpr unsigned combination_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

constexpr std::string_view lost_text = "the connection to the X display was lost";

// Keeps the list of granted grabs and translates key events back into hot key ids. The loop calls
// prepare to learn what to wait for and dispatch to handle what arrived; the handler is called
// from within dispatch. Once the connection is lost, nothing more is sent to the server and each
// operation reports the loss or does nothing.
class X11HotKeyManager final : public HotKeyManager, public LoopSource {
public:
    // display_ and root_ are read from the member, since the parameter has been moved from by
    // then; connection_ must therefore stay declared before them.
    explicit X11HotKeyManager(X11Connection connection)
        : connection_(std::move(connection)), display_(connection_.get()), root_(connection_.root()) {}

    // The connection closes with the manager; a server that is gone has let go of the grabs.
    ~X11HotKeyManager() override {
        if (connection_.lost()) return;
        for (const Grab& grab : grabs_)
            for (unsigned variant : grab.variants) XUngrabKey(display_, grab.keycode, grab.mask | variant, root_);
    }

    // Grabs every lock variant or none: the grab is recorded only when the server accepted all of
    // them.
    std::expected<void, std::string> register_hotkey(const HotKey& key) override {
        if (connection_.lost()) return std::unexpected(hotkey_text(key) + ": " + std::string(lost_text));
        KeySym sym = keysym_of(key.key);
        // Keycode 0 is Xlib's answer for a keysym that no key produces. It must not reach
        // XGrabKey, where 0 means AnyKey.
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (code == 0) return std::unexpected(hotkey_text(key) + ": the key is not on this keyboard");
        unsigned mask = x_modifiers(key.modifiers);
        // Compared by keycode and mask, so two different keys that land on the same physical key
        // also count as duplicates. The server would not object, as a client may replace its own
        // grab.
        for (const Grab& grab : grabs_)
            if (grab.keycode == code && grab.mask == mask)
                return std::unexpected(hotkey_text(key) + " is already registered");
        auto variants = lock_variants();
        auto error = x11::with_error_trap(display_, [&] {
            for (unsigned variant : variants)
                XGrabKey(display_, code, mask | variant, root_, False, GrabModeAsync, GrabModeAsync);
        });
        // Checked before the error, because a broken connection delivers no protocol error and
        // would pass for success.
        if (connection_.lost()) return std::unexpected(hotkey_text(key) + ": " + std::string(lost_text));
        if (error) {
            // Some variants may have been granted before the refusal: give them back.
            x11::with_error_trap(display_, [&] {
                for (unsigned variant : variants) XUngrabKey(display_, code, mask | variant, root_);
            });
            if (error->error_code == BadAccess)
                return std::unexpected(hotkey_text(key) + " is already taken by another program");
            return std::unexpected(hotkey_text(key) + ": " + x11::error_text(display_, *error));
        }
        // The variants are stored so that the release uses exactly the masks that were grabbed,
        // even if NumLock has moved to another modifier since.
        grabs_.push_back({key, code, mask, std::move(variants)});
        return {};
    }

    // Removes the record only after the server has processed the release without error; on failure
    // the grab stays listed.
    std::expected<void, std::string> unregister_hotkey(const HotKey& key) override {
        auto it = grabs_.begin();
        while (it != grabs_.end() && !(it->key == key)) ++it;
        if (it == grabs_.end()) return std::unexpected(hotkey_text(key) + " is not registered");
        if (connection_.lost()) return std::unexpected(hotkey_text(key) + ": " + std::string(lost_text));
        auto error = x11::with_error_trap(display_, [&] {
            for (unsigned variant : it->variants) XUngrabKey(display_, it->keycode, it->mask | variant, root_);
        });
        if (connection_.lost()) return std::unexpected(hotkey_text(key) + ": " + std::string(lost_text));
        if (error) return std::unexpected(hotkey_text(key) + ": " + x11::error_text(display_, *error));
        grabs_.erase(it);
        return {};
    }

    LoopSource* loop_source() override { return this; }
    // May be left empty: events are then still taken from the queue and tracked, but not reported.
    void set_handler(HotKeyHandler handler) override { handler_ = std::move(handler); }

    std::optional<std::string> stopped() const override {
        if (!connection_.lost()) return std::nullopt;
        return std::string(lost_text);
    }

    // A lost connection waits for nothing (its descriptor would report its end again and again).
    PollRequest prepare() override {
        // Sends buffered requests before the thread goes to sleep. The write can itself reveal
        // that the server is gone, hence the second check.
        if (!connection_.lost()) XFlush(display_);
        if (connection_.lost()) return {};
        PollRequest request{ConnectionNumber(display_), POLLIN, std::nullopt};
        // Events already read into Xlib's queue would not wake poll.
        if (XPending(display_) > 0) request.timeout = std::chrono::milliseconds(0);
        // XPending may read from the socket and discover the loss, in which case the descriptor
        // must not be polled.
        if (connection_.lost()) return {};
        return request;
    }

    // Empties the queue. XNextEvent would block on an empty one, so XPending is asked before each
    // call, and the loss is checked again because a handler or a read may have uncovered it.
    void dispatch() override {
        while (!connection_.lost() && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress)
                key_pressed(event.xkey);
            else if (event.type == KeyRelease)
                key_released(event.xkey);
        }
    }

private:
    struct Grab {
        HotKey key;
        KeyCode keycode;
        unsigned mask;
        std::vector<unsigned> variants;  // the lock modifiers grabbed with it
    };

    // Finds the grab by keycode and by the modifiers without the locks, so all variants of a
    // combination report the same id.
    void key_pressed(const XKeyEvent& k) {
        unsigned mask = k.state & combination_mask;
        for (const Grab& grab : grabs_) {
            if (grab.keycode != k.keycode || grab.mask != mask) continue;
            // Remembered before the handler runs, since the release is matched by keycode alone.
            held_[k.keycode] = grab.key.id();
            if (handler_) handler_(grab.key.id(), HotKeyState::pressed);
            // Leaving at once also means that the handler may register or unregister keys: grabs_
            // is not touched again after it ran.
            return;
        }
    }

    // The modifiers may be let go before the key itself: a release belongs to the combination
    // whose press it ends.
    void key_released(const XKeyEvent& k) {
        auto it = held_.find(k.keycode);
        // A release without a recorded press is ignored.
        if (it == held_.end()) return;
        // The id is copied and the entry erased first, so held_ is already up to date when the
        // handler runs.
        std::uint32_t id = it->second;
        held_.erase(it);
        if (handler_) handler_(id, HotKeyState::released);
    }

    // The lock modifiers a grab must also cover: none, CapsLock, NumLock and both.
    std::vector<unsigned> lock_variants() const {
        unsigned num_lock = num_lock_mask();
        std::vector<unsigned> variants{0, LockMask};
        // Without a NumLock modifier two variants are enough; with one on Mod2 the list is 0, 2,
        // 16 and 18.
        if (num_lock != 0) {
            variants.push_back(num_lock);
            variants.push_back(num_lock | LockMask);
        }
        return variants;
    }

    // NumLock has no fixed modifier bit, so the server's modifier map is searched for its keycode.
    // Returns 0 when the keyboard has no such key or it is bound to no modifier.
    unsigned num_lock_mask() const {
        KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
        if (num_lock == 0) return 0;
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) return 0;
        unsigned mask = 0;
        // The map holds eight rows of max_keypermod keycodes, one row per modifier from Shift to
        // Mod5. The search ends at the first match.
        for (int mod = 0; mod < 8 && mask == 0; ++mod)
            for (int i = 0; i < map->max_keypermod; ++i)
                if (map->modifiermap[mod * map->max_keypermod + i] == num_lock) {
                    // The row number is the bit number: row 4 gives 1 << 4 = 16, which is
                    // Mod2Mask.
                    mask = 1u << mod;
                    break;
                }
        XFreeModifiermap(map);
        return mask;
    }

    X11Connection connection_;
    Display* display_;
    Window root_;
    std::vector<Grab> grabs_;
    std::map<unsigned, std::uint32_t> held_;  // keycode of a pressed combination to its id
    HotKeyHandler handler_;
};

}  // namespace

// Each manager gets a connection of its own, which it owns and closes; failure to connect is
// passed on as the error text.
std::expected<std::unique_ptr<HotKeyManager>, std::string> create_x11_hotkey_manager() {
    auto connection = X11Connection::open();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::make_unique<X11HotKeyManager>(std::move(*connection));
}

}  // namespace velkora::platform
