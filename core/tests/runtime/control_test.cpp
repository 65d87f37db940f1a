/*
 * Tests the control channel over real loopback TCP: the JSON lines, the server coroutine, the
 * client calls and the handle that stops the server. ControlServer runs the real server on its own
 * thread and keeps the receiving end of its command queue, so a test can send raw bytes through
 * exchange and then check both the reply and what was queued. FakeCoreServer takes the server's
 * place in client tests, with a canned reply, a bare close or silence. Both helpers start their
 * thread in the constructor and join it in the destructor, so a server lasts as long as the scope
 * that holds it.
 */
#include "runtime/control.hpp"
#include "support/other_user.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace velkora::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so the real one has to be read back from the bound
// socket before a client can connect.
constexpr platform::Ipv4Endpoint kAnyLoopbackPort{{127, 0, 0, 1}, 0};
// The server only reports this number in its ping replies; the tests never connect to it.
constexpr std::uint16_t kWsPort = 4242;

tcp::endpoint to_asio(const platform::Ipv4Endpoint& e) {
    return {asio::ip::address_v4(e.address), e.port};
}

// A control server on a free loopback port, run by one worker thread.
class ControlServer {
public:
    explicit ControlServer(ControlServerLimits limits = {}) {
        auto [tx, rx] = util::unbounded<api::RuntimeCommand>();
        // The receiver comes out of a pair that exists only in the constructor body, which is why
        // the member is an optional filled here.
        received_.emplace(std::move(rx));
        auto fd = bind_control_socket(kAnyLoopbackPort);
        EXPECT_TRUE(fd) << fd.error();
        // The address is read while fd still owns the socket; the release below hands the
        // descriptor to the acceptor, which closes it from then on.
        address_ = *platform::local_endpoint(fd->get());
        tcp::acceptor acceptor(io_);
        acceptor.assign(tcp::v4(), fd->release());
        // The server is spawned before the worker starts, because run() returns at once on a
        // context without work and the thread would end before serving anything.
        asio::co_spawn(io_, run_control_server(std::move(acceptor), std::move(tx), kWsPort, std::move(limits)),
                       asio::detached);
        worker_ = std::thread([this] { io_.run(); });
    }
    ~ControlServer() {
        // The server waits for connections without end, so run() would not return by itself. The
        // stop makes it return, and the join keeps the worker from touching members that are about
        // to be destroyed.
        io_.stop();
        worker_.join();
    }

    const platform::Ipv4Endpoint& address() const { return address_; }
    util::Receiver<api::RuntimeCommand>& commands() { return *received_; }
    // Closes only the receiving end: the server goes on accepting, but its next attempt to queue a
    // command fails.
    void close_command_queue() { received_->close(); }

private:
    asio::io_context io_;
    std::optional<util::Receiver<api::RuntimeCommand>> received_;
    platform::Ipv4Endpoint address_;
    std::thread worker_;
};

// Sends raw bytes (optionally half-closing) and returns everything the server wrote before it
// closed the connection, which it must do within ten seconds.
std::string exchange(const platform::Ipv4Endpoint& address, const std::string& bytes, bool half_close = false) {
    auto connection = test::LoopbackConnection::connect(address.port);
    if (!connection) {
        ADD_FAILURE() << connection.error();
        return "no connection";
    }
    EXPECT_TRUE(connection->write(bytes));
    // A half-close ends the request stream but leaves the other direction open, so the reply can
    // still arrive.
    if (half_close) connection->shutdown_send();
    // The read ends at the peer's close or at the deadline, and closed_by_peer tells the two
    // apart; without that check a server that hangs would look like one that refuses with an empty
    // reply.
    std::string reply = connection->read_until_closed(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(connection->closed_by_peer) << "the server did not close the connection within 10 s";
    return reply;
}

// Keys come in the order ok, message, wsPort, and an empty optional is left out instead of being
// written as null.
TEST(ControlWire, WritesRepliesInDeclaredOrderWithoutSpaces) {
    EXPECT_EQ(write_control_response({true, std::nullopt, 38000}), R"({"ok":true,"wsPort":38000})");
    EXPECT_EQ(write_control_response({true, std::nullopt, std::nullopt}), R"({"ok":true})");
    EXPECT_EQ(write_control_response({false, "say \"no\"", 1}), R"({"ok":false,"message":"say \"no\"","wsPort":1})");
    EXPECT_EQ(write_control_request({ControlCommand::open_ui}), R"({"command":"open_ui"})");
}

