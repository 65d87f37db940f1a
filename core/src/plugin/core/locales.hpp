#pragma once
// A plugin's translations: the files `locales/<code>.json` of its folder, merged with the
// `locales` object of its manifest (a deep merge in which the manifest wins). The result is a
// list of (locale code, JSON value) pairs in ascending order of code; the texts of the plugin are
// looked up in it.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/plugin_manifest.hpp"

namespace velkora::plugin::core {

using LocaleList = std::vector<std::pair<std::string, nlohmann::json>>;
using SharedLocales = std::shared_ptr<const LocaleList>;

// Never fails: a locale file that cannot be read or parsed is a warning and is left out.
LocaleList load_plugin_locales(const api::PluginManifest& manifest, const std::filesystem::path& plugin_dir);

// The deep merge of a file value with a manifest value (the manifest wins).
nlohmann::json merge_locale_values(const nlohmann::json& file_value, const nlohmann::json& manifest_value);

}  // namespace velkora::plugin::core
