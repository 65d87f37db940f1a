#pragma once
// The name the operating system shows for the calling thread (at most 15 bytes are kept), for
// threads whose full name (see thread_name.hpp) would lose its distinguishing end.

#include <string_view>

namespace velkora::platform {

void set_os_thread_name(std::string_view short_name);

}  // namespace velkora::platform
