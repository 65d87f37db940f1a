#pragma once
// The analytics service: where batches go and how. The ingestion endpoint and the project key are
// settings of the installation, never part of the program: the environment variables
// VELKORA_TELEMETRY_ENDPOINT and VELKORA_TELEMETRY_KEY, else the keys "endpoint" and "projectKey"
// of analytics.json in the configuration directory. Without both nothing is sent. The key is never
// logged.
//
// A batch is one HTTP POST of compact JSON to the endpoint followed by "/batch/".

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui_language.hpp"

namespace velkora::telemetry {

struct AnalyticsSettings {
    std::string endpoint;  // base address, such as https://ingest.example.com
    std::string api_key;
};

// Each setting from its variable when that is set and not empty, else from the file; none when
// one of them is missing or empty. A settings file that cannot be read or parsed is logged and
// counts as absent.
std::optional<AnalyticsSettings> load_analytics_settings(const std::filesystem::path& config_dir,
                                                         const platform::EnvLookup& env);

// One event of a batch: its name and its properties (an object; anything else adds no property).
using BatchEntry = std::pair<std::string, nlohmann::json>;

// The request body: {"api_key", "historical_migration": false, "batch": [...]}, each entry
// {"api_key", "uuid" (a fresh version-7 UUID), "event", "$distinct_id", "properties", "timestamp":
// null}, in that key order. The first entry's properties also take the keys of
// `person_properties` (when given), and every entry's the library's own "$lib" and "$lib_version".
std::string analytics_batch_body(const std::string& api_key, const std::string& distinct_id,
                                 const std::vector<BatchEntry>& batch, const nlohmann::json* person_properties);

// Sends the body: at most 10 s to connect and 30 s in all; a failed connection or a status outside
// 200-299 is an error. Setting `abort` ends a send under way.
std::expected<void, std::string> post_analytics_batch(const AnalyticsSettings& settings, const std::string& body,
                                                      const std::atomic<bool>& abort);

}  // namespace velkora::telemetry
