#include "host/web_host.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "context/asset_table.hpp"
#include "host/web_host_state.hpp"

namespace velkora::shell {

namespace {

constexpr std::size_t remembered_navigations = 32;

bool has_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && url.starts_with(scheme) && url[scheme.size()] == ':';
}

// The thread that runs GTK: the one that creates the hosts.
std::atomic<std::thread::id> gtk_thread{};

// Runs `work` on the GTK main thread: at once when called there, else from the main loop. (Not
// g_main_context_invoke from another thread: that runs the work on the calling thread whenever
// the main thread is not inside its loop at that moment.)
void run_on_main_thread(std::function<void()> work) {
    if (std::this_thread::get_id() == gtk_thread.load()) {
        work();
        return;
    }
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string reply_text(const CallResult& result) {
    CallValue answer = result ? CallValue{{"ok", true}, {"value", *result}} : CallValue{{"ok", false}, {"error", result.error()}};
    return answer.dump(-1, ' ', false, CallValue::error_handler_t::replace);
}

}  // namespace

// The scheme handler's link to its host, cut when the host goes (the web context may outlive it).
struct SchemeTarget {
    WebHost::State* state = nullptr;
};

bool is_app_page_url(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const bool ok = scheme && page_scheme == scheme && host && page_host == host && !g_uri_get_userinfo(uri) &&
                    g_uri_get_port(uri) == -1;
    g_uri_unref(uri);
    return ok;
}

void WebHost::State::log(LogLevel level, std::string message,
                         std::vector<std::pair<std::string, nlohmann::json>> fields) {
    LogRecord record;
    record.level = level;
    record.target = config.log_target;
    record.message = std::move(message);
    record.fields = std::move(fields);
    config.log->write(record);
}

std::expected<void, std::string> WebHost::State::open_outside(const std::string& url,
                                                              std::optional<std::string> program) {
    const Scope* scope = context.permissions.service_scope("opener");
    const Scope none;
    if (auto admitted = check_url_scope(scope ? *scope : none, url, program); !admitted) return admitted;
    if (!is_openable_url(url)) return std::unexpected("Not allowed to open url " + url);
    return config.launcher(url);
}

// Without a render node, Mesa draws GL in software (llvmpipe).
bool has_gpu_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir))
        if (g_str_has_prefix(name, "renderD")) found = true;
    g_dir_close(dir);
    return found;
}

namespace {

// What prepare_web_process_environment found and set, once for the process.
struct WebProcessEnvironment {
    bool gpu = false;
    bool cpu_painting_set = false;
    std::string script_engine_set;
};

// On a machine without a GPU, WebKit's painting through software GL is far slower than its own
// painting on the CPU, for the first frame above all, and holds more memory: the web processes,
// which take their settings from the environment they start with, then paint on the CPU (and
// still composite with GL). A choice already in the environment stays.
bool paint_on_cpu_without_gpu(bool gpu) {
    static constexpr const char* cpu_rendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (g_getenv(cpu_rendering) || gpu) return false;
    g_setenv(cpu_rendering, "1", FALSE);
    return true;
}

// The script engine's settings of the web processes, which take them from the environment they
// start with; a choice already in the environment stays. The pages' scripts run well on
// JavaScriptCore's first two tiers: the optimising compiler that follows them holds some 15 to
// 20 MiB of a page's web process from its start on, for a few per cent less processor time where
// a page is busiest (the live LED previews). And the engine's heap is collected from 8 MiB on
// instead of 32: a page at rest holds some 6 MiB less, and a page receiving the frame-colour
// events of live devices fewer of their texts waiting for a collection, for no start-up or
// processor time that could be told apart from before.
constexpr std::pair<const char*, const char*> script_engine_settings[] = {
    {"JSC_useDFGJIT", "false"},
    {"JSC_largeHeapSize", "8388608"},
};

// The settings it put in the environment, as NAME=VALUE separated by spaces.
std::string keep_script_engine_light() {
    std::string set;
    for (const auto& [name, value] : script_engine_settings) {
        if (g_getenv(name)) continue;
        g_setenv(name, value, FALSE);
        set += (set.empty() ? "" : " ") + std::string(name) + "=" + value;
    }
    return set;
}

const WebProcessEnvironment& web_process_environment() {
    static const WebProcessEnvironment prepared = [] {
        WebProcessEnvironment found;
        found.gpu = has_gpu_render_node();
        found.cpu_painting_set = paint_on_cpu_without_gpu(found.gpu);
        found.script_engine_set = keep_script_engine_light();
        return found;
    }();
    return prepared;
}

}  // namespace

