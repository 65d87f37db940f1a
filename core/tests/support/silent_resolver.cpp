#include "support/silent_resolver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/eventually.hpp"

namespace velkora::test {

const std::string& point_resolver_at_loopback() {
    // Runs once per process; later callers get the same result, a failure included. An empty text
    // means success.
    static const std::string why_not = []() -> std::string {
        // On Linux this moves the calling thread, and the threads it starts later, into the new
        // namespace. Threads already running keep the old resolv.conf.
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
        // Without this the bind mount below could propagate to the namespace the process came from
        // and change name lookup there.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts not private: ") + std::strerror(errno);
        const auto conf = std::filesystem::temp_directory_path() / ("velkora-resolv-" + std::to_string(::getpid()));
        {
            std::ofstream out(conf);
            // Long enough that no lookup of a test ends by the resolver's own limit.
            out << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        }
        const int bound = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
        // Saved because removing the file may overwrite errno before the message is built.
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(conf, ignored);  // the mount keeps the file
        if (bound != 0) return std::string("resolv.conf not replaced: ") + std::strerror(error);
        return std::string();
    }();
    return why_not;
}

namespace {

// The answer "no such name" to a query; empty for a packet that is no query.
std::string no_such_name(const std::string& query) {
    if (query.size() < 12) return {};
    // Walks the labels after the 12-byte header, each a length byte and its characters. For `a.bc`
    // the steps go 12, 14, 17, where the zero label is; adding 5 gives 22, the end of the
    // question. A name cut short ends up past the packet and is turned down.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    end += 5;  // the zero label, the type and the class
    if (end > query.size()) return {};
    std::string reply = query.substr(0, end);
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // a response, its opcode and RD kept
    reply[3] = static_cast<char>(0x80 | 3);                  // recursion available, NXDOMAIN
    // The question count in bytes 4 and 5 stays, as the question is sent back; records after it
    // were cut off above, so their counts must be zero.
    for (int i = 6; i < 12; ++i) reply[i] = 0;               // no answer, authority or extra records
    return reply;
}

struct HeldQuery {
    sockaddr_in from{};
    std::string packet;
};

}  // namespace

SilentResolver::SilentResolver() {
    if (const std::string& why = point_resolver_at_loopback(); !why.empty()) {
        why_not_ = why;
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        why_not_ = std::string("no DNS server on 127.0.0.1:53: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
    }
    // Set once the bind has succeeded, and before the thread that reads it starts; the destructor
    // takes a negative socket_ to mean there is no thread to join.
    socket_ = fd;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server_ = std::thread([this] { serve(); });
}

SilentResolver::~SilentResolver() {
    if (socket_ < 0) return;
    ending_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woken = ::write(wake_, &one, sizeof one);
    // The descriptors are closed after the join, as the thread may still be polling them.
    server_.join();
    ::close(socket_);
    ::close(wake_);
}

std::size_t SilentResolver::queries() const { return queries_.load(); }

bool SilentResolver::await_queries(std::size_t count, std::chrono::milliseconds deadline) const {
    return eventually([&] { return queries_.load() >= count; }, deadline);
}

void SilentResolver::answer() {
    // The flag goes up before the wake: a query that was held because the thread still saw false
    // is then released by the wake that follows.
    answering_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woken = ::write(wake_, &one, sizeof one);
}

void SilentResolver::serve() {
    std::vector<HeldQuery> held;
    const auto reply = [&](const HeldQuery& query) {
        const std::string answer = no_such_name(query.packet);
        if (!answer.empty())
            (void)::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
                           sizeof query.from);
    };
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // After an interrupted poll both revents are still zero, so the pass falls through to the
        // next poll.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            // Reading resets the eventfd's counter; otherwise poll would return at once on each
            // pass.
            [[maybe_unused]] const auto taken = ::read(wake_, &count, sizeof count);
            // Checked before the replies, so queries still held when the resolver ends get no
            // answer.
            if (ending_.load()) return;
            for (const auto& query : held) reply(query);
            held.clear();
        }
        if (fds[0].revents == 0) continue;
        char buffer[4096];
        HeldQuery query;
        socklen_t length = sizeof query.from;
        // Does not block even if the datagram poll announced is gone by now; that shows as EAGAIN
        // and leads back to poll.
        const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&query.from), &length);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        query.packet.assign(buffer, static_cast<std::size_t>(n));
        ++queries_;
        if (answering_.load())
            reply(query);
        else
            held.push_back(std::move(query));
    }
}

}  // namespace velkora::test
