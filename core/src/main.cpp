#include "platform/allocator_tuning.hpp"
#include "runtime/core_main.hpp"

int main(int argc, char** argv) {
    // First, while the process has one thread: the allocator's settings hold for every arena.
    (void)velkora::platform::tune_allocator();
    return velkora::runtime::core_main(argc, argv);
}
