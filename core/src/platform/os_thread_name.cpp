/*
 * Cuts the name first, because pthread_setname_np refuses names longer than 15 bytes instead of
 * shortening them.
 */
#include "platform/os_thread_name.hpp"

#include <string>

#include <pthread.h>

#include "platform/thread_name.hpp"

namespace velkora::platform {

void set_os_thread_name(std::string_view short_name) {
    const std::string name(os_thread_name_prefix(short_name));
    (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace velkora::platform
