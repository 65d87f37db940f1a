#pragma once
// The full shell's start: the command line, the single-instance hand-over, the log files, the
// application context, then `setup` (folders, settings, the core link) and the GTK main loop.
//
// Exit status: 0 for every orderly end, 101 when start-up fails (the reason in the log, or on
// standard error before the log files are open), 1 without a display.

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "api/core_link.hpp"
#include "api/ext_pages.hpp"
#include "host/custom_scheme.hpp"

namespace velkora::shell {

int run_velkora(int argc, char** argv);

// The schemes of the full shell's web view besides its page's own: "screen-overlay" and "ext-page"
// (its pages waiting for the core link).
std::vector<CustomScheme> full_shell_schemes(std::shared_ptr<ExtensionPageRegistry> ext_pages,
                                             std::shared_ptr<CoreConnectionState> connection);

// Ends the process with status 101 after the panic record ("panic", with `panic`, `file`, `line`
// and `column`) once the shell's panic hook is installed.
[[noreturn]] void shell_panic(const std::string& message, std::source_location where = std::source_location::current());

// The running shell answers a later start that hands over its arguments.
void install_panic_hook();

}  // namespace velkora::shell
