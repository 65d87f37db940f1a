#include "runtime/core_main.hpp"

int main(int argc, char** argv) { return velkora::runtime::core_main(argc, argv); }
