#pragma once
// A text that a plugin supplies (a name, a description, a label...) together with its
// translations, as the user interface receives it. Written only.
#include <map>
#include <string>

#include "json/record.hpp"

namespace velkora::api {

struct LocalizedText {
    // The text as the manifest gives it: a display text, or a key that the plugin's
    // translations resolve.
    std::string raw;
    // The text in each locale for which a translation was found.
    std::map<std::string, std::string> by_locale;
};

// {"raw": ..., "byLocale": {...}}; `byLocale` only when it holds an entry.
json::Value localized_text_to_value(const LocalizedText& text);

namespace detail {
template <class C>
bool is_empty(const C& c) {
    return c.empty();
}
}  // namespace detail

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto schema<api::LocalizedText> = record(
    "LocalizedText",
    required("raw", &api::LocalizedText::raw),
    defaulted("byLocale", &api::LocalizedText::by_locale)
        .omit_if(&api::detail::is_empty<std::map<std::string, std::string>>));

}  // namespace velkora::json
