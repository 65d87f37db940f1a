#pragma once
// A private desktop for one test process: an X server of its own (Xvfb, display number chosen by
// the server), a session bus of its own (dbus-daemon), and HOME and the XDG folders in a fresh
// temporary folder. The system's handler for web, mail and phone addresses is a recorder that
// appends each address it is given to `opened_urls_file()`, so nothing outside starts.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace velkora::shell::testing {

class DisplaySession {
public:
    // Starts both servers and sets DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_*, NO_AT_BRIDGE
    // and GSETTINGS_BACKEND in this process's environment (children inherit them).
    // `screen` is Xvfb's screen geometry and depth.
    static std::expected<std::unique_ptr<DisplaySession>, std::string> start(const std::string& screen = "1280x800x24");
    ~DisplaySession();
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::string& display() const { return display_; }
    std::filesystem::path opened_urls_file() const { return root_ / "opened-urls.txt"; }
    // The addresses the recorder was given, in order.
    std::vector<std::string> opened_urls() const;

private:
    DisplaySession() = default;
    std::filesystem::path root_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
};

// The session of a display test program, started by its entry (host/display_test_main.cpp)
// before GTK; null in a program that has none.
extern DisplaySession* display_session;

// Moves this process into a network namespace of its own with only the loopback interface up (as
// the core's process tests do), so that the cores the display tests start have the fixed control
// port to themselves: a test run of another build on this machine neither answers nor stops them.
// False where the system allows no namespace; the process then stays in the shared network.
bool enter_private_network();

// A child process with an argument vector (no shell), its standard output read to the end.
struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not end normally
    std::string output;
};
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout);

// Starts a program in the background; stop it with `stop_process`.
std::expected<pid_t, std::string> spawn_process(const std::vector<std::string>& argv);
// SIGTERM, then SIGKILL after `grace`; returns the wait status.
int stop_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// The live child processes of `parent` whose command name (as /proc/<pid>/stat shows it,
// at most 15 characters) is `name`.
std::vector<pid_t> child_processes(pid_t parent, std::string_view name);

// The running processes of `program` (the shells start the core beside them) in this process's
// network (see `enter_private_network`); those that other builds or other tests run at the same
// time do not count.
int running_processes_of(const std::filesystem::path& program);

}  // namespace velkora::shell::testing
