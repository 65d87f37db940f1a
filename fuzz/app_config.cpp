// app.json of the shells (the strict reader), as a file and as the page's settings records of
// both shells.
#include "api/app_config.hpp"
#include "../core/src/api/app_config.hpp"
#include "api/strict_json.hpp"
#include "simple/shell/api/app_config.hpp"
#include "support.hpp"

using namespace velkora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);

    const auto record = shell::parse_app_config_file(text);
    if (record) {
        // Both shells' layouts of the file read back as the same settings.
        for (const auto layout : {shell::AppConfigFileLayout::full, shell::AppConfigFileLayout::simple}) {
            const std::string written = shell::write_app_config_file(*record, layout);
            const auto again = shell::parse_app_config_file(written);
            if (!again) fuzz::finding("a written app.json does not read back", again.error() + "\n" + written);
            fuzz::require(*again == *record, "a written app.json reads back as other settings", written);
        }
    } else {
        fuzz::require(!record.error().empty(), "an app.json refused without a reason");
    }

    // The file on disk: taken when it reads, otherwise reported (and nothing changes on disk).
    const fs::path dir = fuzz::scratch_dir() / "config";
    fuzz::write_alone(dir, "app.json", text);
    const shell::LoadedAppConfigFile loaded = shell::read_app_config_file(dir);
    if (record) {
        fuzz::require(loaded.state == shell::AppConfigFileState::valid && loaded.record == *record,
                      "an app.json that reads is not taken from disk");
    } else {
        fuzz::require(loaded.state == shell::AppConfigFileState::invalid && !loaded.error.empty(),
                      "an app.json that does not read is not reported as invalid");
    }

    // The core reads app.json too, for its frontendPath alone: what the shells take, it takes alike
    // (but for a leading byte-order mark, which only the shells' reader allows; they never write one).
    const auto core_side = fuzz::check_record_text<api::PersistedAppConfigFile>(text);
    if (record && !text.starts_with("\xEF\xBB\xBF"))
        fuzz::require(core_side && core_side->frontend_path == record->frontend_path,
                      "the core reads another frontendPath from app.json than the shells");

    // The page's records of both shells.
    if (const auto value = shell::parse_strict_json(text)) {
        if (const auto config = shell::parse_app_config(*value)) {
            const auto again = shell::parse_app_config(shell::app_config_json(*config));
            fuzz::require(again && *again == *config, "the full shell's settings do not read back from their JSON");
        }
        if (const auto config = simple::api::parse_app_config(*value)) {
            const auto again = simple::api::parse_app_config(simple::api::app_config_json(*config));
            fuzz::require(again && *again == *config, "the simple shell's settings do not read back from their JSON");
        }
        (void)shell::parse_window_close_behavior(*value);
    }
    return 0;
}
