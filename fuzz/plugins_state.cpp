// plugins.json: the enabled state of every plugin, per kind.
#include "api/plugin_state.hpp"
#include "support.hpp"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_record_text<api::PluginsStateDto>(fuzz::text_of(data, size));
    return 0;
}
