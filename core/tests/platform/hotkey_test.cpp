/*
 * Checks that accelerator texts are parsed into a set of modifier bits and one key, and that a
 * combination is written back in a single spelling. Tables pair each text with the HotKey it must
 * give or with the exact error text. Spellings are compared through id(), which must agree for the
 * same modifiers and key and differ when either differs.
 */
#include "platform/hotkey.hpp"

#include <gtest/gtest.h>

namespace velkora::platform {
namespace {

using namespace modifier;

TEST(HotkeyParser, ReadsModifierWordsAndKeyNames) {
    // Letter case and blanks around "+" do not matter, as in "alt + f1". CmdOrCtrl and
    // CommandOrControl mean control here, while Cmd or Command alone means super. Modifiers are
    // bits that are joined, so "Ctrl+Ctrl+X" gives plain control, and a key without modifiers has
    // the mask 0.
    const std::pair<std::string_view, HotKey> cases[] = {
        {"Ctrl+Alt+L", {control | alt, Key::l}},
        {"shift+control+a", {shift | control, Key::a}},
        {"CmdOrCtrl+KeyA", {control, Key::a}},
        {"CommandOrControl+Shift+Digit1", {control | shift, Key::digit1}},
        {"Option+Cmd+Space", {alt | super, Key::space}},
        {"Super+Command+F24", {super, Key::f24}},
        {"alt + f1", {alt, Key::f1}},
        {"F12", {0, Key::f12}},
        {"Ctrl+0", {control, Key::digit0}},
        {"Ctrl+Num7", {control, Key::numpad7}},
        {"Ctrl+Numpad7", {control, Key::numpad7}},
        {"Ctrl+ArrowUp", {control, Key::arrow_up}},
        {"Ctrl+Up", {control, Key::arrow_up}},
        {"Ctrl+PageDown", {control, Key::page_down}},
        {"Ctrl+CapsLock", {control, Key::caps_lock}},
        {"VolumeUp", {0, Key::volume_up}},
        {"Ctrl+Ctrl+X", {control, Key::x}},
        {"Ctrl+NumpadEqual", {control, Key::numpad_equal}},
        // punctuation as the interfaces' recorders write it
        {"Control+Shift+=", {control | shift, Key::equal}},
        {"Control+-", {control, Key::minus}},
        {"Alt+\\", {alt, Key::backslash}},
        {"Alt+[", {alt, Key::bracket_left}},
        {"Alt+]", {alt, Key::bracket_right}},
        {"Super+`", {super, Key::backquote}},
        {"Ctrl+'", {control, Key::quote}},
        {"Ctrl+;", {control, Key::semicolon}},
        {"Ctrl+,", {control, Key::comma}},
        {"Ctrl+.", {control, Key::period}},
        {"Ctrl+/", {control, Key::slash}},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_hotkey(text);
        // Stops at the first text that does not parse, because the next line reads the parsed
        // value.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << text;
    }
}

TEST(HotkeyParser, SameCombinationInAnotherSpellingHasTheSameId) {
    EXPECT_EQ(parse_hotkey("Ctrl+Shift+A")->id(), parse_hotkey("shift+control+a")->id());
    EXPECT_EQ(parse_hotkey("CMDORCTRL+KEYA")->id(), parse_hotkey("Control+A")->id());
    EXPECT_NE(parse_hotkey("Ctrl+A")->id(), parse_hotkey("Ctrl+Shift+A")->id());
    // The digit row and the numeric keypad are separate keys, so "1" and "Num1" must not share an
    // id.
    EXPECT_NE(parse_hotkey("Ctrl+1")->id(), parse_hotkey("Ctrl+Num1")->id());
}

TEST(HotkeyParser, RejectsEmptyTokensAndUnknownNames) {
    // The last token is read as the key and those before it as modifiers. So "A+B" fails on "A" as
    // a modifier, and "Ctrl+Shift" fails on "Shift" as a key. An empty token is reported with the
    // whole text, an unknown name with just that token as it was typed. Function keys end at F24
    // and take no leading zero, and Num takes a single digit.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "empty key name in accelerator \"\""},
        {"Ctrl+", "empty key name in accelerator \"Ctrl+\""},
        {"Ctrl++A", "empty key name in accelerator \"Ctrl++A\""},
        {"+A", "empty key name in accelerator \"+A\""},
        {"Hyper+A", "unknown modifier \"Hyper\""},
        {"A+B", "unknown modifier \"A\""},
        {"Ctrl+Shift", "unknown key \"Shift\""},
        {"Ctrl+F25", "unknown key \"F25\""},
        {"Ctrl+F0", "unknown key \"F0\""},
        {"Ctrl+F01", "unknown key \"F01\""},
        {"Ctrl+Num10", "unknown key \"Num10\""},
        {"Ctrl+KeyAB", "unknown key \"KeyAB\""},
        {"Ctrl+Ä", "unknown key \"Ä\""},
    };
    for (auto [text, error] : cases) {
        auto parsed = parse_hotkey(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(HotkeyParser, WritesCombinationsInOneSpelling) {
    // The modifiers come out as Control, Alt, Shift, Super, whatever order they were typed in.
    EXPECT_EQ(hotkey_text(*parse_hotkey("shift+alt+ctrl+super+l")), "Control+Alt+Shift+Super+L");
    EXPECT_EQ(hotkey_text(*parse_hotkey("cmdorctrl+pageup")), "Control+PageUp");
    EXPECT_EQ(hotkey_text(*parse_hotkey("F7")), "F7");
    EXPECT_EQ(hotkey_text(*parse_hotkey("alt+num3")), "Alt+Num3");
    // Punctuation is written by its key name and not by its character.
    EXPECT_EQ(hotkey_text(*parse_hotkey("ctrl+=")), "Control+Equal");
    // The written form must parse back to the same combination, so a text that was stored in this
    // spelling still names the same key.
    EXPECT_EQ(parse_hotkey("Ctrl+=")->id(), parse_hotkey("Control+Equal")->id());
}

}  // namespace
}  // namespace velkora::platform
