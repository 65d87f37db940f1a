/*
 * Turns accelerator text such as "ctrl+alt+l" into a `HotKey` and a `HotKey` back into one fixed
 * spelling. Parsing cuts the text at each "+", trims and upper-cases the token, then looks it up
 * as a modifier or, for the last token, as a key. Both directions share the name table and compute
 * letters, digits, function keys and numpad digits from the order of the `Key` enumerators, so
 * reordering that enum or the table's rows changes the results here. The functions keep no state
 * between calls.
 */
#include "platform/hotkey.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace velkora::platform {

namespace {

// One spelling of a key. Letters, digits, F1 to F24 and the numpad digits need no rows, because
// `key_of` and `key_text` calculate them.
struct KeyName {
    std::string_view name;  // as `hotkey_text` writes it; matched without regard to case
    Key key;
};

// The first name of a key is the one `hotkey_text` writes.
constexpr KeyName key_names[] = {
    {"Space", Key::space}, {"Enter", Key::enter}, {"Return", Key::enter}, {"Tab", Key::tab},
    {"Backspace", Key::backspace}, {"Escape", Key::escape}, {"Esc", Key::escape},
    {"Home", Key::home}, {"End", Key::end}, {"PageUp", Key::page_up}, {"PageDown", Key::page_down},
    {"Insert", Key::insert}, {"Delete", Key::del},
    {"Up", Key::arrow_up}, {"ArrowUp", Key::arrow_up}, {"Down", Key::arrow_down},
    {"ArrowDown", Key::arrow_down}, {"Left", Key::arrow_left}, {"ArrowLeft", Key::arrow_left},
    {"Right", Key::arrow_right}, {"ArrowRight", Key::arrow_right},
    {"CapsLock", Key::caps_lock}, {"NumLock", Key::num_lock}, {"ScrollLock", Key::scroll_lock},
    {"PrintScreen", Key::print_screen}, {"Pause", Key::pause},
    {"Minus", Key::minus}, {"Equal", Key::equal}, {"Comma", Key::comma}, {"Period", Key::period},
    {"Slash", Key::slash}, {"Backslash", Key::backslash}, {"Semicolon", Key::semicolon},
    {"Quote", Key::quote}, {"Backquote", Key::backquote}, {"BracketLeft", Key::bracket_left},
    {"BracketRight", Key::bracket_right},
    {"NumAdd", Key::numpad_add}, {"NumpadAdd", Key::numpad_add},
    {"NumSubtract", Key::numpad_subtract}, {"NumpadSubtract", Key::numpad_subtract},
    {"NumMultiply", Key::numpad_multiply}, {"NumpadMultiply", Key::numpad_multiply},
    {"NumDivide", Key::numpad_divide}, {"NumpadDivide", Key::numpad_divide},
    {"NumDecimal", Key::numpad_decimal}, {"NumpadDecimal", Key::numpad_decimal},
    {"NumEnter", Key::numpad_enter}, {"NumpadEnter", Key::numpad_enter},
    {"VolumeUp", Key::volume_up}, {"AudioVolumeUp", Key::volume_up},
    {"VolumeDown", Key::volume_down}, {"AudioVolumeDown", Key::volume_down},
    {"VolumeMute", Key::volume_mute}, {"AudioVolumeMute", Key::volume_mute},
    {"MediaPlayPause", Key::media_play_pause}, {"MediaStop", Key::media_stop},
    {"MediaTrackNext", Key::media_next}, {"MediaTrackPrevious", Key::media_previous},
    {"NumEqual", Key::numpad_equal}, {"NumpadEqual", Key::numpad_equal},
    // The interfaces' shortcut recorders name punctuation keys by the character they show.
    {"-", Key::minus}, {"=", Key::equal}, {",", Key::comma}, {".", Key::period}, {"/", Key::slash},
    {"\\", Key::backslash}, {";", Key::semicolon}, {"'", Key::quote}, {"`", Key::backquote},
    {"[", Key::bracket_left}, {"]", Key::bracket_right},
};

std::string upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required: `toupper` is undefined for the negative values that
    // bytes above 127 have where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, so it is valid only as long as that text is. A text of
// blanks alone comes back empty.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Expects `word` already in upper case, as `parse_hotkey` passes it; the comparison is exact.
std::optional<std::uint8_t> modifier_of(std::string_view word) {
    static constexpr std::pair<std::string_view, std::uint8_t> words[] = {
        {"ALT", modifier::alt}, {"OPTION", modifier::alt},
        {"CTRL", modifier::control}, {"CONTROL", modifier::control},
        {"CMDORCTRL", modifier::control}, {"CMDORCONTROL", modifier::control},
        {"COMMANDORCTRL", modifier::control}, {"COMMANDORCONTROL", modifier::control},
        {"SHIFT", modifier::shift},
        {"SUPER", modifier::super}, {"CMD", modifier::super}, {"COMMAND", modifier::super},
    };
    for (auto [name, bit] : words)
        if (name == word) return bit;
    return std::nullopt;
}

// Parses a decimal number 0..max from the whole of `digits`.
std::optional<unsigned> small_number(std::string_view digits, unsigned max) {
    // Two digits are enough for both callers (24 and 9 at most) and keep `value` from overflowing.
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Refuses a leading zero, so "F05" is no spelling of F5, while a lone "0" still passes for the
    // numpad.
    if (digits.size() == 2 && digits[0] == '0') return std::nullopt;
    if (value > max) return std::nullopt;
    return value;
}

// Relies on the enumerators of a run being consecutive: `Key::f1` plus 11 is `Key::f12`. The range
// is not checked, so the caller must keep `n` inside the run.
Key offset(Key first, unsigned n) { return static_cast<Key>(static_cast<std::uint16_t>(first) + n); }

// Expects upper case. The computed forms are tried first and the table last; a word that fits none
// of them gives none.
std::optional<Key> key_of(std::string_view word) {
    std::string_view w = word;
    if (w.starts_with("KEY") && w.size() == 4) w.remove_prefix(3);
    if (w.size() == 1 && w[0] >= 'A' && w[0] <= 'Z') return offset(Key::a, static_cast<unsigned>(w[0] - 'A'));
    // Starts again from the whole word, since "KEY" may have been cut off above; otherwise "KEY5"
    // would pass as the digit 5.
    w = word;
    if (w.starts_with("DIGIT")) w.remove_prefix(5);
    if (w.size() == 1 && w[0] >= '0' && w[0] <= '9') return offset(Key::digit0, static_cast<unsigned>(w[0] - '0'));
    // "F12" gives 12 and so `f1` plus 11. "F0" fails the lower bound, and a bare "F" has already
    // been taken as the letter.
    if (word.size() >= 2 && word[0] == 'F')
        if (auto n = small_number(word.substr(1), 24); n && *n >= 1) return offset(Key::f1, *n - 1);
    // The size test allows exactly one digit after the prefix, so "NUM7" matches here while
    // "NUMLOCK" and "NUMADD" go on to the table.
    for (std::string_view prefix : {std::string_view("NUMPAD"), std::string_view("NUM")})
        if (word.starts_with(prefix) && word.size() == prefix.size() + 1)
            if (auto n = small_number(word.substr(prefix.size()), 9)) return offset(Key::numpad0, *n);
    // Table names are in mixed case for output, so each is upper-cased before it is compared with
    // `word`.
    for (const KeyName& entry : key_names)
        if (upper(entry.name) == word) return entry.key;
    return std::nullopt;
}

std::string key_text(Key key) {
    auto k = static_cast<std::uint16_t>(key);
    auto in = [k](Key first, Key last) {
        return k >= static_cast<std::uint16_t>(first) && k <= static_cast<std::uint16_t>(last);
    };
    auto index = [k](Key first) { return k - static_cast<std::uint16_t>(first); };
    // `Key::a` is 1, so `Key::c` has index 2 and gives "C".
    if (in(Key::a, Key::z)) return std::string(1, static_cast<char>('A' + index(Key::a)));
    if (in(Key::digit0, Key::digit9)) return std::string(1, static_cast<char>('0' + index(Key::digit0)));
    if (in(Key::f1, Key::f24)) return "F" + std::to_string(index(Key::f1) + 1);
    if (in(Key::numpad0, Key::numpad9)) return "Num" + std::to_string(index(Key::numpad0));
    for (const KeyName& entry : key_names)
        if (entry.key == key) return std::string(entry.name);
    // Reached only by a value outside the named keys; `parse_hotkey` does not read this form back.
    return "Key" + std::to_string(k);
}

}  // namespace

