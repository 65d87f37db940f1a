/*
 * Imports staged plugins one at a time on the calling thread and turns bytes into hexadecimal
 * SHA-256 text. The import keeps a single progress record, updates it around each plugin and hands
 * it to the reporter, so a failing plugin is counted and logged but does not hold back those after
 * it.
 */
#include "plugin/services.hpp"

#include <openssl/evp.h>

#include "api/shared_startup_status.hpp"
#include "logging/log.hpp"

namespace velkora::plugin {
inline namespace stand_in {

namespace {
constexpr std::string_view kServicesTarget = "core_lib::plugin::core";
}

std::string_view plugin_source_mode_name(PluginSourceMode mode) {
    return mode == PluginSourceMode::BundledOnly ? "BundledOnly" : "All";
}

std::expected<void, std::string> bootstrap_plugins(const std::string&, PluginSourceMode mode,
                                                   api::SharedStartupStatus& status, api::EventSink& sink) {
    if (mode == PluginSourceMode::BundledOnly) VLOG_INFO(kServicesTarget, "bundled-only plugin mode enabled");
    import_staged_plugins({}, status, sink);
    return {};
}

void import_staged_plugins(const std::vector<StagedPlugin>& staged, api::SharedStartupStatus& status,
                           api::EventSink& sink) {
    if (staged.empty()) return;
    // Two staged plugins give six reports: one with the total, two for each plugin and a closing
    // one that repeats the last state.
    api::StartupProgress progress;
    progress.total = staged.size();
    progress.supports_retry = false;
    api::report_import_progress(status, sink, progress);
    for (const auto& plugin : staged) {
        progress.current_plugin_id = plugin.id;
        api::report_import_progress(status, sink, progress);
        // An empty import function counts as a success; calling it would throw
        // std::bad_function_call.
        auto result = plugin.import ? plugin.import() : std::expected<void, std::string>{};
        ++progress.completed;
        if (result) {
            ++progress.succeeded;
        } else {
            ++progress.failed;
            // Stays set when later imports succeed, so the closing report still carries the latest
            // failure.
            progress.last_error = result.error();
            VLOG_WARN(kServicesTarget, "failed to import plugin on startup", {{"plugin_id", plugin.id}, {"err", result.error()}});
        }
        api::report_import_progress(status, sink, progress);
    }
    api::report_import_progress(status, sink, progress);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    // High nibble first and leading zeros kept: byte 0x0a becomes "0a", so each byte takes two
    // digits.
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace stand_in
}  // namespace velkora::plugin