void prepare_web_process_environment() { (void)web_process_environment(); }

namespace {

using State = WebHost::State;

// Without a GPU, compositing a page's layers means drawing the whole window through software GL
// for every frame that changes: three times the processor time of drawing only what changed (the
// device page's live preview: some 170 % of a core against 60 %), some 60 MiB more in each web
// process, and a shader compiled on the CPU for each kind of layer before it first shows. There
// the pages are drawn without compositing; what only the compositor draws in full, the blur behind
// a translucent box (dialog backdrops, menus, cards), is then drawn in part or not at all: the box
// keeps its colour.
void composite_only_on_gpu(State& state, WebKitSettings* settings, bool gpu) {
    if (gpu) return;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    state.log(LogLevel::info, "[window] no GPU render node: pages are drawn without compositing");
}

// A scrolling box of a page is drawn into the tiles of the page around it and scrolled on the
// page's main thread: on a compositing layer of its own, each such box held tiles of its own twice
// (painted, and as the compositor's texture), 10 to 20 MiB of the web process for the full page's
// device list and content.
void scroll_overflow_on_the_page(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "AsyncOverflowScrolling") == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

GError* scheme_error(std::string text) {
    return g_error_new_literal(g_quark_from_static_string("velkora-page-scheme"), 1, text.c_str());
}

void finish_with_error(WebKitURISchemeRequest* request, std::string text) {
    GError* error = scheme_error(std::move(text));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The body of a bridge request: the call's JSON text.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return std::string();
    // The page process hands the body over in full: the stream reads from memory.
    std::optional<std::string> text{std::in_place};
    char chunk[16384];
    for (;;) {
        GError* error = nullptr;
        const gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, &error);
        if (got < 0) {
            g_error_free(error);
            text.reset();
            break;
        }
        if (got == 0) break;
        text->append(chunk, static_cast<std::size_t>(got));
    }
    g_object_unref(body);
    return text;
}

// Answers a request of a scheme with `answer` (its body handed over, not copied).
void finish_with_answer(WebKitURISchemeRequest* request, SchemeResponse&& answer) {
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A page's call, posted by the relay script to the bridge address: the address carries the host's
// secret (only the relay's script world knows it) and the address of the document that sent the
// call. A call is judged local only when that document and the one the main frame shows are both
// the shell's own pages: requests and commits do not come in a fixed order.
void on_bridge_request(State& state, WebKitURISchemeRequest* request, GUri* uri) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* secret = g_uri_get_path(uri) + bridge_path.size();
    if (!method || g_strcmp0(method, "POST") != 0 || state.bridge_secret != secret) {
        finish_with_error(request, std::string("Unknown page address ") + webkit_uri_scheme_request_get_uri(request));
        return;
    }
    std::string document;
    if (const char* query = g_uri_get_query(uri)) {
        if (GHashTable* fields = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
            if (const auto* value = static_cast<const char*>(g_hash_table_lookup(fields, "document"))) document = value;
            g_hash_table_unref(fields);
        }
    }
    const bool local = is_app_page_url(state.committed_uri) && is_app_page_url(document);
    const Caller caller{state.config.window_label, state.config.window_label, local ? PageOrigin::local : PageOrigin::remote};
    g_object_ref(request);
    auto held = std::shared_ptr<WebKitURISchemeRequest>(
        request, [](WebKitURISchemeRequest* r) { run_on_main_thread([r] { g_object_unref(r); }); });
    Reply answer = [held](CallResult result) {
        // The relay of a document of another origin reads the answer too: its calls are judged
        // as coming from there.
        SchemeResponse response{200,
                                {{"Content-Type", "application/json; charset=utf-8"},
                                 {"Cache-Control", "no-store"},
                                 {"Access-Control-Allow-Origin", "*"}},
                                reply_text(result)};
        run_on_main_thread([held, response = std::move(response)]() mutable {
            finish_with_answer(held.get(), std::move(response));
        });
    };
    const std::optional<std::string> text = read_body(request);
    if (!text) {
        answer(std::unexpected(std::string("Malformed bridge message")));
        return;
    }
    state.bridge.receive(*text, caller, std::move(answer));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    State* state = static_cast<SchemeTarget*>(data)->state;
    if (!state) {
        finish_with_error(request, "The page host is closed");
        return;
    }
    const char* text = webkit_uri_scheme_request_get_uri(request);
    GUri* uri = g_uri_parse(text, G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) {
        finish_with_error(request, std::string("Malformed page address ") + text);
        return;
    }
    const char* host = g_uri_get_host(uri);
    if (!host || page_host != host || g_uri_get_userinfo(uri) || g_uri_get_port(uri) != -1) {
        finish_with_error(request, std::string("Unknown page address ") + text);
        g_uri_unref(uri);
        return;
    }
    const std::string path = g_uri_get_path(uri);
    if (path.starts_with(bridge_path)) {
        on_bridge_request(*state, request, uri);
        g_uri_unref(uri);
        return;
    }
    auto served = state->assets.serve(path);
    g_uri_unref(uri);
    if (!served) {
        state->log(LogLevel::error, "[window] page asset failed", {{"url", text}, {"err", served.error()}});
        finish_with_error(request, served.error());
        return;
    }
    for (const std::string& fallback : served->fallbacks)
        state->log(LogLevel::debug, "[window] page asset fallback", {{"path", path}, {"fallback", fallback}});
    // The body is the served file itself (for a hot file, the copy the server keeps): no bytes are
    // copied for the answer.
    auto* held = new std::shared_ptr<const ServedAsset>(std::move(served->asset));
    const std::string& content = (*held)->body;
    GBytes* bytes = g_bytes_new_with_free_func(
        content.data(), content.size(),
        [](gpointer data) { delete static_cast<std::shared_ptr<const ServedAsset>*>(data); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    const std::string& mime_type = (*held)->mime_type;
    std::string content_type = mime_type;
    if (content_type.starts_with("text/") || content_type == "application/javascript" ||
        content_type == "application/json" || content_type == "image/svg+xml")
        content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A further scheme: its handler runs on a thread of its own per request (it may wait, for the
// core link for instance); the answer goes back to the web view on the main thread.
void on_custom_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const SchemeHandler handler = *static_cast<SchemeHandler*>(data);
    SchemeRequest incoming;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) incoming.uri = uri;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer list) {
                std::string lower(name);
                for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
                static_cast<std::vector<std::pair<std::string, std::string>>*>(list)->emplace_back(std::move(lower), value);
            },
            &incoming.headers);
    }
    g_object_ref(request);
    std::thread([request, handler, incoming = std::move(incoming)] {
        auto answer = std::make_shared<SchemeResponse>(handler(incoming));
        run_on_main_thread([request, answer] {
            finish_with_answer(request, std::move(*answer));
            g_object_unref(request);
        });
    }).detach();
}

