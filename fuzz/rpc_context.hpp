#pragma once
// The UI API in process, for the request and method targets: `handle_ws_request` with the real
// router and methods, over a device manager with the real lighting engine, two stand-in devices
// (fake controllers on fake enumerators) and the real effect catalogue of a few Lua effect
// plugins, all inside the scratch folder. Every input gets a fresh rig, so that what an input
// does never depends on the inputs before it; the plugin catalogue is put back between inputs.
//
// The environment is isolated (support.hpp), and no display, bus or sound server is found: PATH
// holds no program, so the methods that open folders fail instead of starting a file manager.

#include <memory>
#include <string>
#include <string_view>

namespace velkora::fuzz {

// Once, from the target's `set_up`.
void init_rpc();

class RpcRig {
public:
    RpcRig();
    ~RpcRig();
    RpcRig(const RpcRig&) = delete;
    RpcRig& operator=(const RpcRig&) = delete;

    // One request text in; the reply, after the checks that every reply passes: one JSON object
    // with "jsonrpc" "2.0", the request's id, and either a result or an error with a code and a
    // text; no method threw; every event published meanwhile is one JSON notification.
    std::string request(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velkora::fuzz
