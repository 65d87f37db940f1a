#pragma once
// Random identifiers in the 36-character lowercase hyphenated form
// (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx).

#include <chrono>
#include <string>

namespace velkora::util {

// Version 4: 122 random bits.
std::string uuid_v4();

// Version 7: the milliseconds since 1970 (48 bits, 0 before it), then random bits, so that ids
// made later sort after earlier ones.
std::string uuid_v7(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkora::util
