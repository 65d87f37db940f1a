/*
 * Writes text to standard error under a mutex that is created on first use, even during static
 * initialisation.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <mutex>

namespace velkora::platform {

namespace {
std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_mutex());
    // Empty text still flushes.
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

}  // namespace velkora::platform
