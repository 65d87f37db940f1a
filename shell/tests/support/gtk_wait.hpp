#pragma once
// Waiting on the GTK main loop in tests, page scripts run from the test, and pictures of what the
// display shows.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace velkora::shell::testing {

// Runs the default main context until `done()` holds or the time is up; returns `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs `body` as an async function in the page's own script world (top frame) and returns the
// JSON form of what it returns; a thrown error or a rejected promise gives its message.
std::expected<nlohmann::json, std::string> run_page_script(WebKitWebView* view, std::string_view body,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The visible part of the web view as a PNG file.
std::expected<void, std::string> save_snapshot(WebKitWebView* view, const std::filesystem::path& path);

struct RootRegion {
    int x = 0, y = 0, width = 0, height = 0;
};
// A rectangle of the X screen as a PNG file (also windows of other processes).
std::expected<void, std::string> save_root_region(const RootRegion& region, const std::filesystem::path& path);
// The number of distinct colours in a rectangle of the X screen (1 for a blank window).
std::size_t distinct_colours(const RootRegion& region);

// Waits (the main loop running) until what `region` shows has settled: more than two colours, and
// as many for two seconds (a page loaded, its transitions run, a new size laid out).
void wait_until_settled(const RootRegion& region, std::chrono::milliseconds timeout = std::chrono::seconds(40));

// The folder where tests leave their pictures: <build folder of the tests>/artifacts.
std::filesystem::path artifact_dir();

}  // namespace velkora::shell::testing
