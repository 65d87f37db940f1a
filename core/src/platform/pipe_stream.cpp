/*
 * Puts a `FILE*` over a pipe end by way of fopencookie, whose callbacks do the reading, writing
 * and closing. open_pipe_stream makes the descriptor non-blocking and hands a heap-made cookie to
 * the stream. From then on stdio drives read_pipe or write_pipe, which try the pipe first and,
 * where it is not ready, poll for one slice and ask the owner again. close_pipe ends the life of
 * both descriptor and cookie.
 */
#include "platform/pipe_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace velkora::platform {

namespace {

struct PipeCookie {
    int fd = -1;
    PipeStreamOwner owner;
    int slice_ms = 20;

    // True once the owner gives up, after its `on_stop`.
    bool stopping() const {
        if (owner.should_stop == nullptr || !owner.should_stop(owner.context)) return false;
        // This runs again at each later check while `should_stop` still holds, so `on_stop` must
        // bear repeated calls.
        if (owner.on_stop != nullptr) owner.on_stop(owner.context);
        return true;
    }

    void wait(short events) const {
        pollfd ready{fd, events, 0};
        (void)::poll(&ready, 1, slice_ms);
    }
};

ssize_t read_pipe(void* cookie, char* buffer, size_t size) {
    const auto* c = static_cast<PipeCookie*>(cookie);
    for (;;) {
        if (c->stopping()) {
            errno = EINTR;
            return -1;
        }
        const ssize_t n = ::read(c->fd, buffer, size);
        // Zero passes through as the end of the stream: the write ends are closed and the pipe is
        // empty.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        c->wait(POLLIN);
    }
}

// The count written; less than `size` (with errno set) is the stream's error.
ssize_t write_pipe(void* cookie, const char* buffer, size_t size) {
    const auto* c = static_cast<PipeCookie*>(cookie);
    size_t written = 0;
    while (written < size) {
        if (c->stopping()) {
            errno = EPIPE;
            break;
        }
        // The pipe may take a part: if 4096 of 10000 bytes go in, the next try offers the other
        // 5904 from offset 4096.
        const ssize_t n = ::write(c->fd, buffer + written, size - written);
        if (n >= 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        c->wait(POLLOUT);
    }
    return static_cast<ssize_t>(written);
}

int seek_pipe(void*, off64_t*, int) {
    errno = ESPIPE;
    return -1;
}

int close_pipe(void* cookie) {
    auto* c = static_cast<PipeCookie*>(cookie);
    const int result = ::close(c->fd);
    delete c;
    return result;
}

}  // namespace

std::FILE* open_pipe_stream(OwnedFd fd, bool reading, PipeStreamOwner owner, std::chrono::milliseconds slice) {
    if (auto made = set_nonblocking(fd.get()); !made) return nullptr;
    auto* cookie = new (std::nothrow) PipeCookie{fd.get(), owner, static_cast<int>(slice.count())};
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t functions{};
    functions.read = reading ? &read_pipe : nullptr;
    functions.write = reading ? nullptr : &write_pipe;
    functions.seek = &seek_pipe;
    functions.close = &close_pipe;
    std::FILE* stream = ::fopencookie(cookie, reading ? "r" : "w", functions);
    if (stream == nullptr) {
        // `fd` still owns the descriptor here and closes it on return, so the cookie is all there
        // is to free.
        delete cookie;
        return nullptr;
    }
    (void)fd.release();  // the stream's now
    return stream;
}

bool shell_available() { return ::access("/bin/sh", X_OK) == 0; }

}  // namespace velkora::platform
