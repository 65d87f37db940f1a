/*
 * Normalises the identity and path parts of a device record and merges newly learnt ones into it.
 * The two merging functions append to the lists in arrival order, so sanitize_device_config has to
 * run after them to restore the sorted order. Cleaning and recording both compare paths with
 * same_device_identity, not by spelling.
 */
#include "manager/device_config_rules.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace velkora::manager {

api::PersistedIdentityAlias identity_alias_of(const DeviceIdentity& identity) {
    return {format_device_id(identity.manufacturer, identity.model, identity.serial_id), identity.manufacturer,
            identity.model, identity.serial_id};
}

void sanitize_device_config(api::PersistedDeviceConfig& config, std::string_view key) {
    auto& device = config.device;
    auto& aliases = device.identity_aliases;
    if (aliases.empty()) aliases.push_back({std::string(key), {}, {}, {}});
    std::erase_if(aliases, [](const auto& a) { return util::trim_unicode_whitespace(a.device_id).empty(); });
    std::stable_sort(aliases.begin(), aliases.end(),
                     [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());

    // Duplicates go before the sort, so of several spellings of one device the earliest in the
    // stored history survives, wherever it would have sorted.
    std::vector<std::string> kept;
    for (const auto& entry : device.device_path_history) {
        const auto trimmed = util::trim_unicode_whitespace(entry);
        if (trimmed.empty()) continue;
        const bool known = std::any_of(kept.begin(), kept.end(),
                                       [&](const std::string& k) { return same_device_identity(k, trimmed); });
        if (!known) kept.emplace_back(trimmed);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const std::string& a, const std::string& b) { return compare_device_paths(a, b) < 0; });
    device.device_path_history = std::move(kept);

    if (device.last_seen_device_path) {
        const auto trimmed = util::trim_unicode_whitespace(*device.last_seen_device_path);
        if (trimmed.empty())
            device.last_seen_device_path.reset();
        else
            device.last_seen_device_path = std::string(trimmed);
    }
}

void merge_identity_aliases(api::PersistedDeviceConfig& config, const std::vector<DeviceIdentity>& identities) {
    auto& aliases = config.device.identity_aliases;
    for (const auto& identity : identities) {
        auto alias = identity_alias_of(identity);
        // The whole alias is compared, not just its device id, so an identity with a known id but
        // different texts is added as well.
        if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.push_back(std::move(alias));
    }
}

void record_device_path(api::PersistedDeviceConfig& config, std::string_view path) {
    const auto trimmed = util::trim_unicode_whitespace(path);
    if (trimmed.empty()) return;
    auto& history = config.device.device_path_history;
    const bool known = std::any_of(history.begin(), history.end(),
                                   [&](const std::string& h) { return same_device_identity(h, trimmed); });
    if (!known) history.emplace_back(trimmed);
    // Runs for a known path too: the history then keeps the older spelling while the last seen
    // path takes the new one.
    config.device.last_seen_device_path = std::string(trimmed);
}

}  // namespace velkora::manager
