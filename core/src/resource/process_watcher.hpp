#pragma once
// The "process" topic: the thread "system-process-watcher" counts the running processes by name
// and compares the list every 2 seconds (the kernel offers process start and stop events only to
// privileged programs, so the list is compared instead). The first count is stored without an
// event; every later difference is published as "system.process.changed" with
// {"supported": true, "apps": [...], "changes": [...]}.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "resource/system_state.hpp"

namespace velkora::resource {

// Instance counts by normalised name, ordered by the bytes of the names.
using ProcessCounts = std::map<std::string, std::uint32_t>;

// Counts names as `process_file_name` normalises them; names that become empty are skipped.
ProcessCounts count_process_names(std::span<const std::string> names);

// The processes running below `root` (see platform/process_list.hpp), counted.
ProcessCounts count_processes(const std::filesystem::path& root);

// The counts as apps: names normalised again (equal ones added up), count 0 dropped.
std::vector<ProcessApp> apps_from_counts(const ProcessCounts& counts);

// Every name whose count differs between the two, in byte order of the names.
std::vector<ProcessChange> process_count_changes(const ProcessCounts& before, const ProcessCounts& now);

// Stores the apps of `counts` as the process snapshot; no event.
void store_process_snapshot(SystemState& state, const ProcessCounts& counts);

// Stores the apps of `counts` and emits "system.process.changed" with them and the changes
// (normalised, sorted by name); nothing is sent when the apps are the ones stored and there is no
// change.
void publish_process_changes(SystemState& state, const ProcessCounts& counts, std::vector<ProcessChange> changes);

// The polling watcher: the counts taken at construction are stored without an event; each
// `poll` counts again and publishes what changed.
class ProcessPoller {
public:
    ProcessPoller(SystemState& state, std::filesystem::path root);
    void poll();
    const ProcessCounts& counts() const { return counts_; }

private:
    SystemState& state_;
    std::filesystem::path root_;
    ProcessCounts counts_;
};

// The body of "system-process-watcher": polls after every `wait_for_next_poll` until it gives
// false (the process-wide watcher waits 2 seconds and never stops).
void run_process_watcher(SystemState& state, const std::filesystem::path& root,
                         const std::function<bool()>& wait_for_next_poll);

}  // namespace velkora::resource
