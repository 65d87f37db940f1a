// The control socket's line reader, through the real server on a free loopback port: whatever a
// peer sends, the reply is one JSON line when the first line (at most 8 KiB) is a request, and
// nothing otherwise. The same bytes go to the core's own client as a reply, and to the shell's
// reader of reply lines and of the core's "CORE_PORT=" handshake.
#include <sys/socket.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "api/core_link.hpp"
#include "platform/loopback_tcp.hpp"
#include "runtime/control.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace velkora;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kWsPort = 4242;
constexpr std::size_t kMaxLine = 8192;
constexpr platform::Ipv4Endpoint kAnyLoopbackPort{{127, 0, 0, 1}, 0};

struct Rig {
    asio::io_context io;
    std::optional<util::Receiver<api::RuntimeCommand>> commands;
    platform::Ipv4Endpoint server;
    tcp::acceptor reply_acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread worker;

    Rig() {
        auto [tx, rx] = util::unbounded<api::RuntimeCommand>();
        commands.emplace(std::move(rx));
        auto fd = runtime::bind_control_socket(kAnyLoopbackPort);
        if (!fd) fuzz::finding("no control socket", fd.error());
        server = *platform::local_endpoint(fd->get());
        tcp::acceptor acceptor(io);
        acceptor.assign(tcp::v4(), fd->release());
        runtime::ControlServerLimits limits;
        limits.peer_check = nullptr;  // every peer here is this process
        asio::co_spawn(io, runtime::run_control_server(std::move(acceptor), std::move(tx), kWsPort, std::move(limits)),
                       asio::detached);
        worker = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
};

Rig& rig() {
    static Rig* instance = new Rig;  // runs until the process ends
    return *instance;
}

// Sends the bytes, ends the sending side and returns all the server wrote before it closed.
// (Through the core's own blocking stream, which goes on after the signals of libFuzzer's timer.)
std::string exchange(std::string_view bytes) {
    auto stream = platform::BlockingTcpStream::connect(rig().server, 2s);
    if (!stream) fuzz::finding("the control server takes no connection", stream.error());
    (void)stream->write_all(bytes);  // the server may stop reading early
    ::shutdown(stream->native_handle(), SHUT_WR);
    std::string reply;
    char buffer[4096];
    while (auto n = stream->read_some(buffer, sizeof buffer)) {
        if (*n == 0) break;
        reply.append(buffer, *n);
    }
    return reply;
}

// A peer on the reply port that answers one request with `reply` and closes.
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string reply) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string request;
    boost::system::error_code ec;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), '\n',
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

void velkora::fuzz::set_up() { rig(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text_of(data, size);

    // What the server must make of it: the first line (or everything, when no line feed comes).
    const std::string_view line = bytes.substr(0, bytes.find('\n'));
    std::optional<runtime::ControlRequest> expected;
    if (line.size() + (line.size() < bytes.size() ? 1 : 0) <= kMaxLine && !line.empty() && util::is_valid_utf8(line))
        if (auto request = runtime::parse_control_request(util::trim_unicode_whitespace(line))) expected = *request;

    const std::string reply = exchange(bytes);
    while (rig().commands->try_receive()) {
    }
    if (!expected) {
        fuzz::require(reply.empty(), "the control server answered a request it cannot read", reply);
    } else {
        fuzz::require(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1, "the control reply is not one line",
                      reply);
        const auto response = runtime::parse_control_response(std::string_view(reply).substr(0, reply.size() - 1));
        if (!response) fuzz::finding("the control reply does not read", response.error());
        const auto shell_side = shell::parse_core_control_response(std::string_view(reply).substr(0, reply.size() - 1));
        if (!shell_side) fuzz::finding("the shell cannot read the control reply", shell_side.error());
        if (expected->command == runtime::ControlCommand::ping)
            fuzz::require(response->ok && response->ws_port == kWsPort, "a ping is not answered with the port", reply);
    }

    // The same bytes as the reply that the core's client reads.
    auto answered = asio::co_spawn(rig().io, answer_once(rig().reply_acceptor, std::string(bytes)), asio::use_future);
    const platform::Ipv4Endpoint reply_address{{127, 0, 0, 1}, rig().reply_acceptor.local_endpoint().port()};
    const auto client = runtime::send_control_command(runtime::ControlCommand::ping, 2s, reply_address, nullptr);
    answered.get();
    if (client) {
        const std::string_view first = bytes.substr(0, bytes.find('\n'));
        const auto direct = runtime::parse_control_response(util::trim_unicode_whitespace(first));
        fuzz::require(direct && *direct == *client, "the client's reading of a reply differs from the reader's");
    }

    // The shell reads reply lines and the handshake's port itself.
    (void)shell::parse_core_control_response(bytes);
    (void)shell::parse_announced_port(bytes);
    return 0;
}
