#pragma once
// The user's preferred user-interface language, as the environment tells it.

#include <functional>
#include <string>

namespace velkora::platform {

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The first language of the first non-empty one of LANGUAGE (a ":"-separated list), LC_ALL,
// LC_MESSAGES and LANG, without codeset (".UTF-8") and modifier ("@euro"), with "_" turned into
// "-": "fr_CA.UTF-8" gives "fr-CA". Empty when there is none, or when that variable names the
// locale "C" or "POSIX".
std::string preferred_ui_language();
std::string preferred_ui_language(const EnvLookup& env);

}  // namespace velkora::platform
