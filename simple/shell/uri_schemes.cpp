/*
 * Builds the "ext-page" scheme by handing both shared pointers to the full shell's handler along
 * with this shell's path rules.
 */
#include "simple/shell/uri_schemes.hpp"

namespace velkora::simple {

shell::CustomScheme simple_ext_page_scheme(std::shared_ptr<const shell::ExtensionPageRegistry> registry,
                                           std::shared_ptr<shell::CoreConnectionState> connection) {
    return shell::ext_page_custom_scheme(std::move(registry), std::move(connection), simple_ext_page_path_rules);
}

}  // namespace velkora::simple
