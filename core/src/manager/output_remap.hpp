#pragma once
// Output-id remapping after a rebind: decides which output of the old controller corresponds to
// which output of the new one (same id; then same name, type, LED count and matrix shape; then
// same name and type; then same type, LED count and shape; then the last pair left) and moves
// the stored per-output layouts and effect settings to the new ids.

#include <map>
#include <string>
#include <vector>

#include "api/device_config.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager {

// The rename map (old id -> new id, only pairs that differ), applied to `layout` and
// `effects.outputs` of the stored configuration. Where a renamed entry lands on an id that an
// entry outside the old outputs already uses, the renamed entry wins and the other is dropped.
std::map<std::string, std::string> remap_output_ids(api::PersistedDeviceConfig& config,
                                                    const std::vector<OutputNode>& old_outputs,
                                                    const std::vector<OutputNode>& new_outputs);

}  // namespace velkora::manager