TEST(ControlWire, ReadsRequestsByTheRecordRules) {
    EXPECT_EQ(parse_control_request(R"({"command":"shutdown","x":{"y":[1,2]}})")->command, ControlCommand::shutdown);
    // The column is that of the last character read: one brace, nine characters of quoted key, a
    // colon and eight of quoted value make 19.
    EXPECT_EQ(parse_control_request(R"({"command":"reboot"})").error(),
              "unknown variant `reboot`, expected one of `ping`, `open_ui`, `shutdown` at line 1 column 19");
    EXPECT_EQ(parse_control_request("{}").error(), "missing field `command` at line 1 column 2");
    // A null counts as an absent value, so the reader takes a form that the writer does not
    // produce.
    EXPECT_EQ(parse_control_response(R"({"ok":true,"message":null,"wsPort":null})"),
              (ControlResponse{true, std::nullopt, std::nullopt}));
    // 65535 is the largest port a 16-bit number holds; one more has to be an error and must not
    // wrap round to 0.
    EXPECT_FALSE(parse_control_response(R"({"ok":true,"wsPort":65536})"));
}

TEST(ControlServer, AnswersEachCommandByteForByte) {
    ControlServer server;
    EXPECT_EQ(exchange(server.address(), "{\"command\":\"ping\"}\n"), "{\"ok\":true,\"wsPort\":4242}\n");
    EXPECT_EQ(exchange(server.address(), "{\"command\":\"open_ui\"}\n"), "{\"ok\":true}\n");
    EXPECT_EQ(exchange(server.address(), "{\"command\":\"shutdown\"}\n"), "{\"ok\":true}\n");
    // The queue starts with open_ui although a ping was sent first: the server answers a ping
    // itself and queues nothing for it.
    EXPECT_EQ(server.commands().receive_for(1s), api::RuntimeCommand::open_ui);
    EXPECT_EQ(server.commands().receive_for(1s), api::RuntimeCommand::shutdown);
}

TEST(ControlServer, ToleratesBlanksAndUnknownKeysAndRefusesBadLines) {
    ControlServer server({.read_timeout = 300ms});
    const std::string ping_reply = "{\"ok\":true,\"wsPort\":4242}\n";
    struct Case {
        std::string request;
        bool half_close;
        std::string reply;
    };
    // A refused line gets no error text, only the close, so its expected reply is empty. A command
    // name in the wrong case, a repeated key and a byte that is not valid UTF-8 are all refused
    // this way.
    const Case cases[] = {
        {"  {\"command\":\"ping\",\"extra\":[1,{\"a\":2}]} \r\n", false, ping_reply},
        {"{\"command\":\"ping\"}", true, ping_reply},  // the end of the stream ends the line
        {"{\"command\":\"ping\"}\n{\"command\":\"shutdown\"}\n", false, ping_reply},  // one reply, to the first
        {"{\"command\":\"reboot\"}\n", false, ""},
        {"{\"command\":\"Ping\"}\n", false, ""},
        {"{}\n", false, ""},
        {"not json\n", false, ""},
        {"{\"command\":\"ping\",\"command\":\"ping\"}\n", false, ""},
        {"{\"command\":\"\xff\"}\n", false, ""},
        {std::string(9000, ' ') + "{\"command\":\"ping\"}\n", false, ""},  // longer than a line may be
        {"", true, ""},
    };
    // The cases share one server with a new connection for each, so a bad line must end its own
    // connection and leave the server accepting the next.
    for (const auto& c : cases) EXPECT_EQ(exchange(server.address(), c.request, c.half_close), c.reply) << c.request;
    // Only the ping of the two-line request was served; its shutdown never reached the queue.
    EXPECT_EQ(server.commands().try_receive().error(), util::RecvError::empty);
}

