#pragma once
// The application context: the fixed description with which a shell hands itself to its web-view
// host (identity, package information, the window "main", security settings, the default window
// icon, the page permissions and the embedded web interface). Every value is a constant of the
// build; the context is built once per process, on a thread of its own with an 8 MiB stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/permissions.hpp"

namespace velkora::shell {

class AssetTable;

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH", optionally followed by "-pre.release" and "+build"; numbers without
// leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    std::string version_text;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;  // an application page, relative to the page origin
    std::string title;
    int width = 800;
    int height = 600;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
};

struct SecurityConfig {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_content_security_policy;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    bool global_api_object = false;  // the framework's script interface as a global of every page
    bool isolation_frame = false;
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, red, green, blue, alpha, rows from the top
};

struct AppContext {
    std::string identifier;
    std::string product_name;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;  // the web build folder, relative to the shell's source folder
    std::string dev_url;        // development builds only
    std::vector<std::string> bundle_icons;
    SecurityConfig security;
    RgbaImage default_window_icon;
    PermissionTable permissions;
    const AssetTable* assets = nullptr;

    const WindowConfig* window(std::string_view label) const;
};

using ContextBuilder = std::expected<AppContext, std::string> (*)(const AssetTable& assets);

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Runs `build` on a new thread with a stack of `stack_size` bytes and waits for it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot be created, and with
// "failed to create the application context: " and the cause when building fails.
std::expected<AppContext, std::string> build_context_on_new_thread(
    ContextBuilder build, const AssetTable& assets, std::size_t stack_size = context_thread_stack_size);

}  // namespace velkora::shell
