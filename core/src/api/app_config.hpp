#pragma once
// The part of a shell's `app.json` that the core reads: the interface program to start.
#include <optional>
#include <string>

#include "json/record.hpp"

namespace velkora::api {

struct PersistedAppConfigFile {
    std::optional<std::string> frontend_path;
};

}  // namespace velkora::api

namespace velkora::json {
template <>
inline constexpr auto schema<api::PersistedAppConfigFile> =
    record("PersistedAppConfigFile", optional("frontendPath", &api::PersistedAppConfigFile::frontend_path));
}  // namespace velkora::json
