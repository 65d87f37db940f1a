#pragma once
// What the core's start-up needs of the plugin catalogue, in its least form: the plugin source
// mode, the start-up job that loads the plugins (no plugin folders are scanned yet), the
// progress protocol of importing staged plugins, and the SHA-256 digest. The plugin catalogue
// replaces these; the inline namespace keeps their symbols apart from the real ones meanwhile.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::api {
class EventSink;
struct SharedStartupStatus;
}

namespace velkora::plugin {
inline namespace stand_in {

// Which plugin roots are scanned: the user and built-in folders, or the built-in folder alone.
enum class PluginSourceMode { All, BundledOnly };

std::string_view plugin_source_mode_name(PluginSourceMode mode);  // "All" or "BundledOnly"

// The start-up job: loads the plugins of `config_dir`. Blocking. The error is
// "Plugin init failed: …" when the registries cannot be rebuilt.
std::expected<void, std::string> bootstrap_plugins(const std::string& config_dir, PluginSourceMode mode,
                                                   api::SharedStartupStatus& status, api::EventSink& sink);

// Imports the staged plugins one after the other, reporting progress through the start-up
// status: once with the total, before each plugin (its id as the current one), after each
// (completed, and succeeded or failed with the last error), and once at the end. Nothing is
// reported when nothing is staged.
struct StagedPlugin {
    std::string id;
    std::function<std::expected<void, std::string>()> import;
};
void import_staged_plugins(const std::vector<StagedPlugin>& staged, api::SharedStartupStatus& status,
                           api::EventSink& sink);

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace stand_in
}  // namespace velkora::plugin
