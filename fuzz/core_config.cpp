// core.json, as the store loads it and as its record reads, and the shortcut bindings as
// "set_shortcuts_config" reads them from its parameter.
#include "api/core_config.hpp"
#include "manager/config_store.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace velkora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto config = fuzz::check_record_text<api::CoreConfigDto>(text);

    // The file: read as UTF-8 text, then as the record; the error names the file.
    const fs::path dir = fuzz::scratch_dir() / "config";
    fuzz::write_alone(dir, "core.json", text);
    const auto loaded = manager::load_core_config(dir);
    if (config && util::is_valid_utf8(text)) {
        fuzz::require(loaded && *loaded == *config, "core.json that reads does not load");
    } else {
        fuzz::require(!loaded && (loaded.error().starts_with("Failed to read core config '") ||
                                  loaded.error().starts_with("Failed to parse core config '")),
                      "core.json that does not read loads, or fails without the store's text",
                      loaded ? std::string("loaded") : loaded.error());
    }

    if (const auto value = json::parse(text)) {
        if (auto shortcuts = api::shortcut_config_from_value(*value)) {
            const auto again = api::shortcut_config_from_value(api::shortcut_config_to_value(*shortcuts));
            fuzz::require(again && *again == *shortcuts, "shortcut bindings do not read back from their value");
        }
    }
    return 0;
}