// Walks the tokens from left to right and stops at the first bad one. A key without modifiers is
// accepted, and a modifier given twice just sets the same bit again.
std::expected<HotKey, std::string> parse_hotkey(std::string_view text) {
    HotKey result;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        bool last = plus == std::string_view::npos;
        std::string_view token = trim(text.substr(start, last ? std::string_view::npos : plus - start));
        // Catches empty text, "Ctrl+" and "Ctrl++L". As "+" always separates, the plus key cannot
        // be written as a character; the numpad one is "NumAdd".
        if (token.empty())
            return std::unexpected("empty key name in accelerator \"" + std::string(text) + "\"");
        std::string word = upper(token);
        if (last) {
            auto key = key_of(word);
            // The message quotes `token`, not `word`, to show the user's own spelling.
            if (!key) return std::unexpected("unknown key \"" + std::string(token) + "\"");
            result.key = *key;
            return result;
        }
        auto bit = modifier_of(word);
        if (!bit) return std::unexpected("unknown modifier \"" + std::string(token) + "\"");
        result.modifiers |= *bit;
        // At most the text's length, which `find` and `substr` accept; a trailing "+" therefore
        // yields an empty last token.
        start = plus + 1;
    }
}

std::string hotkey_text(const HotKey& key) {
    std::string out;
    // The order of these tests fixes the spelling: "shift+ctrl+k" is written as "Control+Shift+K",
    // which `parse_hotkey` reads back to the same combination.
    if (key.modifiers & modifier::control) out += "Control+";
    if (key.modifiers & modifier::alt) out += "Alt+";
    if (key.modifiers & modifier::shift) out += "Shift+";
    if (key.modifiers & modifier::super) out += "Super+";
    return out + key_text(key.key);
}

}  // namespace velkora::platform
