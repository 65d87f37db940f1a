// `velkora-simple`, the simple desktop shell.

#include "simple/shell/simple_app.hpp"

int main(int argc, char** argv) { return velkora::simple::run_velkora_simple(argc, argv); }
