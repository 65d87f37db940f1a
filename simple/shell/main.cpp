// `velkora-simple`, the simple desktop shell.

#include "context/asset_table.hpp"
#include "host/run_shell.hpp"
#include "simple/shell/context/app_context.hpp"

int main(int argc, char** argv) {
    using namespace velkora;
    if (shell::only_asks_to_close(argc, argv)) return 0;
    return shell::run_shell("velkora-simple", simple::context::create_context(shell::embedded_asset_table()));
}
