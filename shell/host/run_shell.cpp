#include "host/run_shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>

#include "host/web_host.hpp"

namespace velkora::shell {

int run_shell(const char* program_name, std::expected<AppContext, std::string> context) {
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
    (*host)->show();
    gtk_main();
    return 0;
}

bool only_asks_to_close(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--core-shutdown-ui") return true;
    return false;
}

}  // namespace velkora::shell
