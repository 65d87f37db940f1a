/*
 * Turns a LocalizedText into a JSON value through its record schema.
 */
#include "api/localized_text.hpp"

namespace velkora::api {

json::Value localized_text_to_value(const LocalizedText& text) { return json::to_value(text); }

}  // namespace velkora::api
