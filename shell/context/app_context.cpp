/*
 * Builds the application context in layers: shared_context_values fills in what both shells have
 * in common, and generated_context adds this shell's description, package name, permissions and
 * assets. create_context runs that same build on another thread, with build_context_on_thread as
 * the thread's body. A failure in the version text or the permissions comes back as the error,
 * without a partly filled context.
 */
#include "context/app_context.hpp"

#include "context/page_permissions.hpp"
#include "context/window_icon.hpp"

namespace velkora::shell::context {

WindowConfig main_window() {
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Velkora";
    window.width = 800;
    window.height = 600;
    window.visible = false;      // the shell shows it once it is set up
    window.decorations = false;  // the page draws its own title bar
    return window;
}

std::expected<AppContext, std::string> shared_context_values() {
    AppContext context;
    context.identifier = identifier;
    context.product_name = product_name;
    // The version is kept both as text and in parsed form, so a constant that is not a semantic
    // version makes the whole build fail.
    auto parsed = parse_semantic_version(version);
    if (!parsed) return std::unexpected(parsed.error());
    context.package.name = product_name;
    context.package.version_text = version;
    context.package.version = *parsed;
    context.package.authors = "you";
    context.windows.push_back(main_window());
    context.frontend_dist = "../dist";
    context.dev_url = "http://localhost:5173";
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
    context.default_window_icon = product_window_icon();
    return context;
}

std::expected<AppContext, std::string> generated_context(const AssetTable& assets) {
    auto context = shared_context_values();
    if (!context) return context;
    context->package.description = "Velkora Desktop";
    context->package.package_name = "velkora";
    auto permissions = page_permissions();
    if (!permissions) return std::unexpected(permissions.error());
    context->permissions = std::move(*permissions);
    // Only the address is stored, so the table must outlive the context.
    context->assets = &assets;
    return context;
}

std::expected<AppContext, std::string> build_context_on_thread(const AssetTable& assets) {
    return generated_context(assets);
}

std::expected<AppContext, std::string> create_context(const AssetTable& assets) {
    return build_context_on_new_thread(build_context_on_thread, assets);
}

}  // namespace velkora::shell::context
