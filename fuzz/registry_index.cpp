// registry.json of the plugin storage, as its record reads and as the catalogue loads and saves
// it (a file that does not read falls back to the fresh index and is kept before a save).
#include "api/plugin_state.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/registry_index.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace velkora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto index = fuzz::check_record_text<api::RegistryIndex>(text);
    const bool reads = index && util::is_valid_utf8(text);

    const fs::path plugins = fuzz::scratch_dir() / "config" / "plugins";
    fuzz::write_alone(plugins, "registry.json", text);
    api::RegistryIndex loaded = plugin::core::load_registry_index(plugins);
    if (reads) {
        // Loading takes each folder name from its id, whatever the file says.
        api::RegistryIndex expected = *index;
        for (auto& [id, entry] : expected.plugins) entry.hashed_dir = plugin::core::sha256_hex(id);
        fuzz::require(json::to_value(loaded) == json::to_value(expected), "a registry.json that reads loads otherwise");
    }
    else
        fuzz::require(loaded.schema_version == 1 && loaded.plugins.empty(), "a registry.json that does not read "
                      "does not load as the fresh index");

    plugin::core::insert_registry_entry(loaded, "fuzz.plugin", api::RegistryEntry{"0011223344556677", "effect", "1", "p",
                                                                                   api::PluginSource::Package, {}});
    if (auto saved = plugin::core::save_registry_index(plugins, loaded); !saved)
        fuzz::finding("the registry index cannot be saved", saved.error());
    const auto again = api::parse_registry_index(fuzz::read_file(plugins / "registry.json"));
    fuzz::require(again && json::to_value(*again) == json::to_value(loaded), "the saved registry.json reads otherwise");
    if (!reads && fs::exists(plugins / "registry.json.bak"))
        fuzz::require(fuzz::read_file(plugins / "registry.json.bak") == text, "the kept registry.json is not the one replaced");
    if (!reads && !text.empty())
        fuzz::require(fs::exists(plugins / "registry.json.bak"), "a registry.json that does not read was lost when saved");
    return 0;
}