void remember_outside_navigation(State& state, std::string url, bool link_click) {
    state.outside_navigations.emplace_back(std::move(url), link_click);
    while (state.outside_navigations.size() > remembered_navigations) state.outside_navigations.pop_front();
}

bool take_link_click(State& state, std::string_view url) {
    for (auto it = state.outside_navigations.rbegin(); it != state.outside_navigations.rend(); ++it) {
        if (it->first != url) continue;
        const bool link = it->second;
        state.outside_navigations.erase(std::next(it).base());
        return link;
    }
    return false;
}

void hand_to_opener(State& state, const std::string& url) {
    if (auto opened = state.open_outside(url, std::nullopt); !opened)
        state.log(LogLevel::warn, "[window] failed to open link", {{"url", url}, {"err", opened.error()}});
}

// The main frame's guard: the navigation decision does not tell which frame navigates, so every
// navigation to an outside address is allowed there (frames inside the page may show other pages)
// and remembered; the main frame's response, failure and commit are what the guard acts on.
void keep_main_frame_home(State& state, const std::string& url) {
    const bool link_click = take_link_click(state, url);
    state.log(LogLevel::info, "[window] kept the window on its own pages", {{"url", url}});
    if (link_click && is_openable_url(url)) hand_to_opener(state, url);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* state = static_cast<State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
        const char* target = request ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string url = target ? target : "";
        if (is_app_page_url(url)) return FALSE;
        webkit_policy_decision_ignore(decision);
        keep_main_frame_home(*state, url);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = target ? target : "";
    const bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The shell opens no second window: the address goes to the system's handler instead.
        webkit_policy_decision_ignore(decision);
        if ((link_click || webkit_navigation_action_is_user_gesture(action)) && is_openable_url(url))
            hand_to_opener(*state, url);
        return TRUE;
    }
    if (is_app_page_url(url)) return FALSE;
    if (has_scheme(url, "mailto") || has_scheme(url, "tel")) {
        // No frame shows these; a click on such a link goes to the system's handler.
        webkit_policy_decision_ignore(decision);
        if (link_click) hand_to_opener(*state, url);
        return TRUE;
    }
    remember_outside_navigation(*state, url, link_click);
    return FALSE;
}

