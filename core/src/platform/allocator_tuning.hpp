#pragma once
// How the C library's allocator hands memory back to the system, set once at the start of the
// core, before any other thread exists.

namespace velkora::platform {

// Blocks of 128 KiB and more are mapped on their own (and unmapped when freed), and at most
// four allocation arenas are made. Returns false when the allocator refused a setting (the
// core runs on with its defaults).
bool tune_allocator();

}  // namespace velkora::platform
