/*
 * Lets an extension start programs, ask whether they still run and kill them, with integer handles
 * standing for the programs. The three Lua functions share one `ExtensionProcessTable` through
 * their upvalue, and its mutex guards each operation. Spawning and asking first release programs
 * that have ended; such a handle stays in the table with an empty child, so it is still known but
 * no longer alive. Killing removes the handle, and closing the table kills what is left.
 */
#include "plugin/extension/api/process.hpp"

#include <filesystem>

#include "plugin/extension/api/lua_support.hpp"
#include "platform/spawn.hpp"
#include "util/text.hpp"

namespace velkora::plugin::extension::api {

namespace {

std::string process_handle_error(std::int64_t handle) { return "Invalid process handle " + std::to_string(handle); }

// How often an ended program whose group still runs (a launcher that left a job behind) is
// looked at again: each look reads every process's state from /proc.
constexpr auto kGroupRecheck = std::chrono::milliseconds(250);

}  // namespace

ExtensionProcessTable::ExtensionProcessTable() = default;
// Covers a table that was not closed explicitly. After an earlier `close_all` the map is empty and
// this does nothing.
ExtensionProcessTable::~ExtensionProcessTable() { close_all(); }

std::expected<std::int64_t, std::string> ExtensionProcessTable::spawn(const std::string& command,
                                                                      const std::vector<std::string>& args,
                                                                      bool /*hidden*/,
                                                                      const std::optional<std::string>& working_dir) {
    std::lock_guard lock(mutex_);
    // Ended programs are released here too, so a script that only spawns and never asks does not
    // pile them up.
    reap_ended_locked();
    if (working_dir) {
        std::error_code ec;
        // The overload with an error code does not throw; a path that cannot be examined is
        // reported like a missing directory.
        if (!std::filesystem::is_directory(*working_dir, ec))
            return std::unexpected("Working directory does not exist: " + *working_dir);
    }
    platform::SpawnRequest request;
    request.program = command;
    request.args = args;
    if (working_dir) request.working_dir = *working_dir;
    request.search_path = true;
    // Also a run that ends late, or not at all, leaves none of its programs behind the core.
    request.end_with_program = true;
    auto child = platform::SpawnedChild::spawn(request);
    if (!child) return std::unexpected("Failed to spawn process '" + command + "': " + child.error());
    // A number is taken only after the program has started, so a failed spawn uses up no handle.
    const auto handle = static_cast<std::int64_t>(next_handle_++);
    processes_.emplace(handle, std::make_unique<platform::SpawnedChild>(std::move(*child)));
    return handle;
}

// An unknown or killed handle is an error, while a program that ended by itself gives false.
std::expected<bool, std::string> ExtensionProcessTable::is_alive(std::int64_t handle) {
    std::lock_guard lock(mutex_);
    reap_ended_locked();
    auto it = processes_.find(handle);
    if (it == processes_.end()) return std::unexpected(process_handle_error(handle));
    // The child was released by `reap_ended_locked`, in this call or an earlier one.
    if (!it->second) return false;
    auto running = it->second->running();
    if (!running) return std::unexpected("Failed to check process status: " + running.error());
    return *running;
}

std::expected<void, std::string> ExtensionProcessTable::kill(std::int64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(handle);
    if (it == processes_.end()) return std::unexpected(process_handle_error(handle));
    auto child = std::move(it->second);
    // The handle is gone before the kill, so a second kill of the same handle reports it as
    // invalid. For a program already released the child is empty: nothing is signalled and the
    // call succeeds.
    processes_.erase(it);
    held_for_group_.erase(handle);
    if (child) child->kill_and_wait();
    return {};
}

void ExtensionProcessTable::close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [handle, child] : processes_)
        if (child) child->kill_and_wait();
    processes_.clear();
    held_for_group_.clear();
}

// The caller must hold `mutex_`. The first pass collects the ended programs, then one look at the
// process groups serves them all, and the second pass releases or holds each.
void ExtensionProcessTable::reap_ended_locked() {
    const auto now = std::chrono::steady_clock::now();
    const bool recheck = now >= next_group_check_;
    // Pointers into `processes_` stay valid because nothing is inserted or erased before they are
    // used.
    std::vector<std::pair<std::int64_t, std::unique_ptr<platform::SpawnedChild>*>> ended;
    for (auto& [handle, child] : processes_) {
        if (!child) continue;
        const bool held = held_for_group_.contains(handle);
        // Held leaders are skipped between rechecks; otherwise each call would trigger the costly
        // group scan again for as long as one is held.
        if (held && !recheck) continue;
        auto running = child->running();
        // A failed status query counts as not ended, so the child is kept and looked at again on a
        // later call.
        if (!running || *running) continue;
        ended.emplace_back(handle, &child);
    }
    if (ended.empty()) return;
    // A leader reaped while the rest of its group still runs would free the group's id for
    // another process once that rest ends, and the stop would signal a stranger: such a leader
    // stays a zombie until its group is empty.
    const std::set<int> still_running = platform::groups_beyond_their_leaders();
    for (auto& [handle, child] : ended) {
        // The leader's pid is also the id of its group, which is why it can be looked up in this
        // set.
        if (still_running.contains((*child)->pid())) {
            held_for_group_.insert(handle);
            continue;
        }
        held_for_group_.erase(handle);
        (void)(*child)->reap_if_ended();
        // Empties the slot but keeps the handle, which is how `is_alive` tells an ended program
        // from an unknown one.
        child->reset();
    }
    // With a leader held at 1000 ms the next recheck is due at 1250 ms: a call at 1100 ms skips
    // that leader but still handles programs that have newly ended, without moving the deadline.
    if (recheck && !held_for_group_.empty()) next_group_check_ = now + kGroupRecheck;
}