TEST(ControlServer, ClosesAnIdleConnectionAfterTheReadTimeout) {
    ControlServer server({.read_timeout = 200ms});
    const auto start = std::chrono::steady_clock::now();
    // Nothing is sent and the stream is not half-closed, so only the server's own timeout of 200
    // ms can end this connection.
    EXPECT_EQ(exchange(server.address(), ""), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ControlServer, RefusesPeersTheCheckRejectsAndConnectionsOverTheLimit) {
    // Atomic because the check runs on the server's worker thread while the test thread reads the
    // count. It is declared before the server, whose check refers to it, and so outlives that
    // thread.
    std::atomic<int> checks{0};
    ControlServer rejecting({.peer_check = [&](const platform::Ipv4Endpoint&, const platform::Ipv4Endpoint&)
                                 -> std::expected<void, std::string> {
        ++checks;
        return std::unexpected(std::string("peer belongs to another user"));
    }});
    EXPECT_EQ(exchange(rejecting.address(), "{\"command\":\"shutdown\"}\n"), "");
    EXPECT_EQ(checks.load(), 1);
    EXPECT_EQ(rejecting.commands().try_receive().error(), util::RecvError::empty);

    // The single slot goes to a connection that sends nothing. The read timeout of 3 s keeps it
    // there while the ping arrives, which is then closed without a reply.
    ControlServer limited({.read_timeout = 3s, .max_connections = 1});
    asio::io_context io;
    // A blocking connect needs no running context, so io is never run; the socket stays open until
    // the test ends and holds the slot.
    tcp::socket idle(io);
    idle.connect(to_asio(limited.address()));
    // The server takes connections in the order they were made: the idle one first.
    EXPECT_EQ(exchange(limited.address(), "{\"command\":\"ping\"}\n"), "");
}

TEST(ControlServer, ServesNoPeerOfAnotherUser) {
    if (platform::effective_uid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ControlServer server;
    // The child reports through this pipe what its read of the socket returned: 0 for a close
    // without a reply, a positive count for an answer, -1 for an error.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    // The server's worker already runs, and a fork copies only the calling thread. A lock that
    // another thread holds at that moment stays locked in the child, so ordinary library calls
    // could hang there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user's client: only async-signal-safe calls until _exit.
        const int fd = test::connect_loopback_as_other_user(server.address().port);
        const char request[] = "{\"command\":\"shutdown\"}\n";
        if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) ::_exit(4);
        char reply[64];
        const ssize_t n = ::read(fd, reply, sizeof reply);
        (void)::write(result[1], &n, sizeof n);
        ::_exit(0);
    }
    ::close(result[1]);
    ssize_t reply_bytes = -1;
    // The parent has closed its own write end, so a child that exits early gives an end of file
    // here, and the size check fails instead of blocking for ever.
    ASSERT_EQ(::read(result[0], &reply_bytes, sizeof reply_bytes), static_cast<ssize_t>(sizeof reply_bytes));
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(reply_bytes, 0) << "the server answered a foreign peer";
    EXPECT_EQ(server.commands().try_receive().error(), util::RecvError::empty);
    // Our own user is still served.
    EXPECT_EQ(control_request(1s, server.address()), kWsPort);
}

TEST(ControlServer, ReportsAClosedCommandQueue) {
    ControlServer server;
    server.close_command_queue();
    // A full queue is not the case here: the receiver is gone, and the client is told so in a
    // reply with ok false instead of a bare close.
    EXPECT_EQ(exchange(server.address(), "{\"command\":\"open_ui\"}\n"),
              "{\"ok\":false,\"message\":\"failed to queue open_ui: channel closed\"}\n");
    EXPECT_EQ(exchange(server.address(), "{\"command\":\"shutdown\"}\n"),
              "{\"ok\":false,\"message\":\"failed to queue shutdown: channel closed\"}\n");
    // A ping needs no queue, so it still gets the port after both commands have failed.
    auto port = control_request(1s, server.address());
    EXPECT_EQ(port, kWsPort);
}

