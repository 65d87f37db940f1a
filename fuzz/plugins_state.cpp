// plugins.json: the enabled state of every plugin, per kind, as its record reads and as the store
// loads it and changes one kind of it.
#include "api/plugin_state.hpp"
#include "manager/config_store.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace velkora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto state = fuzz::check_record_text<api::PluginsStateDto>(text);
    const bool reads = state && util::is_valid_utf8(text);

    const fs::path dir = fuzz::scratch_dir() / "config";
    fuzz::write_alone(dir, "plugins.json", text);
    const auto effects = manager::load_effect_enabled_map(dir);
    fuzz::require(reads == effects.has_value(), "plugins.json loads differently from how it reads",
                  effects ? std::string("loaded") : effects.error());
    if (reads) fuzz::require(*effects == state->effect_plugins, "plugins.json loads other effect states");

    // Changing the effect states keeps the other kinds as they were, and a file that does not
    // read is kept aside whole.
    const auto saved = manager::save_effect_enabled_map(dir, {{"fx", false}});
    if (!saved) {
        fuzz::require(!reads, "a readable plugins.json cannot be changed", saved.error());
        fuzz::require(fuzz::read_file(dir / "plugins.json") == text, "a plugins.json that could not be changed was changed");
        return 0;
    }
    const auto after = api::parse_plugins_state(fuzz::read_file(dir / "plugins.json"));
    fuzz::require(after && after->effect_plugins == manager::PluginEnabledMap{{"fx", false}},
                  "the changed plugins.json does not hold the change");
    if (reads) {
        fuzz::require(after->controller_plugins == state->controller_plugins &&
                          after->extension_plugins == state->extension_plugins,
                      "changing the effect states lost other states");
    } else {
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(dir))
            kept = kept || (entry.path().filename().string().starts_with("plugins.json.corrupt-") &&
                            fuzz::read_file(entry.path()) == text);
        fuzz::require(kept, "a plugins.json that does not read was lost when it was changed");
    }
    return 0;
}
