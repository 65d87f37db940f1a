// `velkora`, the full desktop shell.

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/run_shell.hpp"

int main(int argc, char** argv) {
    using namespace velkora::shell;
    if (only_asks_to_close(argc, argv)) return 0;
    return run_shell("velkora", context::create_context(embedded_asset_table()));
}