// A stand-in peer for the client: accepts connections and answers each request with `reply` (or
// closes without answering, or stays silent).
class FakeCoreServer {
public:
    enum class Mode { reply, close, silent };
    FakeCoreServer(Mode mode, std::string reply = {}) : mode_(mode), reply_(std::move(reply)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        // Listening starts before the thread does, so a client may connect as soon as the
        // constructor returns; the system holds the connection until the accept.
        acceptor_.listen();
        address_ = {{127, 0, 0, 1}, acceptor_.local_endpoint().port()};
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCoreServer() {
        // The flag must be set before the waking connection is made. Otherwise the thread could
        // accept that connection, find no stop and serve it like a client.
        stop_ = true;
        boost::system::error_code ec;
        // Wake the blocked accept with one last connection.
        tcp::socket waker(io_);
        // The error code overload keeps a failed connect from throwing out of the destructor.
        waker.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    const platform::Ipv4Endpoint& address() const { return address_; }
    int accepted() const { return accepted_.load(); }

private:
    void serve() {
        while (!stop_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // Returning before the count is raised keeps the waking connection out of accepted(),
            // so tests can compare exact numbers.
            if (ec || stop_) return;
            ++accepted_;
            if (mode_ == Mode::reply || mode_ == Mode::close) {
                std::string line;
                // The request is read before the socket closes, because closing with unread bytes
                // can reset the connection, and the client would then see a reset where the test
                // expects an orderly end.
                asio::read_until(socket, asio::dynamic_buffer(line), '\n', ec);
                if (mode_ == Mode::reply) asio::write(socket, asio::buffer(reply_), ec);
            } else if (mode_ == Mode::silent) {
                // Keeping the socket leaves the connection open. If it went out of scope here it
                // would close, and silent would behave like close.
                held_.push_back(std::move(socket));
            }
        }
    }

    Mode mode_;
    std::string reply_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    platform::Ipv4Endpoint address_;
    std::vector<tcp::socket> held_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(ControlClient, ReportsEachWayAPingCanFail) {
    struct Case {
        FakeCoreServer::Mode mode;
        std::string reply;
        std::string error;
    };
    // The silent case ends with the system's text for a receive that timed out. In the last case
    // the column counts to the end of the wrong value: one brace, four characters of key, a colon
    // and five of value make 11.
    const Case cases[] = {
        {FakeCoreServer::Mode::close, "", "Core control socket closed without response"},
        {FakeCoreServer::Mode::silent, "", "Failed to read control response: Resource temporarily unavailable"},
        {FakeCoreServer::Mode::reply, "{\"ok\":true}\n", "control ping response missing wsPort"},
        {FakeCoreServer::Mode::reply, "{\"ok\":false}\n", "control ping failed"},
        {FakeCoreServer::Mode::reply, "{\"ok\":false,\"message\":\"busy\"}\n", "busy"},
        {FakeCoreServer::Mode::reply, "{\"ok\":\"yes\"}\n",
         "Invalid control response: invalid type: string \"yes\", expected a boolean at line 1 column 11"},
    };
    for (const auto& c : cases) {
        FakeCoreServer server(c.mode, c.reply);
        // The timeout of 300 ms decides only the silent case; the others end as soon as the reply
        // or the close arrives.
        auto port = control_request(300ms, server.address());
        ASSERT_FALSE(port) << c.reply;
        EXPECT_EQ(port.error(), c.error);
    }
    FakeCoreServer answering(FakeCoreServer::Mode::reply, " {\"ok\":true,\"wsPort\":5001}\r\n");
    EXPECT_EQ(control_request(300ms, answering.address()), 5001);
}

TEST(ControlClient, NoListenerGivesTheConnectError) {
    platform::Ipv4Endpoint address;
    {
        FakeCoreServer gone(FakeCoreServer::Mode::close);
        // The address is copied out while the server lives. The end of the block closes its
        // acceptor, which leaves a port that had a listener a moment ago and now refuses
        // connections.
        address = gone.address();
    }
    auto response = send_control_command(ControlCommand::ping, 300ms, address);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "Failed to connect to core control socket: Connection refused");
}

TEST(ControlClient, TrustsOnlyAListenerThatPassesTheCheck) {
    // The canned answer is a valid ping reply, so without the check the client would report port
    // 6666.
    FakeCoreServer squatter(FakeCoreServer::Mode::reply, "{\"ok\":true,\"wsPort\":6666}\n");
    auto foreign = [](const platform::Ipv4Endpoint&, const platform::Ipv4Endpoint&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("peer belongs to another user"));
    };
    auto port = control_request(300ms, squatter.address(), foreign);
    ASSERT_FALSE(port);
    // A failed check is reported as a failed connect, with the reason given by the check after the
    // usual prefix.
    EXPECT_EQ(port.error(), "Failed to connect to core control socket: peer belongs to another user");
    EXPECT_FALSE(probe_running_core(0ms, squatter.address(), foreign));
    // The real check accepts a listener of our own user.
    EXPECT_EQ(control_request(300ms, squatter.address()), 6666);
}

TEST(ControlClient, AProbeWithoutDeadlineTriesOnceAndAProbeWithOneRetries) {
    FakeCoreServer closing(FakeCoreServer::Mode::close);
    EXPECT_FALSE(probe_running_core(0ms, closing.address()));
    // The count is settled by now: the fake server raises it before it closes the socket, and the
    // probe returned only after that close.
    EXPECT_EQ(closing.accepted(), 1);

    FakeCoreServer other(FakeCoreServer::Mode::close);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_running_core(300ms, other.address()));
    const auto took = std::chrono::steady_clock::now() - start;
    // A failed try does not end a probe that has time left, so it lasts at least its 300 ms and
    // connects more than once.
    EXPECT_GE(took, 300ms);
    EXPECT_GE(other.accepted(), 2);
}

