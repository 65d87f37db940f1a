/*
 * Counts allocations by replacing the program's global operator new, which bumps two counters
 * before malloc serves the request; a benchmark reads a counter before and after a stretch of code
 * and takes the difference. The rest puts a Lua script into a fresh temporary folder and creates
 * effects from it.
 */
#include "bench_support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "plugin/effect/lua_effect.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
thread_local std::uint64_t t_allocations = 0;
}  // namespace

// Kept out of line, so the compiler does not pair the malloc and free inside them with the new and
// delete expressions of their callers. The array and no-throw forms come through these.
[[gnu::noinline]] void* operator new(std::size_t size) {
    // Relaxed order is enough: the sum stays exact across threads, and no other data is published
    // through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    // malloc(0) may return null, which would be thrown as bad_alloc here, so size 0 asks for 1
    // byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velkora::bench {

namespace fs = std::filesystem;

std::uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

std::uint64_t thread_allocation_count() { return t_allocations; }

PluginFolder::PluginFolder(const char* script, std::string id) {
    std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a mutable string.
    dir_ = ::mkdtemp(pattern.data());
    // The temporary stream closes when this statement ends, so the script is flushed before a
    // plugin loads it.
    std::ofstream(dir_ / "main.lua") << script;
    meta_.id = std::move(id);
    meta_.name = "Bench";
    meta_.dir = dir_;
    meta_.entry_path = dir_ / "main.lua";
    meta_.locales = std::make_shared<const plugin::core::LocaleList>();
}

PluginFolder::~PluginFolder() {
    std::error_code ec;
    // With ec, a failed removal does not throw out of the destructor.
    fs::remove_all(dir_, ec);
}

BenchPlugin::BenchPlugin(const char* script, std::vector<std::string> permissions) : folder_(script, "bench.effect") {
    entry_.meta = folder_.meta();
    // Set on the entry's own copy; the folder's meta stays unchanged.
    entry_.meta.permissions = std::move(permissions);
    entry_.params = std::make_shared<const std::vector<plugin::effect::EffectParamDefinition>>();
}

std::unique_ptr<manager::Effect> BenchPlugin::create() const {
    return std::move(*plugin::effect::create_lua_effect(entry_));
}

}  // namespace velkora::bench
