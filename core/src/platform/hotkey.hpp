#pragma once
// The system-wide hot-key facility: key combinations, their parser, and the manager that
// registers them with the window system and reports presses.
//
// Accelerator text: tokens separated by "+", compared without regard to case (blanks around a
// token are ignored); every token but the last is a modifier and the last names the key.
//   modifiers  ALT, OPTION                                       Alt
//              CTRL, CONTROL, CMDORCTRL, CMDORCONTROL,
//              COMMANDORCTRL, COMMANDORCONTROL                     Control
//              SHIFT                                               Shift
//              SUPER, CMD, COMMAND                                 Super (the Windows key)
//   keys       A..Z or KEYA..KEYZ, 0..9 or DIGIT0..DIGIT9, F1..F24, NUM0..NUM9 or NUMPAD0..NUMPAD9,
//              SPACE, ENTER, TAB, BACKSPACE, HOME, END, PAGEUP, PAGEDOWN, INSERT, DELETE, ESCAPE,
//              UP/DOWN/LEFT/RIGHT or ARROWUP/..., CAPSLOCK, NUMLOCK, SCROLLLOCK, PRINTSCREEN, PAUSE,
//              MINUS, EQUAL, COMMA, PERIOD, SLASH, BACKSLASH, SEMICOLON, QUOTE, BACKQUOTE,
//              BRACKETLEFT, BRACKETRIGHT, NUMADD, NUMSUBTRACT, NUMMULTIPLY, NUMDIVIDE, NUMDECIMAL,
//              NUMENTER, VOLUMEUP, VOLUMEDOWN, VOLUMEMUTE, MEDIAPLAYPAUSE, MEDIASTOP,
//              MEDIATRACKNEXT, MEDIATRACKPREVIOUS
// Two texts that name the same modifiers and key give the same id.
//
// A manager is used on one thread only (the thread of the window event loop).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/main_loop.hpp"

namespace velkora::platform {

namespace modifier {
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t control = 2;
inline constexpr std::uint8_t alt = 4;
inline constexpr std::uint8_t super = 8;
}  // namespace modifier

enum class Key : std::uint16_t {
    a = 1, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
    digit0, digit1, digit2, digit3, digit4, digit5, digit6, digit7, digit8, digit9,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24,
    numpad0, numpad1, numpad2, numpad3, numpad4, numpad5, numpad6, numpad7, numpad8, numpad9,
    numpad_add, numpad_subtract, numpad_multiply, numpad_divide, numpad_decimal, numpad_enter,
    space, enter, tab, backspace, escape, home, end, page_up, page_down, insert, del,
    arrow_up, arrow_down, arrow_left, arrow_right,
    caps_lock, num_lock, scroll_lock, print_screen, pause,
    minus, equal, comma, period, slash, backslash, semicolon, quote, backquote,
    bracket_left, bracket_right,
    volume_up, volume_down, volume_mute, media_play_pause, media_stop, media_next, media_previous,
    numpad_equal,
};

struct HotKey {
    std::uint8_t modifiers = 0;  // bits of `modifier`
    Key key = Key::a;

    // The identifier of the combination: equal for equal modifiers and key.
    std::uint32_t id() const { return (std::uint32_t{modifiers} << 16) | static_cast<std::uint16_t>(key); }
    friend bool operator==(const HotKey&, const HotKey&) = default;
};

// Parses an accelerator text; the error names the offending token.
std::expected<HotKey, std::string> parse_hotkey(std::string_view text);

// "Control+Alt+L": the combination in a fixed spelling, for messages.
std::string hotkey_text(const HotKey& key);

enum class HotKeyState { pressed, released };
using HotKeyHandler = std::function<void(std::uint32_t id, HotKeyState state)>;

class HotKeyManager {
public:
    virtual ~HotKeyManager() = default;

    // Registers one combination system-wide; fails when the system refuses it (taken by another
    // program, a key the keyboard does not have).
    virtual std::expected<void, std::string> register_hotkey(const HotKey& key) = 0;
    virtual std::expected<void, std::string> unregister_hotkey(const HotKey& key) = 0;

    // The loop waits on this source; its `dispatch` reads the system's events. Presses and
    // releases of registered combinations go to the handler, on the loop thread.
    virtual LoopSource* loop_source() = 0;
    virtual void set_handler(HotKeyHandler handler) = 0;

    // Why the manager has stopped for good (its connection to the window system is gone): no
    // combination is held any more, nothing is reported and every change fails. None while it
    // works.
    virtual std::optional<std::string> stopped() const { return std::nullopt; }
};

// The X11 manager: grabs on the root window of the default screen of $DISPLAY. The loss of the X
// server stops the manager (see `stopped`) instead of ending the program.
std::expected<std::unique_ptr<HotKeyManager>, std::string> create_x11_hotkey_manager();

}  // namespace velkora::platform
