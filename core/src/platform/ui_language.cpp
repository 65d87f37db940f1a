/*
 * Derives a language tag from the locale environment variables; the overload without arguments
 * only supplies std::getenv, so the same parsing works with any other lookup.
 */
#include "platform/ui_language.hpp"

#include <cstdlib>
#include <string_view>

namespace velkora::platform {

std::string preferred_ui_language() {
    return preferred_ui_language([](const char* name) -> const char* { return std::getenv(name); });
}

std::string preferred_ui_language(const EnvLookup& env) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = env(name);
        if (value == nullptr) continue;
        std::string_view text(value);
        // LANGUAGE lists several; the first non-empty one counts.
        while (!text.empty() && text.front() == ':') text.remove_prefix(1);
        text = text.substr(0, text.find(':'));
        if (text.empty()) continue;
        text = text.substr(0, text.find_first_of(".@"));
        // A value that holds only a codeset or a modifier, such as ".UTF-8", names no language, so
        // the next variable is tried.
        if (text.empty()) continue;
        if (text == "C" || text == "POSIX") return {};
        std::string tag(text);
        for (char& c : tag)
            if (c == '_') c = '-';
        return tag;
    }
    return {};
}

}  // namespace velkora::platform
