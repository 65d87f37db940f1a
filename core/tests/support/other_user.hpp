#pragma once
// For tests that need a peer of another user: called in a forked child of a root test process,
// it becomes user 65534 and connects to 127.0.0.1:port, ending the child with status 2 (no
// setuid) or 3 (no connection) on failure. Only async-signal-safe calls, so it is safe after
// fork in a threaded process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace velkora::test {

inline constexpr unsigned kOtherUid = 65534;

inline int connect_loopback_as_other_user(std::uint16_t port) {
    if (::setuid(kOtherUid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(0x7f000001);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    return fd;
}

}  // namespace velkora::test
