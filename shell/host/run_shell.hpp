#pragma once
// The start of a shell program as far as it goes today: the context built on its own thread
// (`create_context`), GTK, the window "main" with its embedded page, shown and focused, and the
// GTK main loop until the window is gone.

#include <expected>
#include <string>

#include "host/app_context.hpp"

namespace velkora::shell {

// Returns the process's exit status: 0 when the window closed; 101 when the context could not
// be built (the reason on standard error); 1 without a display.
int run_shell(const char* program_name, std::expected<AppContext, std::string> context);

}  // namespace velkora::shell
