// One WebSocket text frame as the UI API server handles it: the JSON-RPC envelope (any text), then
// the dispatch of whatever method it names with whatever params it carries (rpc_context.hpp).
#include "rpc_context.hpp"
#include "support.hpp"

using namespace velkora;

void velkora::fuzz::set_up() { fuzz::init_rpc(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::RpcRig rig;
    rig.request(fuzz::text_of(data, size));
    return 0;
}
