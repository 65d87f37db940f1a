#pragma once
// The four items of the notification-area menu and their labels in the user's language.

#include <array>
#include <string_view>

namespace velkora::tray {

inline constexpr std::string_view open_ui_id = "open-ui";
inline constexpr std::string_view all_lights_on_id = "all-lights-on";
inline constexpr std::string_view all_lights_off_id = "all-lights-off";
inline constexpr std::string_view quit_id = "quit";

inline constexpr std::string_view tray_tooltip = "Velkora";

enum class MenuLanguage { english, simplified_chinese, traditional_chinese, german, french, spanish };

// From a language tag such as "en-US" ("_" counts as "-"), compared case-sensitively: the whole
// tags "en-US", "zh-CN" and "zh-TW", else the language before the first "-" ("zh" is Simplified
// Chinese, "de", "fr", "es"), else English.
MenuLanguage choose_menu_language(std::string_view tag);

// The labels of open-ui, all-lights-on, all-lights-off and quit, in that order.
std::array<std::string_view, 4> menu_labels(MenuLanguage language);

}  // namespace velkora::tray
