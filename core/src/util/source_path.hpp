#pragma once
// How a source file of this project is named in logs and crash reports: relative to the
// project root (for example "core/src/server/ws_server.cpp") whatever path the compiler saw.

#include <string_view>

namespace velkora::util {

std::string_view display_source_path(std::string_view compiled_path);

}  // namespace velkora::util
