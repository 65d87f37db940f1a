#pragma once
// Child processes of an extension script: `ext.spawn_process`, `ext.is_process_alive` and
// `ext.kill_process`, over the extension's `ExtensionProcessTable` (handles from 1, never
// reused). A program is started from an argument vector (never through a shell), looked up in
// PATH when its name has no slash, with standard input, output and error on /dev/null, in a
// process group of its own. Every program still in the table is killed with its group (what it
// started in turn included) when the table is closed at the extension's stop, when the table
// itself goes, and when the core ends.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin/extension/host_context.hpp"

namespace velkora::platform {
class SpawnedChild;
}

namespace velkora::plugin::extension::api {

class ExtensionProcessTable {
public:
    ExtensionProcessTable();
    ~ExtensionProcessTable();  // kills what is left

    // `hidden` asks for no window; programs here never get one, so it changes nothing.
    std::expected<std::int64_t, std::string> spawn(const std::string& command, const std::vector<std::string>& args,
                                                   bool hidden, const std::optional<std::string>& working_dir);
    std::expected<bool, std::string> is_alive(std::int64_t handle);
    std::expected<void, std::string> kill(std::int64_t handle);
    void close_all();

private:
    std::mutex mutex_;
    std::map<std::int64_t, std::unique_ptr<platform::SpawnedChild>> processes_;
    std::uint64_t next_handle_ = 1;
};

std::expected<std::shared_ptr<ExtensionProcessTable>, std::string> register_process_api(
    lua_State* L, int ext_index, const ExtensionHostContext& context);

// Kills and forgets every process of the table (at the extension's stop).
void close_extension_processes(ExtensionProcessTable& table);

}  // namespace velkora::plugin::extension::api
