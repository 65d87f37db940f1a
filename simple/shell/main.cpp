// `velkora-simple`, the simple desktop shell.

#include <cstdio>
#include <string_view>

#include "context/asset_table.hpp"
#include "host/run_shell.hpp"
#include "simple/shell/context/app_context.hpp"

int main(int argc, char** argv) {
    using namespace velkora;
    // One shell per user for both shells: a later start hands over to the running one.
    auto instance = shell::claim_shell_instance(argc, argv);
    if (!instance) {
        std::fprintf(stderr, "velkora-simple: %s\n", instance.error().c_str());
        return 1;
    }
    if (!*instance) return 0;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--core-shutdown-ui") return 0;
    return shell::run_shell("velkora-simple", simple::context::create_context(shell::embedded_asset_table()),
                            (*instance)->get());
}
