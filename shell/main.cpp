// `velkora`, the full desktop shell.

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/run_shell.hpp"

int main() {
    using namespace velkora::shell;
    return run_shell("velkora", context::create_context(embedded_asset_table()));
}
