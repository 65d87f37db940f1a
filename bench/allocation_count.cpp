#include "allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t t_allocations = 0;

}  // namespace

// Kept out of line, so the compiler does not pair the malloc and free inside them with the new and
// delete expressions of their callers.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velkora::bench {

std::uint64_t thread_allocations() { return t_allocations; }

}  // namespace velkora::bench
