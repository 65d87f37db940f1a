#include "platform/loopback_tcp.hpp"
#include "support/other_user.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace velkora::platform {
namespace {

constexpr Ipv4Endpoint kLoopbackAnyPort{{127, 0, 0, 1}, 0};

// The port stays taken as long as fd is open; address is a plain copy and outlives it.
struct Listener {
    OwnedFd fd;
    Ipv4Endpoint address;
};

Listener listen_on_free_port() {
    auto fd = bind_tcp_listener(kLoopbackAnyPort);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(fd) << fd.error();
    auto address = local_endpoint(fd->get());
    EXPECT_TRUE(address);
    // The address was read before this line because the descriptor is moved out here.
    return {std::move(*fd), *address};
}

TEST(LoopbackTcp, ABoundPortCannotBeBoundTwiceButIsFreeAfterClose) {
    auto first = listen_on_free_port();
    auto second = bind_tcp_listener(first.address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Address already in use");
    first.fd.reset();
    EXPECT_TRUE(bind_tcp_listener(first.address));
}

TEST(LoopbackTcp, ConnectToAClosedPortGivesTheSystemText) {
    Ipv4Endpoint address;
    {
        // The listener closes at the end of this block, which leaves address naming a port on
        // which nobody listens any more.
        auto l = listen_on_free_port();
        address = l.address;
    }
    auto stream = BlockingTcpStream::connect(address, std::chrono::milliseconds(500));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "Connection refused");
}

TEST(LoopbackTcp, ReadTimeoutEndsABlockedRead) {
    auto l = listen_on_free_port();
    // This succeeds although nobody calls accept(), since the kernel completes the connection in
    // the listener's queue.
    auto stream = BlockingTcpStream::connect(l.address, std::chrono::milliseconds(500));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->set_read_timeout(std::chrono::milliseconds(50)));
    char buffer[8];
    // Nothing is ever sent, so only the 50 ms limit can end this read; the system reports that as
    // EAGAIN, whose text is checked below.
    auto n = stream->read_some(buffer, sizeof buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Resource temporarily unavailable");
}

TEST(LoopbackTcp, FindsTheOwnerOfBothEndsOfAConnection) {
    auto l = listen_on_free_port();
    auto client = BlockingTcpStream::connect(l.address, std::chrono::milliseconds(500));
    ASSERT_TRUE(client) << client.error();
    // The client's socket, and the server's accepted socket of the same connection.
    EXPECT_EQ(tcp_socket_owner(client->local(), client->peer()), effective_uid());
    // The first argument is the near end of the socket being asked about, so swapping the two asks
    // for the server's side.
    EXPECT_EQ(tcp_socket_owner(client->peer(), client->local()), effective_uid());
    // A pair that does not exist is an error, not an owner.
    Ipv4Endpoint elsewhere = client->peer();
    // The sum is an int and is cast back to 16 bits; port 65535 would wrap to 0, which still
    // differs from the real peer.
    elsewhere.port = static_cast<std::uint16_t>(elsewhere.port + 1);
    EXPECT_FALSE(tcp_socket_owner(client->local(), elsewhere));
}

TEST(LoopbackTcp, ASocketOfAnotherUserShowsThatUser) {
    if (effective_uid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto l = listen_on_free_port();
    // The child's port is chosen by the system after the fork, so the child has to send it back
    // through this pipe.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls until _exit.
        const int fd = test::connect_loopback_as_other_user(l.address.port);
        sockaddr_in own{};
        socklen_t len = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
        // Converted to host order before it is sent, so the parent can use the number as it is.
        const std::uint16_t port = ntohs(own.sin_port);
        (void)::write(ready[1], &port, sizeof port);
        char byte;
        (void)::read(fd, &byte, 1);  // held open until the parent kills it
        ::_exit(0);
    }
    ::close(ready[1]);
    std::uint16_t child_port = 0;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // and fail the check instead of blocking for ever.
    ASSERT_EQ(::read(ready[0], &child_port, sizeof child_port), static_cast<ssize_t>(sizeof child_port));
    ::close(ready[0]);
    const Ipv4Endpoint child_end{{127, 0, 0, 1}, child_port};
    EXPECT_EQ(tcp_socket_owner(child_end, l.address), test::kOtherUid);
    l.fd.reset();  // ends the pending connection, so the child's read returns
    // The child is killed and reaped even if it has ended by itself, so no process is left behind.
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace velkora::platform
