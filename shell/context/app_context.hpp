#pragma once
// The application context of the full shell `velkora`: identifier "com.velkora.desktop", product
// "Velkora" 3.0.1, the one window "main" (hidden at start, undecorated, 800 x 600, title
// "Velkora"), no content security policy, the product logo as window icon, the page permissions
// and the embedded web interface. The simple shell's context shares the identity and the window.

#include <expected>
#include <string>

#include "host/app_context.hpp"

namespace velkora::shell::context {

inline constexpr const char* identifier = "com.velkora.desktop";
inline constexpr const char* product_name = "Velkora";
inline constexpr const char* version = "3.0.1";

// The window "main" of both shells.
WindowConfig main_window();
// Identity, window, build and bundle settings, security and icon, shared by both shells; the
// package information, permissions and assets are each shell's own.
std::expected<AppContext, std::string> shared_context_values();

// The context of `velkora` around its asset table; no inputs besides the table, no side effects.
std::expected<AppContext, std::string> generated_context(const AssetTable& assets);
// The body of the thread that builds the context at start-up.
std::expected<AppContext, std::string> build_context_on_thread(const AssetTable& assets);
// Builds the context on a thread with an 8 MiB stack and waits for it.
std::expected<AppContext, std::string> create_context(const AssetTable& assets);

}  // namespace velkora::shell::context
