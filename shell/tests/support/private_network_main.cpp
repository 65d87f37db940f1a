// The entry of test programs that use the fixed control port: they run in a network of their own
// (support/display_session.hpp), so that a core of another test run on this machine neither
// answers them nor takes the port.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/display_session.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && !velkora::shell::testing::enter_private_network())
        std::fprintf(stderr, "no private network here; using the shared one\n");
    return RUN_ALL_TESTS();
}
