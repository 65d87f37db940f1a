#pragma once
// Process tests: a temporary folder, and the real VelkoraCore started as a child with its
// standard output on a pipe (for the "CORE_PORT=" line) and standard error in a file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace velkora::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Reads the file until it holds exactly `content` (a writer may have created it and not yet
// written) or the deadline passes; gives the last text read.
// The text of the file once it exists (for writers that rename it into place), or none at the deadline.
std::optional<std::string> wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds deadline);
std::string wait_for_file_text(const std::filesystem::path& path, const std::string& content,
                               std::chrono::milliseconds deadline);
void write_file(const std::filesystem::path& path, const std::string& text);
// Installs a Lua plugin (its manifest and main.lua) into the plugin folder of the settings folder
// `config_dir`, in the folder named by the hash of its id as the core installs plugins; gives
// that folder. The manifest asks for `permissions`.
std::filesystem::path install_lua_plugin(const std::filesystem::path& config_dir, const std::string& id,
                                         const std::string& name, const std::string& type, const std::string& script,
                                         const std::vector<std::string>& permissions = {});
// The start of a test extension's script that talks with its test through files in its data
// folder: `write(name, text)` puts a file there whole (renamed into place, as wait_for_file awaits
// it), and `exists(name)` says whether the test has put one there (a "go", say).
inline constexpr const char* kExtensionDataFiles = R"(
local function write(name, text)
  local path = ext.data_dir .. '/' .. name
  local file = assert(io.open(path .. '.tmp', 'w'))
  file:write(text)
  file:close()
  assert(os.rename(path .. '.tmp', path))
end
local function exists(name)
  local file = io.open(ext.data_dir .. '/' .. name)
  if file then file:close() end
  return file ~= nil
end
)";
// Writes an executable /bin/sh script.
void write_script(const std::filesystem::path& path, const std::string& body);

class ChildProcess {
public:
    // Starts `program` with `args`; stdin is /dev/null, stdout a pipe, stderr `stderr_file`. With
    // a `home`, the child's HOME is that folder and its XDG configuration, data and cache folders
    // lie in it (what it starts gets them too); otherwise it has this process's environment.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& stderr_file, const std::filesystem::path& working_dir = {},
                 const std::filesystem::path& home = {});
    ~ChildProcess();  // kills a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output without its line feed; none when the deadline passes or
    // the output ends first.
    std::optional<std::string> read_line(std::chrono::milliseconds deadline);
    // Everything still to come on standard output until it closes (or the deadline passes).
    std::string read_rest(std::chrono::milliseconds deadline);

    // The exit status (128 + the signal for a child killed by a signal); none at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    void signal(int signal_number);

private:
    pid_t pid_ = -1;
    // Waits until `until` for more output; false once the output has ended or the time is up.
    bool read_more(std::chrono::steady_clock::time_point until);

    int stdout_fd_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// The core under test, with its own --config-dir and --log-dir inside `root`, and its home there
// too (root/home): the interface that a core tells to close at its end writes into its home.
struct CoreUnderTest {
    // The core runs in `root` as its working folder.
    explicit CoreUnderTest(const std::filesystem::path& root, std::vector<std::string> extra_args = {},
                           bool with_dirs = true);
    std::filesystem::path config_dir;
    std::filesystem::path log_dir;
    std::filesystem::path stderr_file;
    ChildProcess process;

    // The port of the "CORE_PORT=" line, when it arrives in time and is well-formed.
    std::optional<std::uint16_t> read_port(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    std::string stderr_text() const;
    std::string core_log() const;
    // The core log once `count` records hold `what`, or as it stands at the deadline.
    std::string wait_for_log(const std::string& what, std::size_t count = 1,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
};

// How often `what` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& what);

// Moves this process into a network namespace of its own with only the loopback interface up, so
// that the fixed control port is private to the test and the cores it starts (another core on the
// machine does not interfere). Call before any thread starts. False when the system does not
// allow it; the shared network is used then.
bool enter_private_network();

// Parses "CORE_PORT=<decimal>" exactly.
std::optional<std::uint16_t> parse_core_port_line(const std::string& line);

}  // namespace velkora::test