// A main-frame load that failed: for an outside address the page stays as it was, without the
// web view's error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string url = failing_uri ? failing_uri : "";
    if (is_app_page_url(url)) return FALSE;
    // A response the guard refused ends here too; it was handled then.
    if (std::none_of(state->outside_navigations.begin(), state->outside_navigations.end(),
                     [&](const auto& entry) { return entry.first == url; }))
        return TRUE;
    keep_main_frame_home(*state, url);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the listeners of the one before are gone.
    state->listeners.clear();
    const char* committed = webkit_web_view_get_uri(view);
    state->committed_uri = committed ? committed : "";
    if (committed && is_app_page_url(committed)) return;
    // Something without a response of its own (about:blank, data:) took the main frame: back to
    // the shell's page.
    state->log(LogLevel::warn, "[window] left its own pages; loading the page again", {{"url", committed ? committed : ""}});
    const std::string start = std::string(page_scheme) + "://" + std::string(page_host) + "/" + state->window_config.url;
    webkit_web_view_load_uri(view, start.c_str());
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (event->type == GDK_BUTTON_PRESS)
        state->last_press = State::Press{event->button, static_cast<gint>(event->x_root),
                                         static_cast<gint>(event->y_root), event->time};
    return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    const bool close = !state->close_handler || state->close_handler();
    return close ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->window = nullptr;
    state->view = nullptr;
    if (state->destroyed_handler) state->destroyed_handler();
}

// The page's process ended: nothing listens in the window any more, and the page is loaded again
// (a process the shell itself ended is left so).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->listeners.clear();
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                          : "ended by the shell";
    state->log(LogLevel::error, "[window] web process ended", {{"reason", why}});
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const std::string start = std::string(page_scheme) + "://" + std::string(page_host) + "/" + state->window_config.url;
    webkit_web_view_load_uri(view, start.c_str());
}

GdkPixbuf* icon_pixbuf(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

std::string join_path(const char* base, std::string_view leaf) {
    gchar* path = g_build_filename(base, std::string(leaf).c_str(), nullptr);
    std::string text = path;
    g_free(path);
    return text;
}

}  // namespace

std::expected<std::unique_ptr<WebHost>, std::string> WebHost::create(HostConfig config) {
    if (!config.context || !config.context->assets) return std::unexpected(std::string("The host needs an application context"));
    const WindowConfig* window_config = config.context->window(config.window_label);
    if (!window_config)
        return std::unexpected("The application context has no window " + config.window_label);
    if (!config.log) config.log = &stderr_log_sink();
    if (!config.launcher) config.launcher = launch_with_system_handler;
    gtk_thread.store(std::this_thread::get_id());

    auto state = std::make_unique<State>(std::move(config), *window_config);
    for (auto& [name, handler] : state->config.commands) state->bridge.add_command(name, handler);
    add_page_services(*state);
    State& s = *state;
    s.cancellable = g_cancellable_new();
    // Before the first web process starts.
    const WebProcessEnvironment& environment = web_process_environment();
    const bool gpu = environment.gpu;
    if (environment.cpu_painting_set)
        s.log(LogLevel::info, "[window] no GPU render node: pages are painted on the CPU");
    if (!environment.script_engine_set.empty())
        s.log(LogLevel::debug, "[window] pages' script engine: " + environment.script_engine_set);

    // Web data of both shells lives under the shared identifier.
    const std::string data_dir = join_path(g_get_user_data_dir(), s.context.identifier);
    const std::string cache_dir = join_path(g_get_user_cache_dir(), s.context.identifier);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    s.web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    s.scheme_target = new SchemeTarget{&s};
    webkit_web_context_register_uri_scheme(s.web_context, std::string(page_scheme).c_str(), on_scheme_request,
                                           s.scheme_target,
                                           [](gpointer target) { delete static_cast<SchemeTarget*>(target); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page_scheme).c_str());
    for (const CustomScheme& scheme : s.config.schemes) {
        webkit_web_context_register_uri_scheme(s.web_context, scheme.name.c_str(), on_custom_scheme_request,
                                               new SchemeHandler(scheme.handler),
                                               [](gpointer handler) { delete static_cast<SchemeHandler*>(handler); });
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
    }

    s.content = webkit_user_content_manager_new();
    const std::string api = page_api_script(s.os);
    WebKitUserScript* page_script = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(s.content, page_script);
    webkit_user_script_unref(page_script);
    const std::string relay = bridge_relay_script(std::string(page_scheme) + "://" + std::string(page_host) +
                                                  std::string(bridge_path) + s.bridge_secret);
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        bridge_world_name, nullptr, nullptr);
    webkit_user_content_manager_add_script(s.content, relay_script);
    webkit_user_script_unref(relay_script);

    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager",
                                          s.content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_javascript(settings, !s.window_config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    scroll_overflow_on_the_page(settings);
    composite_only_on_gpu(s, settings, gpu);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    g_signal_connect(s.view, "load-failed", G_CALLBACK(on_load_failed), &s);
    g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_press), &s);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    s.window = GTK_WIDGET(window);
    const WindowConfig& w = s.window_config;
    gtk_window_set_title(window, w.title.c_str());
    gtk_window_set_role(window, w.label.c_str());
    gtk_window_set_default_size(window, w.width, w.height);
    if (!w.decorations && w.resizable) {
        // No system frame, yet resize edges and a shadow, the standard GTK way: client-side
        // decorations whose title bar is an empty widget that is never shown (the page draws its
        // own title bar).
        gtk_window_set_titlebar(window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
        gtk_window_set_decorated(window, TRUE);
    } else {
        gtk_window_set_decorated(window, w.decorations);
    }
    gtk_window_set_resizable(window, w.resizable);
    gtk_window_set_deletable(window, w.closable);
    gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
    gtk_window_set_keep_above(window, w.always_on_top);
    gtk_window_set_keep_below(window, w.always_on_bottom);
    gtk_window_set_accept_focus(window, w.focusable);
    gtk_window_set_focus_on_map(window, w.focus);
    if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (w.visible_on_all_workspaces) gtk_window_stick(window);
    if (w.maximized) gtk_window_maximize(window);
    if (w.fullscreen) gtk_window_fullscreen(window);
    if (GdkPixbuf* icon = icon_pixbuf(s.context.default_window_icon)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &s);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &s);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.view));
    gtk_widget_show(GTK_WIDGET(s.view));
    gtk_widget_grab_focus(GTK_WIDGET(s.view));

    const std::string start = std::string(page_scheme) + "://" + std::string(page_host) + "/" + w.url;
    webkit_web_view_load_uri(s.view, start.c_str());
    if (w.visible) gtk_window_present(window);
    return std::unique_ptr<WebHost>(new WebHost(std::move(state)));
}

