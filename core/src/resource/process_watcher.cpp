/*
 * Counts the running processes by name and reports how the counts differ from the previous round.
 * The poller keeps the last counts; each poll takes new ones, compares the two ordered maps, and
 * hands any differences on to be normalised, stored and emitted. The stored snapshot is guarded by
 * the system state's mutex, which is released before the event goes out.
 */
#include "resource/process_watcher.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "platform/process_list.hpp"
#include "util/text.hpp"

namespace velkora::resource {

namespace {

struct ProcessChangedPayload {
    bool supported = true;
    std::vector<ProcessApp> apps;
    std::vector<ProcessChange> changes;
};

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Compares against the room left, because a + b itself would wrap: for a = 4294967295 and b =
    // 1 the room is 4294967294, so the result stays at the maximum.
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace
}  // namespace velkora::resource

namespace velkora::json {
// A specialization cannot be declared inside the unrelated resource namespace and must come before
// to_value uses it, so that namespace is closed and reopened around it.
template <>
inline constexpr auto schema<resource::ProcessChangedPayload> =
    record("ProcessChangedPayload", required("supported", &resource::ProcessChangedPayload::supported),
           required("apps", &resource::ProcessChangedPayload::apps),
           required("changes", &resource::ProcessChangedPayload::changes));
}  // namespace velkora::json

namespace velkora::resource {

ProcessCounts count_process_names(std::span<const std::string> names) {
    ProcessCounts counts;
    for (const std::string& raw : names) {
        std::string name = process_file_name(raw);
        if (name.empty()) continue;
        auto& count = counts[std::move(name)];
        count = saturating_add(count, 1);
    }
    return counts;
}

ProcessCounts count_processes(const std::filesystem::path& root) {
    std::vector<std::string> names;
    for (auto& entry : platform::list_processes(root)) names.push_back(std::move(entry.name));
    return count_process_names(names);
}

std::vector<ProcessApp> apps_from_counts(const ProcessCounts& counts) {
    std::map<std::string, std::uint32_t> merged;
    for (const auto& [raw, count] : counts) {
        // Names that differ only in case or outer white space fall together here: "Firefox" with 2
        // and "firefox" with 3 give one app with 5.
        std::string name = util::ascii_lower(util::trim_unicode_whitespace(raw));
        if (name.empty()) continue;
        auto& total = merged[std::move(name)];
        total = saturating_add(total, count);
    }
    std::vector<ProcessApp> apps;
    for (auto& [name, count] : merged)
        if (count != 0) apps.push_back({name, count});
    return apps;
}

// Walks both maps in step, relying on their common order: the smaller name exists on one side
// only. From {a:1, c:2} to {b:1, c:3} it gives a 1 to 0, b 0 to 1 and c 2 to 3.
std::vector<ProcessChange> process_count_changes(const ProcessCounts& before, const ProcessCounts& now) {
    std::vector<ProcessChange> changes;
    auto b = before.begin();
    auto n = now.begin();
    while (b != before.end() || n != now.end()) {
        if (n == now.end() || (b != before.end() && b->first < n->first)) {
            // A stored count of 0 is treated like a missing name, so it yields no change.
            if (b->second != 0) changes.push_back({b->first, b->second, 0});
            ++b;
        } else if (b == before.end() || n->first < b->first) {
            if (n->second != 0) changes.push_back({n->first, 0, n->second});
            ++n;
        } else {
            if (b->second != n->second) changes.push_back({b->first, b->second, n->second});
            ++b;
            ++n;
        }
    }
    return changes;
}

void store_process_snapshot(SystemState& state, const ProcessCounts& counts) {
    auto apps = apps_from_counts(counts);
    std::lock_guard lock(state.mutex);
    // Only the apps are replaced; `supported` keeps its value.
    state.snapshots.process.apps = std::move(apps);
}

void publish_process_changes(SystemState& state, const ProcessCounts& counts, std::vector<ProcessChange> changes) {
    ProcessChangedPayload payload{true, apps_from_counts(counts), {}};
    for (ProcessChange& change : changes) {
        change.name = util::ascii_lower(util::trim_unicode_whitespace(change.name));
        if (!change.name.empty()) payload.changes.push_back(std::move(change));
    }
    // Normalising can upset the byte order. Names that became equal are not merged, and the stable
    // sort keeps them in the order they came.
    std::stable_sort(payload.changes.begin(), payload.changes.end(),
                     [](const ProcessChange& a, const ProcessChange& b) { return a.name < b.name; });
    {
        std::lock_guard lock(state.mutex);
        ProcessSnapshot& stored = state.snapshots.process;
        // Equal apps alone are not enough to stay silent: "A" going 1 to 0 while "a" goes 0 to 1
        // leaves the merged apps the same but still carries two changes.
        if (stored.supported && stored.apps == payload.apps && payload.changes.empty()) return;
        // The apps are copied, not moved, because the event below still needs them.
        stored = {payload.apps, true};
    }
    emit_system_state_event(state, "system.process.changed", json::to_value(payload));
}

// The parameter is moved into root_, so the count must use the member; root_ is declared before
// counts_ and is therefore ready.
ProcessPoller::ProcessPoller(SystemState& state, std::filesystem::path root)
    : state_(state), root_(std::move(root)), counts_(count_processes(root_)) {
    store_process_snapshot(state_, counts_);
}

void ProcessPoller::poll() {
    ProcessCounts now = count_processes(root_);
    auto changes = process_count_changes(counts_, now);
    if (changes.empty()) return;
    // Replaced only after the comparison, so that the next poll measures from the counts published
    // now.
    counts_ = std::move(now);
    publish_process_changes(state_, counts_, std::move(changes));
}

void run_process_watcher(SystemState& state, const std::filesystem::path& root,
                         const std::function<bool()>& wait_for_next_poll) {
    // The baseline is taken before the first wait, so what starts or ends during that wait shows
    // in the first poll.
    ProcessPoller poller(state, root);
    // Polling is this watcher's way on Linux, not a fallback: the kernel's process events are for
    // privileged programs only, so none is tried and nothing is amiss.
    VLOG_INFO(kSystemStateTarget, "process watcher polls the process list every 2 seconds",
              {{"source", (root / "proc").lexically_normal().string()}});
    while (wait_for_next_poll()) poller.poll();
}

}  // namespace velkora::resource
