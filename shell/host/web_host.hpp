#pragma once
// The web-view host of a shell: the GTK window "main" as the application context describes it
// (created hidden; an undecorated one has GTK's client-side resize edges and shadow around the
// page, with no title bar of its own), one WebKitGTK web view in it showing the embedded web interface from the
// custom scheme "velkora" (page origin velkora://app), and the page bridge with the page services
// (window, app, log, opener, event). The window never leaves its own pages: links to the web,
// mail or phone go to the system's handlers instead. When the page's web process ends (a crash),
// its listeners are gone and the page is loaded again.
//
// Everything here runs on the GTK main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_context.hpp"
#include "host/custom_scheme.hpp"
#include "host/log_sink.hpp"
#include "host/opener.hpp"
#include "host/page_bridge.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace velkora::shell {

inline constexpr std::string_view page_scheme = "velkora";
inline constexpr std::string_view page_host = "app";

// True for "velkora://app/..." (no user, no port).
bool is_app_page_url(std::string_view url);

// Whether the machine has a GPU that GL can draw with: a DRM render node (/dev/dri/renderD*).
bool has_gpu_render_node();

// Sets, once for the process, the environment that the web processes start with (painting on the
// CPU where there is no GPU, the script engine's tiers); WebHost::create does it first. A program
// that starts processes on other threads before it makes its host calls this before it starts
// them: the environment must not change while another thread starts a process, which reads the
// environment's table as it is replaced.
void prepare_web_process_environment();

struct HostConfig {
    const AppContext* context = nullptr;  // must outlive the host; its asset table too
    std::vector<std::pair<std::string, Handler>> commands;  // the shell's own commands
    LogSink* log = &stderr_log_sink();
    // The target of the host's own records: the shell's (the simple shell's is its own).
    std::string log_target = "velkora_lib";
    UrlLauncher launcher = launch_with_system_handler;
    std::string window_label = "main";
    // Further schemes of the web view (secure and CORS-enabled like the page's own), answered on
    // worker threads.
    std::vector<CustomScheme> schemes;
};

class WebHost {
public:
    // Creates the window (hidden) and starts loading its page. Must be called after gtk_init.
    static std::expected<std::unique_ptr<WebHost>, std::string> create(HostConfig config);
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // Shows the window and gives it the focus.
    void show();
    // Sends a shell event to the page; `done` learns whether the page took it.
    void emit(std::string_view event, const nlohmann::json& payload,
              std::function<void(std::expected<void, std::string>)> done = {});
    // Whether the current page listens to `event`.
    bool page_listens(std::string_view event) const;

    // Asked when the window is to close (the user, or the page's window.close); answer true to
    // let it close. Without a handler the window closes.
    void set_close_request_handler(std::function<bool()> handler);
    // Called once the window is gone.
    void set_destroyed_handler(std::function<void()> handler);

    GtkWindow* window() const;
    WebKitWebView* web_view() const;
    const PageBridge& bridge() const;

    struct State;

private:
    explicit WebHost(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velkora::shell
