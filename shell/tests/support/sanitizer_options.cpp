// Defaults of the sanitizers for the shell test programs (the environment may add to them): the
// project's leak suppressions, and UBSan reports with a stack trace and the project's UBSan
// suppressions.

extern "C" {

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "suppressions=" VELKORA_LSAN_SUPPRESSIONS;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:suppressions=" VELKORA_UBSAN_SUPPRESSIONS;
}

}
