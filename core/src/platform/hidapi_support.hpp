#pragma once
// What the hidapi back-ends share: one lock for the library's process-wide calls (initialisation,
// enumeration, opening, the global error text) and its initialisation once per process.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include <hidapi/hidapi.h>

namespace velkora::platform {

std::mutex& hidapi_mutex();

// hid_init on the first call that succeeds; call with `hidapi_mutex` held.
std::expected<void, std::string> init_hidapi_locked();

// The library's last error for `device` (the global one for null).
std::string last_hid_error(hid_device* device = nullptr);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velkora::platform
