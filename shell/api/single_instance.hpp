#pragma once
// One running shell per user, for both shells: the first start holds a lock file, and a later
// start of either shell hands its argument list (program path first) and working folder to the
// running one over a Unix socket beside the lock, then ends. The lock and the socket live in
// $XDG_RUNTIME_DIR (else the local application-data folder joined with the identifier); the
// running shell accepts hand-overs only from processes of its own user. Hand-overs are taken from
// the moment the lock is held (a later start ends at once, also while this one is still starting)
// and handed to the handler once `listen` is called, in the order they came.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::shell {

// The lock's name for both shells: the identifier followed by "-sim".
std::string single_instance_name(std::string_view identifier);

// The folder of the lock and its socket.
std::optional<std::filesystem::path> single_instance_dir(std::string_view identifier);

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string working_dir)>;

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Hands the hand-overs (those taken so far, then each later one) to `handler` on the thread of
    // the default GLib main context's loop. Call it on that thread.
    void listen(SecondInstanceHandler handler);

    struct State;
    explicit SingleInstance(std::unique_ptr<State> state);  // by `claim_single_instance`

private:
    std::unique_ptr<State> state_;
};

struct SingleInstanceClaim {
    // Set when this process holds the lock; empty when the arguments went to the running shell.
    std::unique_ptr<SingleInstance> primary;
};

// Takes the lock, or hands `args` to the shell that holds it. Fails when neither works (a running
// shell that does not take the hand-over within a few seconds).
std::expected<SingleInstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                      std::string_view name,
                                                                      const std::vector<std::string>& args);

}  // namespace velkora::shell
