#pragma once
// The rules that keep a stored device configuration clean and that merge what the manager
// learns about a device (its identities, its device paths) into the record.

#include <string>
#include <string_view>
#include <vector>

#include "api/device_config.hpp"
#include "manager/device_keys.hpp"

namespace velkora::manager {

// deviceId = format_device_id of the identity; the three texts copied.
api::PersistedIdentityAlias identity_alias_of(const DeviceIdentity& identity);

// Cleans the record in place: an alias {key} when there is none; aliases with a blank deviceId
// removed, the rest sorted by deviceId and exact duplicates dropped; the path history trimmed,
// freed of blanks and of paths that name the same device as an earlier one, and sorted in the
// device path order; a blank lastSeenDevicePath removed.
void sanitize_device_config(api::PersistedDeviceConfig& config, std::string_view key);

// Appends the alias of each identity that the record does not hold yet (all four texts equal).
void merge_identity_aliases(api::PersistedDeviceConfig& config, const std::vector<DeviceIdentity>& identities);

// Appends the trimmed path to the history unless it names a device already there, and makes it
// the last seen path. A blank path changes nothing.
void record_device_path(api::PersistedDeviceConfig& config, std::string_view path);

}  // namespace velkora::manager
