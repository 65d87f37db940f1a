// `velkora-simple`, the simple desktop shell.

#include "context/asset_table.hpp"
#include "host/run_shell.hpp"
#include "simple/shell/context/app_context.hpp"

int main() {
    using namespace velkora;
    return shell::run_shell("velkora-simple", simple::context::create_context(shell::embedded_asset_table()));
}
