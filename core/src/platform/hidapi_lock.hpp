#pragma once
// hidapi keeps process-wide state (its initialisation, the enumeration, the error of the last
// failed open): every call that touches it is made under this one lock.

#include <mutex>

namespace velkora::platform {

std::mutex& hidapi_mutex();

}  // namespace velkora::platform
