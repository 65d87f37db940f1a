// registry.json of the plugin storage.
#include "api/plugin_state.hpp"
#include "support.hpp"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_record_text<api::RegistryIndex>(fuzz::text_of(data, size));
    return 0;
}
