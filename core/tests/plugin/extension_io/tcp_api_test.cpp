/*
 * Drives the Lua TCP functions against a loopback server and compares results and error texts word
 * for word. The connection table belongs to the fixture and not to a script, so a handle opened by
 * one script can be used by the next. Where a read has to block, a helper acts from outside the
 * blocked call, either sending data or asking the extension to stop.
 */
#include "plugin/extension/api/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "plugin/extension/api/lua_support.hpp"
#include "plugin/extension_io/lua_fixture.hpp"
#include "plugin/extension_io/tcp_server.hpp"
#include "support/blocked_call.hpp"

namespace api = velkora::plugin::extension::api;
using velkora::test::ExtLua;
using velkora::test::TcpTestServer;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

// Registers the functions in `ext.net` for each test, with a fresh table, so the first connection
// of a test has handle 1.
class TcpApi : public ::testing::Test {
protected:
    void SetUp() override {
        auto registered = lua.register_into(true, api::register_tcp_api);
        ASSERT_TRUE(registered) << registered.error();
        table = *registered;
    }

    // The script with {port} replaced.
    std::string run(std::string_view code, std::uint16_t port) {
        // The text passes through fmt, so braces of Lua tables must be doubled in scripts given to
        // run().
        return lua.run(fmt::format(fmt::runtime(code), fmt::arg("port", port)));
    }

    ExtLua lua;
    std::shared_ptr<api::TcpConnectionTable> table;
};

// Closing handle 1 does not free its number: the next connect gives 2, and a second close of 1 is
// an error.
TEST_F(TcpApi, HandlesCountFromOneAndAreNeverReused) {
    TcpTestServer server(TcpTestServer::Mode::echo);
    EXPECT_EQ(run(R"(
        local a = ext.net.tcp.connect{{host = "127.0.0.1", port = {port}}}
        ext.net.tcp.close(a)
        local b = ext.net.tcp_connect("127.0.0.1", {port})
        local ok, err = pcall(ext.net.tcp.close, a)
        return a .. " " .. b .. " " .. err)",
                  server.port()),
              "1 2 Invalid connection handle 1");
    // Empties the table without setting the counter back, so the connect that follows gets 3.
    close_sockets(*table);
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(run(R"(return ext.net.tcp.connect{{host = "127.0.0.1", port = {port}}})", server.port()), "3");
}

// Comparing with == proves that both names hold the same function object. tcp_connect is checked
// only for its type, since it takes host and port as separate arguments while tcp.connect takes a
// table.
TEST_F(TcpApi, FlatNamesAreTheSameFunctions) {
    EXPECT_EQ(lua.run(R"(
        local n = ext.net
        return tostring(n.tcp_send == n.tcp.write and n.tcp_recv == n.tcp.read and
            n.tcp_recv_exact == n.tcp.read_exact and n.tcp_close == n.tcp.close and
            n.tcp_write_all == n.tcp.write_all and type(n.tcp_connect) == "function" and n.tcp.tcp_connect == nil))"),
              "true");
}

// Also covers small conversions: blanks around the host are trimmed, the number 12345 goes out as
// five characters of text, and a read of 0 bytes gives an empty string at once. Counts are in
// bytes, so "ab\0cd" is 5.
TEST_F(TcpApi, EchoesBytesWithZeroBytesIntact) {
    TcpTestServer server(TcpTestServer::Mode::echo);
    EXPECT_EQ(run(R"(
        local h = ext.net.tcp.connect{{host = "  127.0.0.1  ", port = {port}, timeout_ms = 2000}}
        local sent = ext.net.tcp.write_all(h, "ab\0cd")
        local back = ext.net.tcp.read_exact(h, 5)
        local n = ext.net.tcp_send(h, 12345)
        local text = ext.net.tcp_recv_exact(h, 5)
        return sent .. ":" .. (back == "ab\0cd" and "same" or "differs") .. ":" .. n .. ":" .. text ..
            ":[" .. ext.net.tcp.read(h, 0) .. "]")",
                  server.port()),
              "5:same:5:12345:[]");
}

