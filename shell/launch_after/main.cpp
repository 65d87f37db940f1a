// velkora-launch-after <pid> <program> <folder>: waits until process <pid> has ended (at once when
// there is no such process), then runs <program> without arguments in <folder>. Started by an
// interface program that is about to end and hands over to the other one; it runs in a session
// of its own with nothing on its standard input, output and error.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

void detach_from_terminal() {
    (void)::setsid();  // fails harmlessly when already a session leader
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
    if (null > 2) ::close(null);
}

void wait_for_exit(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // gone already (ESRCH), or cannot be watched: do not wait forever
    pollfd watched{fd, POLLIN, 0};
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string_view pid_text = argv[1];
    pid_t pid = 0;
    const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size() || pid <= 0) return 2;

    detach_from_terminal();
    wait_for_exit(pid);
    if (::chdir(argv[3]) != 0) return 126;
    char* const args[] = {argv[2], nullptr};
    ::execv(argv[2], args);
    return 127;
}
