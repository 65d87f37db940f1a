#pragma once
// Counts the C++ allocations (operator new) of each thread, so that a benchmark can show that a
// hot path allocates nothing while helper threads (a reader draining a pseudo-terminal) do.

#include <cstdint>

namespace velkora::bench {

// The allocations the calling thread has made so far.
std::uint64_t thread_allocations();

}  // namespace velkora::bench
