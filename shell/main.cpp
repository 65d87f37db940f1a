// `velkora`, the full desktop shell.

#include "api/shell_app.hpp"

int main(int argc, char** argv) { return velkora::shell::run_velkora(argc, argv); }
