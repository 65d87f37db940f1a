/*
 * Builds the application context by taking the shared values and replacing the package texts,
 * permissions and assets; create_context runs that build on a new thread.
 */
#include "simple/shell/context/app_context.hpp"

#include "context/app_context.hpp"
#include "simple/shell/context/page_permissions.hpp"

namespace velkora::simple::context {

std::expected<shell::AppContext, std::string> generated_context(const shell::AssetTable& assets) {
    auto context = shell::context::shared_context_values();
    if (!context) return context;
    context->package.description = "Velkora Desktop (Simple)";
    context->package.package_name = "velkora-simple";
    auto permissions = page_permissions();
    // A failed permission lookup fails the whole context, so none is returned without its access
    // table.
    if (!permissions) return std::unexpected(permissions.error());
    context->permissions = std::move(*permissions);
    // Only the address is stored, so the table must outlive the context.
    context->assets = &assets;
    return context;
}

std::expected<shell::AppContext, std::string> build_context_on_thread(const shell::AssetTable& assets) {
    return generated_context(assets);
}

std::expected<shell::AppContext, std::string> create_context(const shell::AssetTable& assets) {
    return shell::build_context_on_new_thread(build_context_on_thread, assets);
}

}  // namespace velkora::simple::context