// The two reads treat the end differently: read returns an empty string, while read_exact raises
// an error because its 4 bytes can no longer come.
TEST_F(TcpApi, EndOfStream) {
    TcpTestServer server(TcpTestServer::Mode::close_at_once);
    EXPECT_EQ(run(R"(
        local h = ext.net.tcp.connect{{host = "127.0.0.1", port = {port}}}
        local first = ext.net.tcp.read(h, 16, 2000)
        local ok, err = pcall(ext.net.tcp.read_exact, h, 4, 2000)
        return "[" .. first .. "] " .. err)",
                  server.port()),
              "[] TCP read_exact failed: failed to fill whole buffer");
}

TEST_F(TcpApi, WriteToAClosedPeerIsABrokenPipe) {
    TcpTestServer server(TcpTestServer::Mode::close_at_once);
    // The read waits until the peer's close has arrived. The first write may still succeed, as the
    // system only learns from the peer's reset that nobody is there; a later one then fails. 200
    // tries 5 ms apart give this about a second.
    EXPECT_EQ(run(R"(
        local h = ext.net.tcp.connect{{host = "127.0.0.1", port = {port}}}
        ext.net.tcp.read(h, 1, 2000)
        for i = 1, 200 do
            local ok, err = pcall(ext.net.tcp.write, h, "x")
            if not ok then return err end
            ext.sleep_for_test(5)
        end
        return "never failed")",
                  server.port()),
              "TCP write failed: Broken pipe (os error 32)");
}

// The brackets belong to the notation and must be gone before the address is used; the server
// itself listens on plain "::1".
TEST_F(TcpApi, IPv6LiteralInBrackets) {
    TcpTestServer server(TcpTestServer::Mode::echo, "::1");
    EXPECT_EQ(run(R"(
        local h = ext.net.tcp.connect{{host = "[::1]", port = {port}}}
        ext.net.tcp.write_all(h, "six")
        return ext.net.tcp.read_exact(h, 3))",
                  server.port()),
              "six");
}

TEST_F(TcpApi, ReadTimeOutsPerCallAndStored) {
    TcpTestServer server(TcpTestServer::Mode::silent);
    // The first read passes no time and falls back to the stored 100 ms, the second brings its own
    // 50 ms. Both end with the same system error, EAGAIN.
    EXPECT_EQ(run(R"(
        local h = ext.net.tcp.connect{{host = "127.0.0.1", port = {port}, read_timeout_ms = 100}}
        local ok1, e1 = pcall(ext.net.tcp.read, h, 8)
        local ok2, e2 = pcall(ext.net.tcp.read, h, 8, 50)
        return e1 .. "|" .. e2)",
                  server.port()),
              "TCP read failed: Resource temporarily unavailable (os error 11)|"
              "TCP read failed: Resource temporarily unavailable (os error 11)");

    // A per-call 0 waits without limit even though the connection's default is 100 ms: the data
    // comes only once the read has waited longer than that.
    velkora::test::WhenBlocked later([&] {
        std::this_thread::sleep_for(150ms);
        server.send_to_all("late");
    });
    // Handle 1 is the connection from the script above; a timed-out read leaves it open and
    // usable.
    EXPECT_EQ(run(R"(return ext.net.tcp.read(1, 8, 0))", server.port()), "late");
}

// The read is given no time limit and the server stays silent, so the stop request has to end it.
// The connection survives the interruption, which the write at the end relies on.
TEST_F(TcpApi, StopEndsAReadWithoutTimeOut) {
    TcpTestServer server(TcpTestServer::Mode::silent);
    ASSERT_EQ(run(R"(return ext.net.tcp.connect{{host = "127.0.0.1", port = {port}}})", server.port()), "1");
    {
        velkora::test::WhenBlocked stop([&] { lua.context().stop->request(); });
        EXPECT_EQ(lua.run(R"(local ok, e = pcall(ext.net.tcp.read, 1, 8) return e)"),
                  "TCP read failed: interrupted because the extension is stopping");
    }
    // A write needs no wait and still goes out (a farewell from on_stop).
    EXPECT_EQ(lua.run(R"(return ext.net.tcp.write(1, "bye"))"), "3");
}