TEST(ControlClient, AProbeThatEndsWhenRefusedStillWaitsForAListenerThatDoesNotAnswer) {
    platform::Ipv4Endpoint nobody;
    {
        FakeCoreServer gone(FakeCoreServer::Mode::close);
        nobody = gone.address();
    }
    // Nothing listens: the first refusal ends the probe, long before its deadline.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_running_core(60s, nobody, check_same_user, ProbeEnd::when_refused));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // A listener that takes the connection but does not answer is tried again until the deadline.
    FakeCoreServer closing(FakeCoreServer::Mode::close);
    EXPECT_FALSE(probe_running_core(300ms, closing.address(), check_same_user, ProbeEnd::when_refused));
    // A close without an answer is not a refusal, so when_refused does not cut this probe short.
    EXPECT_GE(closing.accepted(), 2);
    FakeCoreServer answering(FakeCoreServer::Mode::reply, "{\"ok\":true,\"wsPort\":5002}\n");
    EXPECT_EQ(probe_running_core(300ms, answering.address(), check_same_user, ProbeEnd::when_refused), 5002);
}

TEST(ControlClient, TalksToTheRealServer) {
    ControlServer server;
    EXPECT_EQ(control_request(1s, server.address()), kWsPort);
    // The reply says only that the command was taken; the receive below shows that it reached the
    // queue.
    EXPECT_EQ(send_control_command(ControlCommand::shutdown, 1s, server.address()),
              (ControlResponse{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(server.commands().receive_for(1s), api::RuntimeCommand::shutdown);
}

// The runtime's handle of the control server: the stop cancels a server that runs and waits for
// its end; after a server that ended on its own, the stop returns at once and the handle may go
// before the server's strand has run what the stop posted to it.
TEST(ControlServerTask, StopsARunningServerAndWaitsForItsEnd) {
    auto fd = bind_control_socket(kAnyLoopbackPort);
    ASSERT_TRUE(fd) << fd.error();
    const platform::Ipv4Endpoint address = *platform::local_endpoint(fd->get());
    asio::io_context server_context;
    tcp::acceptor acceptor(server_context);
    acceptor.assign(tcp::v4(), fd->release());
    auto [commands, received] = util::unbounded<api::RuntimeCommand>();
    asio::io_context waiter;  // where the stop is awaited: it outlives the handle, as in the runtime
    ControlServerTask task(server_context, run_control_server(std::move(acceptor), std::move(commands), kWsPort));
    // The guard keeps the worker in run() after the server coroutine has ended, so it can still
    // run what the stop posts. It has to be reset before the join, or run() would not return.
    auto work = asio::make_work_guard(server_context);
    std::thread worker([&] { server_context.run(); });
    EXPECT_EQ(control_request(1s, address), kWsPort);

    bool stopped = false;
    asio::co_spawn(waiter, [&]() -> asio::awaitable<void> {
        co_await task.stop();
        stopped = true;
    }, asio::detached);
    // Returns as soon as the stop has finished and the waiter has no more work; the full 10 s pass
    // only if the stop hangs.
    waiter.run_for(10s);
    EXPECT_TRUE(stopped) << "the server did not end within 10 s of its cancellation";
    EXPECT_FALSE(control_request(300ms, address)) << "nothing listens once it has ended";
    work.reset();
    worker.join();
}

TEST(ControlServerTask, AStopAfterTheServerEndedNeedsNothingOfTheHandleLater) {
    asio::io_context server_context;  // runs only when the test runs it
    asio::io_context waiter;
    // The lambda object is gone after this statement, but its coroutine captures nothing and so
    // does not depend on it.
    auto task = std::make_unique<ControlServerTask>(server_context, []() -> asio::awaitable<void> { co_return; }());
    server_context.run();  // the server ends by itself, as on an accept error
    // A run() that ran out of work leaves the context stopped; without the restart the run() at
    // the end would return without running the posted cancellation.
    server_context.restart();

    bool stopped = false;
    asio::co_spawn(waiter, [&]() -> asio::awaitable<void> {
        co_await task->stop();
        stopped = true;
    }, asio::detached);
    // No thread runs server_context meanwhile, so a stop that waited for the server's strand could
    // not finish here.
    waiter.run();
    EXPECT_TRUE(stopped) << "nothing to wait for";
    task.reset();          // the runtime's coroutine ends, and its handle with it,
    server_context.run();  // before the strand runs the cancellation that the stop posted
}

}  // namespace
}  // namespace velkora::runtime
