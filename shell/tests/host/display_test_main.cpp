// The display tests run on a private X server and session bus that this process starts before GTK,
// in a network of their own.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "support/display_session.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing) return RUN_ALL_TESTS();

    if (!velkora::shell::testing::enter_private_network())
        std::fprintf(stderr, "display tests: no private network here; using the shared one\n");
    auto session = velkora::shell::testing::DisplaySession::start();
    if (!session) {
        std::fprintf(stderr, "cannot start the test display: %s\n", session.error().c_str());
        return 1;
    }
    velkora::shell::testing::display_session = session->get();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "GTK cannot open the display %s\n", (*session)->display().c_str());
        return 1;
    }
    const int status = RUN_ALL_TESTS();
    velkora::shell::testing::display_session = nullptr;
    return status;
}
