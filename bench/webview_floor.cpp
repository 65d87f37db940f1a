// The floor of the desktop app's start-up and memory figures (bench/desktop_app_figures.py): the
// shells' own web-view host, with the window "main" of their application context, showing a page
// of one line from an asset table of one file. No core, no page bridge commands, no log files:
// what is left is what GTK, WebKitGTK and the host cost by themselves. Not installed.

#include <gtk/gtk.h>

#include <cstdio>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"

int main() {
    using namespace velkora::shell;
    g_set_prgname("velkora-floor");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velkora-floor: cannot open the display\n");
        return 1;
    }
    auto context = context::shared_context_values();
    if (!context) {
        std::fprintf(stderr, "velkora-floor: %s\n", context.error().c_str());
        return 1;
    }
    context->assets = &embedded_asset_table();
    HostConfig config;
    config.context = &*context;
    auto host = WebHost::create(std::move(config));
    if (!host) {
        std::fprintf(stderr, "velkora-floor: %s\n", host.error().c_str());
        return 1;
    }
    (*host)->set_destroyed_handler([] { gtk_main_quit(); });
    (*host)->show();
    gtk_main();
    return 0;
}