WebHost::WebHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebHost::~WebHost() {
    State& s = *state_;
    g_cancellable_cancel(s.cancellable);
    s.scheme_target->state = nullptr;
    g_signal_handlers_disconnect_by_data(s.content, &s);
    if (s.view) g_signal_handlers_disconnect_by_data(s.view, &s);
    if (s.window) {
        g_signal_handlers_disconnect_by_data(s.window, &s);
        gtk_widget_destroy(s.window);
    }
    g_object_unref(s.content);
    g_object_unref(s.web_context);
    g_object_unref(s.cancellable);
}

void WebHost::show() {
    if (!state_->window) return;
    gtk_widget_show(state_->window);
    gtk_window_present(GTK_WINDOW(state_->window));
}

namespace {

struct EmitJob {
    std::function<void(std::expected<void, std::string>)> done;
};

void on_event_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EmitJob> job(static_cast<EmitJob*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    std::expected<void, std::string> outcome;
    if (error) {
        outcome = std::unexpected(std::string(error->message));
        g_error_free(error);
    }
    if (job->done) job->done(std::move(outcome));
}

}  // namespace

void WebHost::emit(std::string_view event, const nlohmann::json& payload,
                   std::function<void(std::expected<void, std::string>)> done) {
    State& s = *state_;
    if (!s.view) {
        if (done) done(std::unexpected(std::string("The window is closed")));
        return;
    }
    const std::string script = event_dispatch_call(event, script_literal(payload));
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), bridge_world_name,
                                        nullptr, s.cancellable, on_event_evaluated, new EmitJob{std::move(done)});
}

bool WebHost::page_listens(std::string_view event) const {
    for (const auto& [id, name] : state_->listeners)
        if (name == event) return true;
    return false;
}

void WebHost::set_close_request_handler(std::function<bool()> handler) { state_->close_handler = std::move(handler); }

void WebHost::set_destroyed_handler(std::function<void()> handler) { state_->destroyed_handler = std::move(handler); }

GtkWindow* WebHost::window() const { return state_->window ? GTK_WINDOW(state_->window) : nullptr; }

WebKitWebView* WebHost::web_view() const { return state_->view; }

const PageBridge& WebHost::bridge() const { return state_->bridge; }

}  // namespace velkora::shell
