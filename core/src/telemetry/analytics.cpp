/*
 * Finds out where analytics events go, builds the JSON body for a batch and posts it over HTTP.
 * Settings come from the environment and from a file in the configuration directory, and without
 * both an endpoint and a key there are none. The body is built apart from the sending, so one body
 * can be posted more than once. The post blocks its thread until it is answered, fails, times out
 * or the abort flag is set.
 */
#include "telemetry/analytics.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "api/version.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "platform/text_file.hpp"
#include "util/uuid.hpp"

namespace velkora::telemetry {
namespace {

constexpr std::string_view kAnalyticsTarget = "core_lib::telemetry::client";

struct AnalyticsFile {
    std::optional<std::string> endpoint;
    std::optional<std::string> project_key;
};

// An empty string in the file counts as missing, just as an empty environment variable does.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> from_env(const platform::EnvLookup& env, const char* name) {
    // The lookup itself may be empty; then every variable counts as unset.
    const char* value = env ? env(name) : nullptr;
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void append_member(std::string& out, std::string_view key) {
    json::append_escaped_string(out, key);
    out += ':';
}

}  // namespace
}  // namespace velkora::telemetry

namespace velkora::json {
// The specialization has to stand in the namespace of `schema` and before the first `json::read`
// of this type, hence the break in the telemetry namespace.
template <>
inline constexpr auto schema<telemetry::AnalyticsFile> =
    record("AnalyticsFile", optional("endpoint", &telemetry::AnalyticsFile::endpoint),
           optional("projectKey", &telemetry::AnalyticsFile::project_key));
}  // namespace velkora::json

namespace velkora::telemetry {

std::optional<AnalyticsSettings> load_analytics_settings(const std::filesystem::path& config_dir,
                                                         const platform::EnvLookup& env) {
    AnalyticsFile file;
    const auto path = config_dir / "analytics.json";
    std::error_code ec;
    // With the error code overload a failed check does not throw; it answers false and the file is
    // treated as absent, without a warning.
    if (std::filesystem::exists(path, ec)) {
        const auto text = platform::read_utf8_file(path);
        // Starts as a failure that holds the read error, so an unreadable file and bad JSON share
        // one warning below. Either way `file` stays empty and the environment alone may still
        // supply both values.
        std::expected<AnalyticsFile, std::string> parsed = std::unexpected(text ? std::string() : text.error());
        if (text) parsed = json::read<AnalyticsFile>(*text);
        if (parsed)
            file = std::move(*parsed);
        else
            VLOG_WARN(kAnalyticsTarget, "failed to read analytics settings", {{"path", path}, {"err", parsed.error()}});
    }
    // Each value is chosen on its own, the environment first: an endpoint from there can go with a
    // key from the file.
    auto endpoint = from_env(env, "VELKORA_TELEMETRY_ENDPOINT");
    if (!endpoint) endpoint = non_empty(std::move(file.endpoint));
    auto key = from_env(env, "VELKORA_TELEMETRY_KEY");
    if (!key) key = non_empty(std::move(file.project_key));
    if (!endpoint || !key) return std::nullopt;
    while (!endpoint->empty() && endpoint->back() == '/') endpoint->pop_back();
    // Trailing slashes are gone by now, because `post_analytics_batch` appends "/batch/" to the
    // endpoint.
    return AnalyticsSettings{std::move(*endpoint), std::move(*key)};
}

std::string analytics_batch_body(const std::string& api_key, const std::string& distinct_id,
                                 const std::vector<BatchEntry>& batch, const nlohmann::json* person_properties) {
    std::string out = "{";
    append_member(out, "api_key");
    json::append_escaped_string(out, api_key);
    out += ',';
    append_member(out, "historical_migration");
    out += "false,";
    append_member(out, "batch");
    out += '[';
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& [name, given] = batch[i];
        // A copy, so the caller's batch stays unchanged; anything but an object is replaced by an
        // empty one.
        nlohmann::json properties = given.is_object() ? given : nlohmann::json::object();
        // Person properties go into the first event only and replace its own values of the same
        // name. An empty batch therefore carries none.
        if (i == 0 && person_properties != nullptr && person_properties->is_object())
            for (const auto& [key, value] : person_properties->items()) properties[key] = value;
        // Set last, so neither the event nor the person properties can override these two.
        properties["$lib"] = "velkora-core";
        properties["$lib_version"] = api::kCoreVersion;
        if (i != 0) out += ',';
        out += '{';
        append_member(out, "api_key");
        json::append_escaped_string(out, api_key);
        out += ',';
        append_member(out, "uuid");
        // Every build draws new ids, so a repeated send that is to keep them must reuse the
        // finished body.
        json::append_escaped_string(out, util::uuid_v7());
        out += ',';
        append_member(out, "event");
        json::append_escaped_string(out, name);
        out += ',';
        append_member(out, "$distinct_id");
        json::append_escaped_string(out, distinct_id);
        out += ',';
        append_member(out, "properties");
        json::write_compact_into(out, properties);
        out += ',';
        append_member(out, "timestamp");
        out += "null}";
    }
    out += "]}";
    return out;
}

std::expected<void, std::string> post_analytics_batch(const AnalyticsSettings& settings, const std::string& body,
                                                      const std::atomic<bool>& abort) {
    static std::once_flag curl_ready;
    // The global setup must run once before any handle is made; `call_once` makes concurrent first
    // callers wait for it.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("failed to create an HTTP client"));
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
    char error[CURL_ERROR_SIZE] = {};
    const std::string url = settings.endpoint + "/batch/";
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An endpoint with another scheme fails in the transfer and is reported like any other error.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer and does not copy the data, so `body` must stay alive and
    // unchanged until the transfer ends. The size is given explicitly, so no terminating null is
    // relied on.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30'000L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Discards the answer: claiming all bytes as handled keeps the transfer going, and without a
    // callback libcurl would write them to stdout.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    // The progress callback runs only with this switched off. The cast below drops const just to
    // fit the option's `void*`; the callback only reads the flag.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort));
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                     +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         // Any value but 0 makes libcurl end the transfer, which then returns
                         // through the error path below.
                         return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
                     });

    const CURLcode rc = curl_easy_perform(h);
    // The buffer starts out zeroed, so an empty one means libcurl left no detail and the general
    // text for the code is used.
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 302 ends here as "HTTP status 302".
    if (status < 200 || status > 299) return std::unexpected("HTTP status " + std::to_string(status));
    return {};
}

}  // namespace velkora::telemetry
