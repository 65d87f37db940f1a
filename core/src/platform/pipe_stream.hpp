#pragma once
// A C stdio stream over this process's end of a pipe to a child, for code that hands out a
// `FILE*` (a script's popen file) but must not block without end: every wait for the pipe is a
// slice of at most `slice`, and before each read, write and slice the stream asks its owner
// whether to give up. Once `should_stop` holds it runs `on_stop` (which ends the child, say) and
// fails the read (EINTR) or the write (EPIPE) as a pipe fails. Seeking fails with ESPIPE; closing
// the stream closes the descriptor.

#include <chrono>
#include <cstdio>

#include "platform/loopback_tcp.hpp"

namespace velkora::platform {

struct PipeStreamOwner {
    bool (*should_stop)(void* context) = nullptr;
    void (*on_stop)(void* context) = nullptr;
    void* context = nullptr;
};

// A stream for reading ("r") or writing ("w") the pipe end `fd`, which it owns (it is made
// non-blocking); null with errno set when no stream could be made (the descriptor is closed).
std::FILE* open_pipe_stream(OwnedFd fd, bool reading, PipeStreamOwner owner, std::chrono::milliseconds slice);

// Whether /bin/sh, the shell of popen and system, can be run.
bool shell_available();

}  // namespace velkora::platform
