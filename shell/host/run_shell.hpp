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

// Whether the command line only asks a running shell to close ("--core-shutdown-ui", which the
// core sends when it stops). Until shells hand their start over to a running one, there is no
// running shell to reach, so such a start ends at once without a window.
bool only_asks_to_close(int argc, char** argv);

}  // namespace velkora::shell