TEST_F(TcpApi, OptionAndArgumentErrors) {
    // Texts starting with "test:1:" come from Lua's own argument checks, which add the script
    // position; the others are raised without one. timeout_ms is another name for the connect
    // time-out, so its error names connect_timeout_ms. The expected text with a zero byte needs
    // the sv suffix, since a plain literal would end at that byte.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(ext.net.tcp.connect{host = "   ", port = 80})", "host is required"},
        {R"(ext.net.tcp.connect{port = 80})", "bad argument #1 (field 'host': string expected, got nil)"},
        {R"(ext.net.tcp.connect{host = "h", port = 0})", "port must be greater than 0"},
        {R"(ext.net.tcp.connect{host = "h", port = 65536})", "port must be between 0 and 65535"},
        {R"(ext.net.tcp.connect{host = "h", port = -1})", "port must be between 0 and 65535"},
        {R"(ext.net.tcp.connect{host = "h", port = "x"})", "bad argument #1 (field 'port': integer expected, got string)"},
        {R"(ext.net.tcp.connect{host = "h", port = 1, connect_timeout_ms = -1})", "connect_timeout_ms must be >= 0"},
        {R"(ext.net.tcp.connect{host = "h", port = 1, timeout_ms = -5})", "connect_timeout_ms must be >= 0"},
        {R"(ext.net.tcp.connect{host = "h", port = 1, read_timeout_ms = -1})", "read_timeout_ms must be >= 0"},
        {R"(ext.net.tcp.connect{host = "h", port = 1, write_timeout_ms = -1})", "write_timeout_ms must be >= 0"},
        {R"(ext.net.tcp.connect{host = "h", port = 1, no_delay = 1})",
         "bad argument #1 (field 'no_delay': boolean expected, got number)"},
        {R"(ext.net.tcp.connect{host = "a\0b", port = 1})", "Failed to resolve 'a\0b:1': data provided contains a nul byte"sv},
        {R"(ext.net.tcp_connect("127.0.0.1", 70000))", "test:1: bad argument #2 to 'tcp_connect' (number out of range)"},
        {R"(ext.net.tcp.read(1, -1))", "test:1: bad argument #2 to 'read' (number out of range)"},
        {R"(ext.net.tcp.read(1, 1, -1))", "test:1: bad argument #3 to 'read' (number out of range)"},
        {R"(ext.net.tcp.read(9, 1))", "Invalid connection handle 9"},
        {R"(ext.net.tcp.connect("x"))", "test:1: bad argument #1 to 'connect' (table expected, got string)"},
    };
    // The code is put in as an argument and not parsed by fmt, so the table braces in the cases
    // stay single. Wrapping it in a function lets Lua see the call by name, which is why the
    // errors say 'read' and not '?'.
    for (auto [code, error] : cases)
        EXPECT_EQ(lua.run(fmt::format("local ok, e = pcall(function() {} end) return e", code)), error) << code;
    // No failed call may leave an entry behind.
    EXPECT_EQ(table->size(), 0u);
}

TEST_F(TcpApi, RefusedConnectsAndTheReadLimit) {
    // Port 0 gets past tcp_connect's argument check and fails in the attempt.
    EXPECT_EQ(lua.run(R"(local ok, e = pcall(ext.net.tcp_connect, "127.0.0.1", 0) return e)"),
              "TCP connect to 127.0.0.1:0 failed: Connection refused (os error 111)");
    // A third argument of 0 leads to the same refusal.
    EXPECT_EQ(lua.run(R"(local ok, e = pcall(ext.net.tcp_connect, "127.0.0.1", 0, 0) return e)"),
              "TCP connect to 127.0.0.1:0 failed: Connection refused (os error 111)");
    TcpTestServer server(TcpTestServer::Mode::echo);
    // 16 * 1024 * 1024 + 1 is 16777217, one byte over the limit. Nothing was sent for the server
    // to echo, so the error comes from the size check and not from a read. The handle is 1 because
    // the refused connects above used none up.
    EXPECT_EQ(run(R"(
        local h = ext.net.tcp.connect{{host = "127.0.0.1", port = {port}}}
        local ok, e = pcall(ext.net.tcp.read, h, 16 * 1024 * 1024 + 1)
        return h .. " " .. e)",
                  server.port()),
              "1 TCP read failed: 16777217 bytes asked, more than the limit of 16777216");
}

}  // namespace
