/*
 * Starts the shell's window and runs GTK's main loop until it is told to quit.
 * claim_shell_instance settles whether this process is the primary one, and the instance it yields
 * can be passed to run_shell, which then answers later launches by raising the window or quitting.
 */
#include "host/run_shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "context/app_context.hpp"
#include "host/web_host.hpp"

namespace velkora::shell {

// Returns 101 for a failed context, 1 when the display or host fails, and 0 once the main loop
// ends. The host points into context, which as a parameter outlives it.
int run_shell(const char* program_name, std::expected<AppContext, std::string> context, SingleInstance* instance) {
    if (!context) {
        std::fprintf(stderr, "%s: %s\n", program_name, context.error().c_str());
        return 101;
    }
    g_set_prgname(program_name);
    g_set_application_name(context->product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot open the display\n", program_name);
        return 1;
    }
    HostConfig config;
    config.context = &*context;
    auto host = WebHost::create(std::move(config));
    if (!host) {
        std::fprintf(stderr, "%s: %s\n", program_name, host.error().c_str());
        return 1;
    }
    (*host)->set_destroyed_handler([] { gtk_main_quit(); });
    WebHost* shown = host->get();
    if (instance)
        instance->listen([shown](std::vector<std::string> args, std::string) {
            // Tested first, so shutdown wins if both flags are present.
            if (std::find(args.begin(), args.end(), "--core-shutdown-ui") != args.end()) {
                gtk_main_quit();
                return;
            }
            if (std::find(args.begin(), args.end(), "--autostart-silent") != args.end()) return;
            if (GtkWindow* window = shown->window()) {
                // Covers a window that is minimized, hidden or behind others.
                gtk_window_deiconify(window);
                gtk_widget_show(GTK_WIDGET(window));
                gtk_window_present(window);
            }
        });
    (*host)->show();
    gtk_main();
    return 0;
}

// An error means the claim failed, and nullopt that another process is primary. A null pointer
// inside the optional means no directory was found: the shell may run, but without listening. Test
// the optional before the pointer.
std::expected<std::optional<std::unique_ptr<SingleInstance>>, std::string> claim_shell_instance(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto dir = single_instance_dir(context::identifier);
    if (!dir) return std::optional<std::unique_ptr<SingleInstance>>(std::unique_ptr<SingleInstance>());
    auto claim = claim_single_instance(*dir, single_instance_name(context::identifier), args);
    if (!claim) return std::unexpected(claim.error());
    if (!claim->primary) return std::nullopt;
    return std::optional<std::unique_ptr<SingleInstance>>(std::move(claim->primary));
}

}  // namespace velkora::shell
