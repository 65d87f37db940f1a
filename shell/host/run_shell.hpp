#pragma once
// The start of a shell program with only a window: the context built on its own thread
// (`create_context`), GTK, the window "main" with its embedded page, shown and focused, and the
// GTK main loop until the window is gone. (The full shell's own start is api/shell_app.hpp.)

#include <expected>
#include <string>

#include <memory>
#include <optional>

#include "api/single_instance.hpp"
#include "host/app_context.hpp"

namespace velkora::shell {

// Returns the process's exit status: 0 when the window closed or a later start asked this one to
// close; 101 when the context could not be built (the reason on standard error); 1 without a
// display. With `instance`, a later start with "--core-shutdown-ui" ends this one, one with
// "--autostart-silent" is ignored, and any other brings the window to the front.
int run_shell(const char* program_name, std::expected<AppContext, std::string> context,
              SingleInstance* instance = nullptr);

// The single-instance claim both shells make first: none when the arguments went to the running
// shell (this start ends with status 0), else this process's hold on the lock (empty when no folder
// for the lock can be found). The error when neither works.
std::expected<std::optional<std::unique_ptr<SingleInstance>>, std::string> claim_shell_instance(int argc, char** argv);

}  // namespace velkora::shell
