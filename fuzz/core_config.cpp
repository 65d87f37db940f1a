// core.json, and the shortcut bindings as "set_shortcuts_config" reads them from its parameter.
#include "api/core_config.hpp"
#include "support.hpp"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (const auto config = fuzz::check_record_text<api::CoreConfigDto>(text)) {
        const auto same = api::parse_core_config_json(text);
        fuzz::require(same && *same == *config, "parse_core_config_json differs from the record reader");
    }
    if (const auto value = json::parse(text)) {
        if (auto shortcuts = api::shortcut_config_from_value(*value)) {
            const auto again = api::shortcut_config_from_value(api::shortcut_config_to_value(*shortcuts));
            fuzz::require(again && *again == *shortcuts, "shortcut bindings do not read back from their value");
        }
    }
    return 0;
}
