#pragma once
// The application context of the simple shell `velkora-simple`: the identity, window and security
// of the full shell (so both share their folders and their single-instance lock), its own package
// information ("Velkora Desktop (Simple)", `velkora-simple`), its own page access table and its
// embedded simple web interface.

#include <expected>
#include <string>

#include "host/app_context.hpp"

namespace velkora::simple::context {

std::expected<shell::AppContext, std::string> generated_context(const shell::AssetTable& assets);
std::expected<shell::AppContext, std::string> build_context_on_thread(const shell::AssetTable& assets);
std::expected<shell::AppContext, std::string> create_context(const shell::AssetTable& assets);

}  // namespace velkora::simple::context
