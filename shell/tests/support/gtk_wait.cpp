/*
 * Lets a test wait for GTK and WebKit work without stopping the main loop that does it.
 * `spin_until` runs the loop on the calling thread until a condition holds; page scripts and web
 * view snapshots start an asynchronous call and spin until its callback has filled a
 * heap-allocated job. The screen helpers read the root window instead, so they see what the X
 * server shows, and `wait_until_settled` samples it until the number of colours stops changing.
 */
#include "support/gtk_wait.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <set>

namespace velkora::shell::testing {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Wakes at least every 10 ms to look at the clock.
        bool fired = false;
        const guint tick = g_timeout_add(
            10,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        g_main_context_iteration(nullptr, TRUE);
        // An unfired timer still points at `fired` in this scope, so it must go before the next
        // round. A fired one has removed itself, and removing it again would draw a GLib warning.
        if (!fired) g_source_remove(tick);
    }
    return true;
}

namespace {

struct ScriptJob {
    std::optional<std::expected<nlohmann::json, std::string>> result;
};

void on_script_done(GObject* source, GAsyncResult* async_result, gpointer data) {
    auto* job = static_cast<ScriptJob*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async_result, &error);
    if (!value) {
        job->result = std::unexpected(std::string(error ? error->message : "script failed"));
        g_clear_error(&error);
        return;
    }
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        // With exceptions off, a parse error gives a discarded value, so it throws nothing through
        // the C code that called this.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (parsed.is_discarded())
            job->result = std::unexpected(std::string("script result is not JSON"));
        else
            job->result = std::move(parsed);
    } else {
        // A body that returns nothing makes JSON.stringify give undefined, which is not a string
        // and is reported as null.
        job->result = nlohmann::json(nullptr);
    }
    g_object_unref(value);
}

}  // namespace

std::expected<nlohmann::json, std::string> run_page_script(WebKitWebView* view, std::string_view body,
                                                           std::chrono::milliseconds timeout) {
    // The body becomes an async function, so it may use await and return. `return {a: 1}` comes
    // back as the text {"a":1} and is parsed into an object.
    const std::string wrapped =
        "return JSON.stringify(await (async () => {\n" + std::string(body) + "\n})());";
    // The job lives until its callback, which a cancelled call still gets.
    auto job = std::make_shared<ScriptJob>();
    GCancellable* cancellable = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // This heap copy of the shared pointer is freed when the callback ends, so the job
            // stays valid even if the caller has given up by then.
            std::unique_ptr<std::shared_ptr<ScriptJob>> owner(static_cast<std::shared_ptr<ScriptJob>*>(data));
            on_script_done(source, result, owner->get());
        },
        new std::shared_ptr<ScriptJob>(job));
    const bool answered = spin_until([&] { return job->result.has_value(); }, timeout);
    if (!answered) {
        // Cancelling brings the callback on, and the second wait gives it time to run before this
        // returns. A result that arrives now is still reported as a timeout.
        g_cancellable_cancel(cancellable);
        spin_until([&] { return job->result.has_value(); }, std::chrono::seconds(10));
    }
    g_object_unref(cancellable);
    if (!answered) return std::unexpected(std::string("page script timed out"));
    return std::move(*job->result);
}

namespace {

struct SnapshotJob {
    bool done = false;
    std::expected<void, std::string> result;
    std::filesystem::path path;
};

}  // namespace

std::expected<void, std::string> save_snapshot(WebKitWebView* view, const std::filesystem::path& path) {
    auto* job = new SnapshotJob{false, {}, path};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* snapshot_job = static_cast<SnapshotJob*>(data);
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                snapshot_job->result = std::unexpected(std::string(error ? error->message : "snapshot failed"));
                g_clear_error(&error);
            } else {
                std::filesystem::create_directories(snapshot_job->path.parent_path());
                if (cairo_surface_write_to_png(surface, snapshot_job->path.c_str()) != CAIRO_STATUS_SUCCESS)
                    snapshot_job->result = std::unexpected(std::string("cannot write the snapshot"));
                cairo_surface_destroy(surface);
            }
            snapshot_job->done = true;
        },
        job);
    // On a timeout the job is not deleted, because the callback may still come and write into it.
    if (!spin_until([job] { return job->done; }, std::chrono::seconds(15)))
        return std::unexpected(std::string("snapshot timed out"));
    auto result = job->result;
    delete job;
    return result;
}

namespace {

// Whatever covers the region on the screen is in the picture. The result is null on failure and
// otherwise the caller's to unref.
GdkPixbuf* grab(const RootRegion& region) {
    return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), region.x, region.y, region.width, region.height);
}

}  // namespace

std::expected<void, std::string> save_root_region(const RootRegion& region, const std::filesystem::path& path) {
    GdkPixbuf* pixbuf = grab(region);
    if (!pixbuf) return std::unexpected(std::string("cannot read the screen"));
    std::filesystem::create_directories(path.parent_path());
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "cannot save the picture";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return {};
}

std::size_t distinct_colours(const RootRegion& region) {
    GdkPixbuf* pixbuf = grab(region);
    if (!pixbuf) return 0;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
            // Rows are `stride` bytes apart, which can be more than width times channels because
            // of padding. Red 255, green 128, blue 0 packs to 0xFF8000; alpha is left out.
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
        }
    g_object_unref(pixbuf);
    return colours.size();
}

void wait_until_settled(const RootRegion& region, std::chrono::milliseconds timeout) {
    std::size_t colours = 0;
    int unchanged = 0;
    spin_until(
        [&] {
            // This condition never holds, so the inner call just keeps the main loop running for
            // 500 ms before each sample.
            spin_until([] { return false; }, std::chrono::milliseconds(500));
            const std::size_t now = distinct_colours(region);
            // A count of 2 or less never counts as settled. Samples of 1, 40, 40, 40, 40, 40 make
            // `unchanged` 0, 0, 1, 2, 3, 4, so the wait ends at the sixth, after about 3 s. A
            // timeout ends it without telling the caller.
            unchanged = now > 2 && now == colours ? unchanged + 1 : 0;
            colours = now;
            return unchanged >= 4;
        },
        timeout);
}

std::filesystem::path artifact_dir() { return std::filesystem::path(VELKORA_SHELL_TEST_ARTIFACTS); }

}  // namespace velkora::shell::testing
