#include "plugin/lua/child_process.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/pipe_stream.hpp"
#include "platform/spawn.hpp"
#include "plugin/lua/vm.hpp"

namespace velkora::plugin::lua {

namespace {

// The command in a shell, as Lua's popen and system run it.
platform::SpawnRequest shell_request(const char* command) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", command};
    request.inherit_stderr = true;
    request.end_with_program = true;
    return request;
}

// How a wait for a command ended: with its wait status, with the end of the call (the command's
// group ended), or failed (errno in `error`).
struct CommandEnd {
    int status = -1;
    int error = 0;
    bool call_ended = false;
};

// Waits for the child in slices. Once the call is to end, or the state is closing (nothing is
// waited for then), the child's group is ended.
CommandEnd wait_command(lua_State* L, platform::SpawnedChild& child) {
    for (;;) {
        auto ended = child.reap_if_ended();
        if (!ended) return CommandEnd{-1, ECHILD, false};
        if (*ended) return CommandEnd{**ended, 0, false};
        const bool closing = state_closing(L);
        if (closing || call_should_end(L)) {
            child.kill_and_wait();
            return CommandEnd{-1, 0, !closing};
        }
        (void)child.wait_ended_for(kWaitSlice);
    }
}

CommandEnd run_command(lua_State* L, const char* command) noexcept {
    try {
        int os_error = 0;
        auto child = platform::SpawnedChild::spawn(shell_request(command), &os_error);
        if (!child) return CommandEnd{-1, os_error != 0 ? os_error : EAGAIN, false};
        return wait_command(L, *child);
    } catch (...) {
        return CommandEnd{-1, ENOMEM, false};
    }
}

// Pushes what os.execute and the close of a popen file give for the end of a command.
int push_command_result(lua_State* L, const CommandEnd& end) {
    errno = end.error;
    return luaL_execresult(L, end.status);
}

int os_execute(lua_State* L) {
    const char* command = luaL_optstring(L, 1, nullptr);
    if (command == nullptr) {
        lua_pushboolean(L, platform::shell_available() ? 1 : 0);
        return 1;
    }
    const CommandEnd end = run_command(L, command);
    if (end.call_ended) end_call(L);
    return push_command_result(L, end);
}

// ---- io.popen ------------------------------------------------------------------------------------

struct Command;

// A popen file: Lua's own file record first, so that the io library takes it as one of its files.
struct PopenFile {
    luaL_Stream stream;
    Command* command;
};

// The command behind a popen file; the stream asks it whether to give up a wait.
struct Command {
    platform::SpawnedChild child;
    lua_State* main = nullptr;  // the state's main thread, which outlives every file of it
};

bool command_should_stop(void* context) {
    auto* command = static_cast<Command*>(context);
    return call_should_end(command->main) || state_closing(command->main);
}

// The stream gave up a wait: the command's group ends, and the call as soon as it runs on.
void end_command(void* context) {
    auto* command = static_cast<Command*>(context);
    command->child.end_group();
    end_call_soon(command->main);
}

// Starts the command with a pipe to (`reading`: from) it; fills `file` in, or gives errno.
int open_command(lua_State* main, const char* text, bool reading, PopenFile& file) noexcept {
    try {
        platform::SpawnRequest request = shell_request(text);
        request.pipe_stdout = reading;
        request.pipe_stdin = !reading;
        int os_error = 0;
        auto child = platform::SpawnedChild::spawn(request, &os_error);
        if (!child) return os_error != 0 ? os_error : EAGAIN;
        platform::OwnedFd pipe = reading ? child->take_stdout() : child->take_stdin();
        auto* command = new Command{std::move(*child), main};
        std::FILE* stream = platform::open_pipe_stream(std::move(pipe), reading,
                                                       {&command_should_stop, &end_command, command}, kWaitSlice);
        if (stream == nullptr) {
            const int error = errno != 0 ? errno : ENOMEM;
            command->child.kill_and_wait();
            delete command;
            return error;
        }
        file.stream.f = stream;
        file.command = command;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

// Closes the stream (flushing what was written), then waits for the command.
CommandEnd close_command(lua_State* L, PopenFile& file) noexcept {
    try {
        std::fclose(file.stream.f);
        file.stream.f = nullptr;
        Command* command = std::exchange(file.command, nullptr);
        const CommandEnd end = wait_command(L, command->child);
        delete command;
        return end;
    } catch (...) {
        return CommandEnd{-1, ENOMEM, false};
    }
}

int popen_close(lua_State* L) {
    auto* file = static_cast<PopenFile*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    const CommandEnd end = close_command(L, *file);
    if (end.call_ended) end_call(L);
    return push_command_result(L, end);
}

bool popen_mode(const char* mode) { return (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0'; }

int io_popen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    auto* file = static_cast<PopenFile*>(lua_newuserdatauv(L, sizeof(PopenFile), 0));
    file->stream.f = nullptr;
    file->stream.closef = nullptr;  // closed until the command runs
    file->command = nullptr;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    luaL_argcheck(L, popen_mode(mode), 2, "invalid mode");
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    const int error = open_command(main, command, mode[0] == 'r', *file);
    if (error != 0) {
        errno = error;
        return luaL_fileresult(L, 0, command);
    }
    file->stream.closef = &popen_close;
    return 1;
}

}  // namespace

void install_child_process_functions(lua_State* L) {
    lua_getglobal(L, LUA_IOLIBNAME);
    lua_pushcfunction(L, io_popen);
    lua_setfield(L, -2, "popen");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_OSLIBNAME);
    lua_pushcfunction(L, os_execute);
    lua_setfield(L, -2, "execute");
    lua_pop(L, 1);
}

}  // namespace velkora::plugin::lua