void close_extension_processes(ExtensionProcessTable& table) { table.close_all(); }

namespace {

ExtensionProcessTable& process_table(lua_State* L) { return shared_upvalue<ExtensionProcessTable>(L); }

// The texts of the sequence part of the table at `index`: valid UTF-8 strings and numbers;
// other elements are skipped.
std::vector<std::string> argument_texts(lua_State* L, int index) {
    // Reading stops at the first nil: {"a", true, "b"} gives "a" and "b", but {"a", nil, "b"}
    // gives only "a".
    std::vector<std::string> out;
    for (lua_Integer i = 1;; ++i) {
        const int type = lua_rawgeti(L, index, i);
        if (type == LUA_TNIL) {
            lua_pop(L, 1);
            return out;
        }
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            size_t length = 0;
            // Converts the pushed copy, so a number in the script's table stays a number.
            const char* text = lua_tolstring(L, -1, &length);
            std::string_view view(text, length);
            if (type == LUA_TNUMBER || util::is_valid_utf8(view)) out.emplace_back(view);
        }
        lua_pop(L, 1);
    }
}

int l_spawn_process(lua_State* L) {
    // Arguments are checked before `call_host`, while no local needs a destructor, because a bad
    // one raises a Lua error. The view stays valid as the argument remains on the stack.
    const std::string_view command = arg_bytes(L, 1);
    const bool has_args = arg_given(L, 2);
    if (has_args) arg_table(L, 2);
    const bool has_options = arg_given(L, 3);
    if (has_options) arg_table(L, 3);
    auto& table = process_table(L);
    return call_host(
        L,
        [&]() -> std::expected<std::int64_t, std::string> {
            const std::vector<std::string> args = has_args ? argument_texts(L, 2) : std::vector<std::string>();
            bool hidden = true;
            std::optional<std::string> working_dir;
            if (has_options) {
                {
                    OptionReader::Field field(L, 3, "hidden");
                    hidden = lua_toboolean(L, -1) != 0;
                }
                OptionReader::Field field(L, 3, "working_dir");
                // A value of another type is ignored, not reported. The text is copied before
                // `field` pops it.
                if (field.type() == LUA_TSTRING) working_dir = std::string(lua_tostring(L, -1));
            }
            return table.spawn(std::string(command), args, hidden, working_dir);
        },
        push_integer);
}

int l_is_process_alive(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    auto& table = process_table(L);
    // Captures by reference keep the closure trivially destructible, as `call_host` demands.
    return call_host(L, [&] { return table.is_alive(handle); }, push_boolean);
}

int l_kill_process(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    auto& table = process_table(L);
    return call_host(L, [&] { return table.kill(handle); }, push_nothing);
}

// Runs through `protected_build`, which puts `ext` at index 1. All three closures take the same
// userdata as their upvalue, so a handle from one is known to the others.
void build_process(lua_State* L, void* data) {
    constexpr int ext = 1;
    push_shared(L, static_cast<const std::shared_ptr<ExtensionProcessTable>*>(data));
    const int shared = lua_gettop(L);
    set_closure(L, ext, "spawn_process", &l_spawn_process, shared);
    set_closure(L, ext, "is_process_alive", &l_is_process_alive, shared);
    set_closure(L, ext, "kill_process", &l_kill_process, shared);
}

}  // namespace

std::expected<std::shared_ptr<ExtensionProcessTable>, std::string> register_process_api(
    lua_State* L, int ext_index, const ExtensionHostContext& /*context*/) {
    // Ownership is shared between the userdata behind the closures and the returned pointer, so
    // the table lives until both are gone. `build_process` gets the address of this local, which
    // outlives the protected call.
    auto table = std::make_shared<ExtensionProcessTable>();
    if (auto built = protected_build(L, ext_index, &build_process, &table); !built) return std::unexpected(built.error());
    return table;
}

}  // namespace velkora::plugin::extension::api
