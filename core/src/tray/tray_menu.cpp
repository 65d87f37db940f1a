/*
 * Maps a language tag to one of six menu languages and a language to its four labels, with English
 * as the fallback in both steps.
 */
#include "tray/tray_menu.hpp"

#include <string>

namespace velkora::tray {

MenuLanguage choose_menu_language(std::string_view tag) {
    std::string text(tag);
    for (char& c : text)
        if (c == '_') c = '-';
    if (text.size() == 5) {
        if (text == "en-US") return MenuLanguage::english;
        if (text == "zh-CN") return MenuLanguage::simplified_chinese;
        if (text == "zh-TW") return MenuLanguage::traditional_chinese;
    }
    // Without a "-", find returns npos and substr keeps the whole text: "fr" and "fr_CA" both give
    // French, while "zh-HK" gives Simplified Chinese.
    std::string_view language = std::string_view(text).substr(0, text.find('-'));
    if (language == "zh") return MenuLanguage::simplified_chinese;
    if (language == "de") return MenuLanguage::german;
    if (language == "fr") return MenuLanguage::french;
    if (language == "es") return MenuLanguage::spanish;
    return MenuLanguage::english;
}

std::array<std::string_view, 4> menu_labels(MenuLanguage language) {
    switch (language) {
    case MenuLanguage::simplified_chinese: return {"打开界面", "开启所有灯光", "关闭所有灯光", "退出"};
    case MenuLanguage::traditional_chinese: return {"打開介面", "開啟所有燈光", "關閉所有燈光", "退出"};
    case MenuLanguage::german:
        return {"Oberfläche öffnen", "Alle Lichter einschalten", "Alle Lichter ausschalten", "Beenden"};
    case MenuLanguage::french:
        return {"Ouvrir l'interface", "Allumer toutes les lumières", "Éteindre toutes les lumières", "Quitter"};
    case MenuLanguage::spanish:
        return {"Abrir interfaz", "Encender todas las luces", "Apagar todas las luces", "Salir"};
    // English leaves the switch for the return below, which also supplies labels for a value
    // outside the enumerators, so the function returns on every path.
    case MenuLanguage::english: break;
    }
    return {"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"};
}

}  // namespace velkora::tray
