#pragma once
// Child processes of an extension script: `ext.spawn_process`, `ext.is_process_alive` and
// `ext.kill_process`, over the extension's `ExtensionProcessTable` (handles from 1, never
// reused). A program is started from an argument vector (never through a shell), looked up in
// PATH when its name has no slash, with standard input, output and error on /dev/null, in a
// process group of its own. Every program still in the table is killed with its group (what it
// started in turn included) when the table is closed at the extension's stop, when the table
// itself goes, and when the core ends. A program that has ended, and left nothing of its process
// group running, is reaped without waiting for that stop; its handle stays and names an ended
// program.

#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
    // Reaps the programs that have ended with nothing left in their group, under `mutex_`; an
    // extension that starts short programs over and over would otherwise hold a zombie and a
    // descriptor for each of them until it stops. Those held for a group that still runs are
    // looked at again at most every `kGroupRecheck`.
    void reap_ended_locked();

    std::mutex mutex_;
    // Null once the program has been reaped here.
    std::map<std::int64_t, std::unique_ptr<platform::SpawnedChild>> processes_;
    std::uint64_t next_handle_ = 1;
    std::set<std::int64_t> held_for_group_;
    std::chrono::steady_clock::time_point next_group_check_{};
};

std::expected<std::shared_ptr<ExtensionProcessTable>, std::string> register_process_api(
    lua_State* L, int ext_index, const ExtensionHostContext& context);

// Kills and forgets every process of the table (at the extension's stop).
void close_extension_processes(ExtensionProcessTable& table);

}  // namespace velkora::plugin::extension::api
