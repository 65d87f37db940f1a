#include "support.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <system_error>

namespace velkora::fuzz {

namespace fs = std::filesystem;

std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

namespace {

struct Scratch {
    fs::path dir;
    Scratch() {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "velkora-fuzz-XXXXXX").string();
        if (ec || ::mkdtemp(pattern.data()) == nullptr) finding("no scratch folder", pattern);
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

const fs::path& scratch_dir() {
    static const Scratch scratch;
    return scratch.dir;
}

void clear_dir(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removed;
        // Folders a test made unreadable are opened up again first.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, removed);
        fs::remove_all(it->path(), removed);
    }
}

namespace {

void isolate_environment() {
    const fs::path& root = scratch_dir();
    const auto set = [&](const char* name, const fs::path& dir) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        ::setenv(name, dir.c_str(), 1);
    };
    set("HOME", root / "home");
    set("XDG_CONFIG_HOME", root / "home/.config");
    set("XDG_DATA_HOME", root / "home/.local/share");
    set("XDG_CACHE_HOME", root / "home/.cache");
    set("XDG_RUNTIME_DIR", root / "run");
    set("TMPDIR", root / "tmp");
    set("PATH", root / "bin");
    // No window system, no session bus, no sound server: those back-ends report "unavailable".
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "VELKORA_LOG"})
        ::unsetenv(name);
}

}  // namespace

__attribute__((weak)) void set_up() {}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_alone(const fs::path& dir, std::string_view name, std::string_view text) {
    fs::create_directories(dir);
    clear_dir(dir);
    write_file(dir / name, text);
}

void finding(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "\n==== fuzz finding: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();
}

namespace {

// Takes a decimal number (no sign, no leading zero unless it is 0) off the front of `text`.
bool take_number(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || (n > 1 && text[0] == '0')) return false;
    text.remove_prefix(n);
    return true;
}

}  // namespace

void require_positioned(std::string_view error) {
    const auto at = error.rfind(" at line ");
    bool ok = at != std::string_view::npos && at > 0;
    if (ok) {
        std::string_view rest = error.substr(at + 9);
        ok = take_number(rest) && rest.starts_with(" column ") && (rest.remove_prefix(8), take_number(rest)) &&
             rest.empty();
    }
    if (!ok) finding("a read error without its position", error);
}

}  // namespace velkora::fuzz

// The readers report every error by throwing inside the JSON layer; finding stack use after return
// costs a scan of the fake stacks at every throw, a hundred times the cost of the read itself.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkora::fuzz::isolate_environment();
    velkora::fuzz::set_up();
    return 0;
}

// libFuzzer's timer for slow inputs raises SIGALRM every few seconds, through a handler that it
// installs after LLVMFuzzerInitialize and without SA_RESTART: a file copy or read under way then
// failed with EINTR, which the core, that takes no such signal, never sees. Every program is linked
// with --wrap=LLVMFuzzerTestOneInput (CMakeLists.txt), so its first input comes here first and
// makes the handler restart what it interrupts.
extern "C" int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool restarting = [] {
        struct sigaction action {};
        if (::sigaction(SIGALRM, nullptr, &action) != 0) return false;
        action.sa_flags |= SA_RESTART;
        return ::sigaction(SIGALRM, &action, nullptr) == 0;
    }();
    if (!restarting) velkora::fuzz::finding("the timer's signal cannot be made to restart system calls");
    return __real_LLVMFuzzerTestOneInput(data, size);
}

extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }
