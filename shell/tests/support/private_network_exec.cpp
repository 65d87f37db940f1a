// Runs a command in a network namespace of its own with only the loopback interface up, so that
// the cores an end-to-end test starts have the fixed control port to themselves (a core of
// another test run on this machine does not answer them). Where the system does not allow a
// namespace, the command runs in the shared network.
//
//   private_network_exec <program> [arguments...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/core_process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: private_network_exec <program> [arguments...]\n");
        return 2;
    }
    if (!velkora::test::enter_private_network())
        std::fprintf(stderr, "private_network_exec: no private network here; using the shared one\n");
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "private_network_exec: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
