/*
 * Builds a plugin's sorted list of translations from two sources. The locale files are read first
 * into a map keyed by trimmed locale code, then the manifest's entries are merged over them, so
 * the order of the two passes decides who wins. Problems with single files are logged and skipped,
 * so the list holds whatever could be read.
 */
#include "plugin/core/locales.hpp"

#include <map>
#include <system_error>

#include "json/reader.hpp"
#include "logging/log.hpp"
#include "platform/text_file.hpp"
#include "plugin/core/scan.hpp"
#include "util/text.hpp"

namespace velkora::plugin::core {
namespace {

constexpr std::string_view kLocalesTarget = "core_lib::plugin::core::locales";

}  // namespace

// Only two objects are merged key by key; in any other pairing the manifest value replaces the
// file value whole, arrays and null included. For example, `{"a":{"x":1,"y":2}}` with
// `{"a":{"y":3}}` gives `{"a":{"x":1,"y":3}}`.
nlohmann::json merge_locale_values(const nlohmann::json& file_value, const nlohmann::json& manifest_value) {
    if (!file_value.is_object() || !manifest_value.is_object()) return manifest_value;
    nlohmann::json merged = file_value;
    for (const auto& [key, value] : manifest_value.items()) {
        const auto it = merged.find(key);
        merged[key] = it != merged.end() ? merge_locale_values(*it, value) : value;
    }
    return merged;
}

LocaleList load_plugin_locales(const api::PluginManifest& manifest, const std::filesystem::path& plugin_dir) {
    namespace fs = std::filesystem;
    // The map keeps one value per code and supplies the ascending order of the result.
    std::map<std::string, nlohmann::json> by_code;
    const fs::path locales_dir = plugin_dir / "locales";
    std::error_code ec;
    if (fs::is_directory(locales_dir, ec)) {
        fs::directory_iterator it(locales_dir, ec);
        if (ec) VLOG_WARN(kLocalesTarget, "failed to read plugin locales dir", {{"dir", locales_dir}, {"err", ec.message()}});
        // An error while advancing ends the walk but keeps the files read so far.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path file = it->path();
            // Kept apart from `ec`, which controls the loop, so that a file whose type cannot be
            // read is skipped without ending the walk.
            std::error_code type_ec;
            if (!fs::is_regular_file(file, type_ec) || file.extension() != ".json") continue;
            const std::string stem = file.stem().string();
            const std::string code(util::trim_unicode_whitespace(stem));
            if (code.empty()) continue;
            auto text = platform::read_utf8_file(file);
            if (!text) {
                VLOG_WARN(kLocalesTarget, "failed to read plugin locale file", {{"file", file}, {"err", text.error()}});
                continue;
            }
            auto value = json::parse(*text);
            if (!value) {
                VLOG_WARN(kLocalesTarget, "invalid plugin locale JSON", {{"file", file}, {"err", value.error()}});
                continue;
            }
            // If two file names trim to the same code, the one visited later wins, and directory
            // order is unspecified.
            by_code[code] = std::move(*value);
        }
    }
    for (const auto& [raw_code, value] : manifest.locales) {
        const std::string code(util::trim_unicode_whitespace(raw_code));
        if (code.empty()) continue;
        const auto it = by_code.find(code);
        // A code found only in the manifest is added as it stands; no locale file is needed.
        if (it == by_code.end())
            by_code.emplace(code, value);
        else
            it->second = merge_locale_values(it->second, value);
    }
    return LocaleList(by_code.begin(), by_code.end());
}

}  // namespace velkora::plugin::core
