#pragma once
// The insides of WebHost, shared by its files (web_host.cpp, page_services.cpp); nothing else
// includes this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "context/asset_table.hpp"
#include "host/page_scripts.hpp"
#include "host/web_host.hpp"

namespace velkora::shell {

struct WebHost::State {
    State(HostConfig host_config, const WindowConfig& window)
        : config(std::move(host_config)),
          context(*config.context),
          window_config(window),
          bridge(config.context->permissions, config.window_label),
          assets(*config.context->assets) {}

    HostConfig config;
    const AppContext& context;
    const WindowConfig& window_config;
    PageBridge bridge;
    OsValues os = current_os_values();
    // The secret part of the bridge address, known to the relay script's world alone.
    std::string bridge_secret = new_bridge_secret();
    // The page's requests of the "velkora" scheme, answered from the embedded table.
    AssetServer assets;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GCancellable* cancellable = nullptr;
    struct SchemeTarget* scheme_target = nullptr;

    std::function<bool()> close_handler;
    std::function<void()> destroyed_handler;

    struct Press {
        guint button = 0;
        gint x_root = 0;
        gint y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> last_press;

    // The address of the document the main frame shows: set when a load commits. Calls are judged
    // by it (the web view's own address runs ahead to the address it is loading).
    std::string committed_uri;

    // Event listeners of the current page: listener id -> event name.
    std::map<std::uint64_t, std::string> listeners;
    std::uint64_t next_listener = 1;

    // Recent navigations to addresses outside the page origin, whether each was a link click; the
    // main frame's guard reads them (the navigation decision does not tell the frame).
    std::deque<std::pair<std::string, bool>> outside_navigations;

    void log(LogLevel level, std::string message, std::vector<std::pair<std::string, nlohmann::json>> fields = {});
    // Opens an address of the page with the system's handler, after the opener's address scope.
    std::expected<void, std::string> open_outside(const std::string& url, std::optional<std::string> program);
};

// Registers the page service operations (window, app, log, opener, event) on the state's bridge.
void add_page_services(WebHost::State& state);

}  // namespace velkora::shell
