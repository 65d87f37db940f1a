#pragma once
// `io.popen` and `os.execute` of the plugin states. The command runs in a shell (/bin/sh -c), as
// Lua's own functions run it, but it is started through the platform's spawn (no descriptor of
// the core inherited, a process group of its own, ended with the core) and waited for in short
// slices: once the call in progress is to end (its plugin stopping, or its interrupt due), the
// command's whole process group is ended, and the call with it. A state that closes ends the
// commands it still has.
//
// What a script sees is Lua's own: `os.execute()` tells whether there is a shell, and
// `os.execute(command)` and the close of a popen file give true or fail, "exit" or "signal", and
// the code; `io.popen(command, mode)` ("r" or "w") gives a file of Lua's io library, whose read,
// lines, write, flush, setvbuf and close are the library's. The command's standard error is the
// core's; its other standard stream is /dev/null. A read or write that the end of the call
// interrupts fails as Lua's file functions fail (nil, the message, the error number) before the
// call itself is ended.

#include <lua.hpp>

namespace velkora::plugin::lua {

// Replaces io.popen and os.execute in a state whose io and os libraries are open. Raises like
// the Lua API (call it inside a protected body).
void install_child_process_functions(lua_State* L);

}  // namespace velkora::plugin::lua
