#pragma once
// The process's standard error, shared by the logger and the fatal-error path: each text is
// written whole under one lock and flushed. Write errors are ignored.

#include <string_view>

namespace velkora::platform {

void write_stderr(std::string_view text);

}  // namespace velkora::platform
