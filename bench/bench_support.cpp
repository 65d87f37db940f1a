#include "bench_support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "plugin/effect/lua_effect.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Kept out of line, so the compiler does not pair the malloc and free inside them with the new and
// delete expressions of their callers. The array and no-throw forms come through these.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velkora::bench {

namespace fs = std::filesystem;

std::uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

BenchPlugin::BenchPlugin(const char* script, std::vector<std::string> permissions) {
    std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::ofstream(dir_ / "main.lua") << script;
    entry_.meta.id = "bench.effect";
    entry_.meta.name = "Bench";
    entry_.meta.dir = dir_;
    entry_.meta.entry_path = dir_ / "main.lua";
    entry_.meta.permissions = std::move(permissions);
    entry_.meta.locales = std::make_shared<const plugin::core::LocaleList>();
    entry_.params = std::make_shared<const std::vector<plugin::effect::EffectParamDefinition>>();
}

BenchPlugin::~BenchPlugin() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::unique_ptr<manager::Effect> BenchPlugin::create() const {
    return std::move(*plugin::effect::create_lua_effect(entry_));
}

}  // namespace velkora::bench
