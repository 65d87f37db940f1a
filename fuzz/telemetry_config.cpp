// telemetry.json (identity and opt-out) as telemetry loads it at start, the analytics settings
// file, and the pending crash report that the crash hook leaves and the next start sends.
#include "api/telemetry_records.hpp"
#include "support.hpp"
#include "telemetry/analytics.hpp"
#include "telemetry/crash_reports.hpp"
#include "telemetry/telemetry.hpp"
#include "util/text.hpp"

using namespace velkora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    auto parsed = fuzz::check_record_text<api::TelemetryConfig>(text);
    if (!util::is_valid_utf8(text)) parsed.reset();  // the file is read as UTF-8 text first

    // The file as the start of telemetry finds it: taken as it is when it reads, else kept aside
    // whole as telemetry.json.bad and replaced by a new identity with telemetry off.
    const fs::path dir = fuzz::scratch_dir() / "config";
    fuzz::write_alone(dir, "telemetry.json", text);
    const api::TelemetryConfig loaded = telemetry::load_telemetry_config(dir);
    if (parsed) {
        fuzz::require(loaded == *parsed, "a telemetry.json that reads is not taken as it is");
        fuzz::require(fuzz::read_file(dir / "telemetry.json") == text, "a telemetry.json that reads was rewritten");
    } else {
        fuzz::require(!loaded.enabled, "an unreadable telemetry.json turned telemetry on");
        fuzz::require(fuzz::read_file(dir / "telemetry.json.bad") == text, "an unreadable telemetry.json was not kept aside whole");
        const auto saved = api::parse_telemetry_config_json(fuzz::read_file(dir / "telemetry.json"));
        fuzz::require(saved && *saved == loaded, "the replacement telemetry.json is not the config in use");
    }

    fuzz::write_file(dir / "analytics.json", text);
    (void)telemetry::load_analytics_settings(dir, [](const char*) -> const char* { return nullptr; });

    if (const auto report = fuzz::check_record_text<api::PendingExceptionReport>(text)) {
        fuzz::write_file(dir / "telemetry_exception.json", text);
        const auto pending = telemetry::take_pending_exception_report(dir);
        fuzz::require(pending && *pending == *report, "a pending crash report that reads is not taken");
        (void)telemetry::exception_event_properties(*report).dump();
    }
    return 0;
}
