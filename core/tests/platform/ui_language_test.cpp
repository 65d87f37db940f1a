/*
 * Checks which language tag is chosen from the locale variables. They are passed in through a
 * lookup function, so the real environment has no effect on the result.
 */
#include "platform/ui_language.hpp"

#include <map>

#include <gtest/gtest.h>

namespace velkora::platform {
namespace {

std::string language_of(const std::map<std::string, std::string>& env) {
    return preferred_ui_language([&](const char* name) -> const char* {
        auto it = env.find(name);
        // Null stands for an unset variable, as with getenv; a set but empty one gives "".
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(UiLanguage, TakesTheFirstSetVariableWithoutCodesetAndModifier) {
    // Empty entries are passed over, so ":es_ES" gives es-ES and an empty LANGUAGE leaves the
    // choice to LC_ALL. LC_ALL=C does decide: the result is empty although LANG is set.
    const std::pair<std::map<std::string, std::string>, std::string_view> cases[] = {
        {{{"LANG", "fr_CA.UTF-8"}}, "fr-CA"},
        {{{"LANG", "de_AT@euro"}}, "de-AT"},
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
        {{{"LANGUAGE", "zh_TW:zh_CN:en"}, {"LANG", "de_DE.UTF-8"}}, "zh-TW"},
        {{{"LANGUAGE", ":es_ES"}}, "es-ES"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "de_DE"}}, "pt-BR"},
        {{{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr-FR"},
        {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, ""},
        {{{"LANG", "POSIX"}}, ""},
        {{{"LANG", "C.UTF-8"}}, ""},
        {{}, ""},
    };
    for (const auto& [env, expected] : cases) EXPECT_EQ(language_of(env), expected) << expected;
}

}  // namespace
}  // namespace velkora::platform
