#include "platform/allocator_tuning.hpp"

#include <malloc.h>

namespace velkora::platform {

bool tune_allocator() {
    // A large request (a megabyte of JSON, say) passes through several buffers on a worker
    // thread. With the defaults, glibc raises its mmap threshold each time such a mapped block
    // is freed (up to 32 MiB), so the next ones come from the thread's arena instead, and the
    // freed space stays there: every worker keeps its own share for good. A fixed threshold
    // maps every large block on its own and gives it back on free (setting it also switches the
    // dynamic raise off); a bounded number of arenas keeps the small-block caches of many
    // threads from multiplying.
    bool ok = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
    ok = mallopt(M_ARENA_MAX, 4) == 1 && ok;
    return ok;
}

}  // namespace velkora::platform
