/*
 * Exercises the HTTP functions given to extensions, both the request that returns a whole response
 * and the streams read event by event, against a server run by the test itself. The target path
 * picks the server's behaviour in one routing method, and Lua snippets return text that the tests
 * compare. A stream has a worker thread that queues events for the reader. The stream table
 * returned by registration is shared with the Lua functions, so tests can count and close streams
 * from C++. Tests of stops and closes first wait until a thread is known to be blocked, judging by
 * its state and by unread socket data.
 */
#include "plugin/extension/api/http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin/extension/api/http_stream.hpp"
#include "plugin/extension_io/lua_fixture.hpp"
#include "support/blocked_call.hpp"
#include "support/http_handler_server.hpp"
#include "support/core_process.hpp"

namespace api = velkora::plugin::extension::api;
namespace fs = std::filesystem;
using velkora::test::ExtLua;
using velkora::test::HttpConnection;
using velkora::test::HttpTestRequest;
using velkora::test::HttpHandlerServer;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

// "hello gzip " twenty times, gzip-encoded.
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\xc8\x18\x6e\x4c\x00\xd9"
    "\x94\xfb\xac\xdc\x00\x00\x00",
    34);

// Writes a body of `size` bytes of 'x' in pieces, with the head first.
void send_big(HttpConnection& c, std::size_t size) {
    // Tests with a limit or an early close drop the connection midway. A write then fails, and
    // returning ends the handler without sending the rest.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n"))
        return;
    const std::string piece(1000, 'x');
    // The last piece is cut to what remains, so the body matches the announced length even when
    // size is not a multiple of 1000.
    for (std::size_t sent = 0; sent < size; sent += piece.size())
        if (!c.write(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)))) return;
}

class HttpApi : public ::testing::Test {
protected:
    HttpApi() : server([this](const HttpTestRequest& r, HttpConnection& c) { route(r, c); }) {}

    void SetUp() override {
        // The file really exists with known content, so a client that followed the redirect to it
        // would show that content in its result.
        secret = dir.path() / "secret";
        velkora::test::write_file(secret, "top secret");
        auto registered = lua.register_into(true, api::register_http_api);
        ASSERT_TRUE(registered) << registered.error();
        // Kept so that tests can see how many streams are open and close them as a host would,
        // without going through Lua.
        streams = *registered;
    }

    // An unknown target gets a 500 with its own text, so a mistyped path in a test shows up as a
    // wrong result and not as a hang.
    void route(const HttpTestRequest& r, HttpConnection& c) {
        const std::string& t = r.target;
        if (t == "/status/404") {
            c.respond(404, "missing");
        } else if (t == "/redirect") {
            c.respond(302, "moved", {"Location: /final"});
        } else if (t == "/final") {
            c.respond(200, "final");
        } else if (t == "/to-file") {
            c.respond(302, "", {"Location: file://" + secret.string()});
        } else if (t.starts_with("/bytes/")) {
            c.respond(200, std::string(std::stoul(t.substr(7)), 'x'));
        } else if (t == "/gzip") {
            // Both answers are labelled gzip, but the compressed body goes only to a client that
            // offered an encoding. One that did not could not produce the expected text.
            c.respond(200, r.headers.count("accept-encoding") ? kGzipBody : "no gzip asked",
                      {"Content-Encoding: gzip"});
        } else if (t == "/dup") {
            c.respond(200, "", {"X-Dup: a", "X-One: 1", "X-Dup: b"});
        } else if (t == "/echo") {
            std::string text = r.method + "\n";
            // Headers that the client adds by itself are left out, so the text holds what the test
            // set plus a content type. Names come out in lower case and in sorted order, whatever
            // order the Lua table gave.
            for (const auto& [name, value] : r.headers)
                if (name != "host" && name != "user-agent" && name != "accept" && name != "accept-encoding" &&
                    name != "content-length")
                    text += name + "=" + value + "\n";
            c.respond(200, text + r.body);
        } else if (t == "/host") {
            const auto host = r.headers.find("host");
            c.respond(200, host == r.headers.end() ? "(none)" : host->second);
        } else if (t == "/stall") {
            // The head promises 100 bytes and three are sent, so the client goes on waiting for 97
            // more while the connection is held. The flag is set only after the write has
            // succeeded.
            if (c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")) {
                stall_sent = true;
                c.hold();
            }
        } else if (t.starts_with("/big/")) {
            send_big(c, std::stoul(t.substr(5)));
        } else {
            c.respond(500, "no route");
        }
    }

    // The snippet is a format string: "{base}" becomes the server's address, and braces meant for
    // Lua must be doubled. Snippets handed straight to lua.run use single braces.
    std::string run(std::string_view code) {
        return lua.run(fmt::format(fmt::runtime(code), fmt::arg("base", server.url(""))));
    }

    velkora::test::TempDir dir;
    fs::path secret;
    // Members are destroyed in reverse order, so the Lua state declared below goes while the
    // server is still there.
    HttpHandlerServer server;
    ExtLua lua;
    std::shared_ptr<api::HttpStreamTable> streams;
    std::atomic<bool> stall_sent{false};  // "/stall" has sent its head and first bytes
};

TEST_F(HttpApi, FunctionsAndFlatNames) {
    // These comparisons are by identity: the flat names and the nested ones must hold the same
    // function, not merely functions that behave alike.
    EXPECT_EQ(lua.run(R"(local n = ext.net
        return tostring(n.http_request == n.http.request and n.http_open == n.http.stream and
            n.http.open == n.http.stream and n.http_read == n.http.read and n.http_close == n.http.close))"),
              "true");
}

TEST_F(HttpApi, StatusesAndRedirects) {
    EXPECT_EQ(run(R"(local r = ext.net.http.request{{url = "{base}/status/404"}}
        return tostring(r.ok) .. " " .. r.status .. " " .. r.body)"),
              "false 404 missing");
    // With redirects turned off the 302 is an ordinary result whose ok is false. With
    // max_redirects = 0, further down, the same answer raises an error.
    EXPECT_EQ(run(R"(local r = ext.net.http.request{{url = "{base}/redirect", follow_redirects = false}}
        return tostring(r.ok) .. " " .. r.status .. " " .. r.headers.location)"),
              "false 302 /final");
    // The url field names the address that finally answered, not the one that was asked for.
    EXPECT_EQ(run(R"(local r = ext.net.http_request{{url = "{base}/redirect"}}
        return r.status .. " " .. r.url .. " " .. r.body)"),
              "200 " + server.url("/final") + " final");
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.net.http.request, {{url = "{base}/redirect", max_redirects = 0}})
        return e)"),
              "HTTP request failed: Maximum (0) redirects followed");
}

TEST_F(HttpApi, RedirectToAFileUrlIsRefused) {
    const std::string result = run(R"(local ok, e = pcall(ext.net.http.request, {{url = "{base}/to-file"}})
        return e)");
    // Only the start of the message is fixed, since the rest is the HTTP library's wording. What
    // matters is that the file's text is not in it.
    EXPECT_TRUE(result.starts_with("HTTP request failed: ")) << result;
    EXPECT_EQ(result.find("top secret"), std::string::npos);
    // The full message repeats the URL, which contains the server's changing port, so only its
    // first 32 characters are compared.
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.net.http.request, {{url = "file://{base}"}}) return e)").substr(0, 32),
              "Unsupported URL scheme 'file' fo");
}

TEST_F(HttpApi, ResponseLimitIsExact) {
    // Ten bytes against a limit of 10 pass and eleven fail, so the limit itself is still allowed.
    // The 300000-byte body shows that the default limit is no lower than that.
    EXPECT_EQ(run(R"(return #ext.net.http.request{{url = "{base}/bytes/10", max_response_bytes = 10}}.body)"), "10");
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.net.http.request, {{url = "{base}/bytes/11", max_response_bytes = 10}})
        return e)"),
              "HTTP response exceeded max_response_bytes (10)");
    EXPECT_EQ(run(R"(return #ext.net.http.request{{url = "{base}/bytes/300000"}}.body)"), "300000");
}

TEST_F(HttpApi, GzipBodiesAreDecoded) {
    // The decoded text is 20 times 11, or 220 bytes, while the compressed body is 34. A limit of
    // 100 lies between the two, so the error below can come only from counting decoded bytes.
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "hello gzip ";
    EXPECT_EQ(run(R"(return ext.net.http.request{{url = "{base}/gzip"}}.body)"), expected);
    // The limit counts the decoded bytes.
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.net.http.request, {{url = "{base}/gzip", max_response_bytes = 100}})
        return e)"),
              "HTTP response exceeded max_response_bytes (100)");
}

TEST_F(HttpApi, RepeatedHeadersAreJoined) {
    // The two X-Dup values are joined in order of arrival although another header stands between
    // them. Keys are stored in lower case only, so a lookup by the original spelling gives nil.
    EXPECT_EQ(run(R"(local h = ext.net.http.request{{url = "{base}/dup"}}.headers
        return h["x-dup"] .. "|" .. h["x-one"] .. "|" .. tostring(h["X-Dup"]))"),
              "a, b|1|nil");
}

TEST_F(HttpApi, MethodsHeadersAndBodiesAreSentAsGiven) {
    // The method keeps its lower case. As header values, 3.0 is sent as "3" and true as "true",
    // and an empty value is still sent. The sv suffix keeps the zero byte in the expected body,
    // where a plain literal would stop short.
    EXPECT_EQ(run(R"(return ext.net.http.request{{url = "{base}/echo", method = "post", body = "a\0b",
        headers = {{["X-Int"] = 5, ["X-Bool"] = true, ["X-Float"] = 3.0, ["X-Half"] = 2.5, ["X-Empty"] = ""}}}}.body)"),
              "post\nx-bool=true\nx-empty=\nx-float=3\nx-half=2.5\nx-int=5\na\0b"sv);
    // JSON keys come out sorted, with a before b, and 2.0 keeps its fraction, unlike a float in a
    // header.
    EXPECT_EQ(run(R"(return ext.net.http.request{{url = "{base}/echo", method = "PUT", json = {{b = {{1, 2.0}}, a = false}}}}.body)"),
              "PUT\ncontent-type=application/json\n{\"a\":false,\"b\":[1,2.0]}");
    // A json value of false counts as a body and not as a missing option, and a content type given
    // by the caller replaces the default one.
    EXPECT_EQ(run(R"(return ext.net.http.request{{url = "{base}/echo", method = "POST", json = false,
        headers = {{["Content-Type"] = "text/plain"}}}}.body)"),
              "POST\ncontent-type=text/plain\nfalse");
}

// A host name is looked up before the exchange begins; the request still names the host as the
// URL does, and so does a redirect's target.
TEST_F(HttpApi, AHostNameIsLookedUpAndStillNamedInTheRequest) {
    // The port belongs to the expected Host value because it is not the default one for http.
    const std::string host = "localhost:" + std::to_string(server.port());
    EXPECT_EQ(lua.run("return ext.net.http.request{url = 'http://" + host + "/host'}.body"), host);
    EXPECT_EQ(lua.run("return ext.net.http.request{url = 'http://" + host + "/redirect'}.body"), "final");
    ASSERT_EQ(lua.run("return ext.net.http.stream{url = 'http://" + host + "/host'}"), "1");
    // The first read gives the headers event and the second the first chunk. The long timeout
    // leaves room for the name lookup, which a stream needs as well.
    EXPECT_EQ(lua.run("local e = ext.net.http.read(1, 20000) return e.type .. ' ' .. ext.net.http.read(1, 20000).data"),
              "headers " + host);
}

TEST_F(HttpApi, UnsafeRequestsAreRefusedBeforeSending) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(url = "{base}/echo", headers = {{["X-Bad"] = "a\r\nInjected: yes"}})",
         "Invalid value for HTTP header 'X-Bad': failed to parse header value"},
        {R"(url = "{base}/echo", headers = {{["X-Bad"] = "a\0b"}})",
         "Invalid value for HTTP header 'X-Bad': failed to parse header value"},
        {R"(url = "{base}/echo", headers = {{["Bad Name"] = "x"}})",
         "Invalid HTTP header name 'Bad Name': invalid HTTP header name"},
        {R"(url = "{base}/echo", headers = {{["X\r\nY"] = "x"}})",
         "Invalid HTTP header name 'X\r\nY': invalid HTTP header name"},
        {R"(url = "{base}/echo", method = "GET /x HTTP/1.1\r\n")",
         "Invalid HTTP method 'GET /x HTTP/1.1\r\n': invalid HTTP method"},
        {R"(url = "ftp://127.0.0.1/x")",
         "Unsupported URL scheme 'ftp' for 'ftp://127.0.0.1/x'. Only http and https are allowed."},
        {R"(url = "not a url")", "Invalid URL 'not a url': relative URL without a base"},
        {R"(url = "{base}/echo", body = "x", json = 1)", "HTTP request options cannot include both body and json"},
        {R"(url = "{base}/echo", max_response_bytes = 0)", "max_response_bytes must be greater than 0"},
        {R"(url = "{base}/echo", timeout_ms = -1)", "timeout_ms must be >= 0"},
        {R"(url = "{base}/echo", max_redirects = -2)", "max_redirects must be >= 0"},
        {R"(url = "{base}/echo", headers = {{"x"}})", "HTTP headers must use string keys"},
        {R"(url = "{base}/echo", headers = {{x = {{}}}})", "Invalid value for HTTP header 'x'"},
        {R"(url = "{base}/echo", json = {{0/0}})", "non-finite float"},
        {R"(method = "GET")", "bad argument #1 (field 'url': string expected, got nil)"},
    };
    // The text is formatted twice. The inner call turns the braces around the options into doubled
    // ones and inserts the options untouched; run then reduces doubled braces to single ones and
    // fills in the base address.
    for (auto [options, error] : cases)
        EXPECT_EQ(run(fmt::format("local ok, e = pcall(ext.net.http.request, {{{{{}}}}}) return e", options)), error)
            << options;
    // Many of the cases point at the live server, so a count of zero shows that they were refused
    // before a request went out.
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpApi, UntrustedCertificateIsRefused) {
    // This server would answer 200 to a client that skipped the certificate check, and the snippet
    // would then return no error text.
    HttpHandlerServer tls([](const HttpTestRequest&, HttpConnection& c) { c.respond(200, "secret"); }, true);
    const std::string result =
        lua.run("local ok, e = pcall(ext.net.http.request, {url = '" + tls.url("/") + "'}) return e");
    EXPECT_TRUE(result.starts_with("HTTP request failed: SSL certificate problem")) << result;
}

TEST_F(HttpApi, RefusedConnectionAndStop) {
    // The port comes from a server that is destroyed at the end of the block, so nothing listens
    // there any more and the connection is refused at once.
    std::uint16_t closed_port = 0;
    {
        HttpHandlerServer gone([](const HttpTestRequest&, HttpConnection&) {});
        closed_port = gone.port();
    }
    const std::string refused = lua.run("local ok, e = pcall(ext.net.http.request, {url = 'http://127.0.0.1:" +
                                        std::to_string(closed_port) + "/'}) return e");
    EXPECT_TRUE(refused.starts_with("HTTP request failed: Failed to connect")) << refused;

    // The stop comes while the request waits for the rest of the body: the server has sent the
    // head and the first bytes, the client has read them, and the request's thread sleeps.
    velkora::test::WhenBlocked stop([&] { lua.context().stop->request(); }, [&] {
        // Both conditions are needed: the count of unread bytes is also zero before the server has
        // sent anything, so the flag must show that the bytes were on their way.
        return stall_sent.load() && velkora::test::unread_by_clients_of(server.port()) == 0ul;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.net.http.request, {{url = "{base}/stall"}}) return e)"),
              "Failed to read HTTP response body: interrupted because the extension is stopping");
    // The server sends nothing more, so a request that missed the stop would go on waiting for the
    // missing 97 bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// --- streams ---------------------------------------------------------------------------------

// Reads events until the stream ends: "headers 200", chunk sizes summed, and the final event.
constexpr std::string_view kDrain = R"(
    local h = {handle}
    local parts, total, biggest = {{}}, 0, 0
    while true do
        local e = ext.net.http.read(h, 5000)
        if e == nil then parts[#parts + 1] = "timeout" break end
        if e.type == "headers" then parts[#parts + 1] = "headers " .. e.status
        elseif e.type == "chunk" then total = total + #e.data; if #e.data > biggest then biggest = #e.data end
        else parts[#parts + 1] = "chunks " .. total .. " max " .. biggest; parts[#parts + 1] = e.type .. (e.message and (" " .. e.message) or "") break end
    end
    local ok, after = pcall(ext.net.http.read, h)
    parts[#parts + 1] = after
    return table.concat(parts, "; "))";

TEST_F(HttpApi, StreamDeliversHeadersChunksAndDone) {
    // The bad scheme is raised by the open call itself and uses up no handle, so the next stream
    // is still number 1.
    ASSERT_EQ(run(R"(local ok, e = pcall(ext.net.http.open, {{url = "ftp://x/"}}) return e)"),
              "Unsupported URL scheme 'ftp' for 'ftp://x/'. Only http and https are allowed.");
    ASSERT_EQ(run(R"(return ext.net.http.stream{{url = "{base}/big/50000"}})"), "1");
    // The pieces are as large as what had arrived at each read, up to 8192 bytes.
    const std::string result = lua.run(fmt::format(fmt::runtime(kDrain), fmt::arg("handle", 1)));
    const std::string head = "headers 200; chunks 50000 max ";
    ASSERT_TRUE(result.starts_with(head) && result.ends_with("; done; Invalid HTTP handle 1")) << result;
    // The conversion stops at the first character that is not a digit, here the semicolon after
    // the number.
    const auto biggest = std::stoul(result.substr(head.size()));
    EXPECT_GT(biggest, 0u);
    EXPECT_LE(biggest, 8192u);
    // Reading the final event removes the stream from the table, without a call to close.
    EXPECT_EQ(streams->size(), 0u);
}

TEST_F(HttpApi, StreamStopsAtTheLimit) {
    ASSERT_EQ(run(R"(return ext.net.http_open{{url = "{base}/big/50000", max_response_bytes = 20000}})"), "1");
    const std::string result = lua.run(fmt::format(fmt::runtime(kDrain), fmt::arg("handle", 1)));
    EXPECT_TRUE(result.starts_with("headers 200; chunks ")) << result;
    EXPECT_TRUE(result.ends_with("; error HTTP stream exceeded max_response_bytes (20000); Invalid HTTP handle 1"))
        << result;
    // "headers 200; chunks " is 20 characters long, so the number starts there.
    const auto total = std::stoul(result.substr(20));
    EXPECT_LE(total, 20000u);
    // The chunk that would pass the limit is not delivered. As a chunk has at most 8192 bytes, the
    // total falls short of 20000 by less than that and is at least 11809.
    EXPECT_GT(total, 20000u - 8192u);
}

TEST_F(HttpApi, StreamFailureArrivesAsAnEvent) {
    std::uint16_t closed_port = 0;
    {
        HttpHandlerServer gone([](const HttpTestRequest&, HttpConnection&) {});
        closed_port = gone.port();
    }
    // The open returns a handle even though nothing listens on the port. The failure comes later
    // as the first event, so the drained text has no headers entry and starts with "chunks 0".
    ASSERT_EQ(lua.run("return ext.net.http.stream{url = 'http://127.0.0.1:" + std::to_string(closed_port) + "/'}"),
              "1");
    const std::string result = lua.run(fmt::format(fmt::runtime(kDrain), fmt::arg("handle", 1)));
    EXPECT_TRUE(result.starts_with("chunks 0 max 0; error HTTP request failed: Failed to connect")) << result;
}

// On Linux this directory has one entry per thread of the process, and its comm file holds the
// thread's name followed by a newline.
std::string thread_names() {
    std::string names;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        names += velkora::test::read_file(task.path() / "comm");
    return names;
}

// The whole name is compared, newline included, so "ext-http-1" does not match "ext-http-10". The
// entry's directory name is the thread id.
std::optional<pid_t> thread_named(std::string_view name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (velkora::test::read_file(task.path() / "comm") == std::string(name) + "\n")
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
    return std::nullopt;
}

TEST_F(HttpApi, StreamReadTimesOutWithNilAndCloseEndsTheWorker) {
    ASSERT_EQ(run(R"(return ext.net.http.stream{{url = "{base}/stall"}})"), "1");
    EXPECT_EQ(lua.run("return ext.net.http.read(1).type .. ' ' .. ext.net.http.read(1).data"), "headers abc");
    // The worker thread carries the handle number in its name, which is how these tests find it.
    EXPECT_NE(thread_names().find("ext-http-1\n"), std::string::npos);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lua.run("return tostring(ext.net.http.read(1, 100))"), "nil");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound is a little under the 100 ms asked for, to allow for timer rounding. A
    // timeout gives nil and leaves the stream open, as the close below relies on.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 3s);

    // The worker waits for body data; close ends that wait.
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(lua.run("ext.net.http.close(1) local ok, e = pcall(ext.net.http.read, 1) return e"),
              "Invalid HTTP handle 1");
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
    // The close joined the worker; the system drops a joined thread from /proc a moment later.
    bool gone = false;
    for (const auto until = std::chrono::steady_clock::now() + 5s; !gone && std::chrono::steady_clock::now() < until;) {
        gone = !thread_named("ext-http-1");
        if (!gone) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(gone) << thread_names();
}

TEST_F(HttpApi, CloseWhileTheQueueIsFull) {
    // At no more than 8192 bytes a chunk, 4000000 bytes need at least 489 chunks, far more than
    // the queue of 128 events holds while nobody reads.
    ASSERT_EQ(run(R"(return ext.net.http.stream{{url = "{base}/big/4000000"}})"), "1");
    // The worker fills its 128 events and waits to put the next: it sleeps while data that it has
    // not taken waits in its socket.
    bool full = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s; !full && std::chrono::steady_clock::now() < until;) {
        const auto worker = thread_named("ext-http-1");
        // Sleeping alone would also fit a worker that waits for the network. Unread bytes in its
        // socket rule that out and leave the full queue as the reason.
        full = worker && velkora::test::thread_state(*worker) == 'S' &&
               velkora::test::unread_by_clients_of(server.port()) > 0ul;
        if (!full) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(full) << "the worker never waited with its queue full";
    std::atomic<bool> closed{false};
    // The close runs on the test's own thread, so a second thread keeps the time: 100 waits of 50
    // ms make 5 s. It can only report a close that hangs, not end it.
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(closed.load()) << "close did not finish within 5 s";
    });
    EXPECT_EQ(lua.run("ext.net.http.close(1) return 'closed'"), "closed");
    closed = true;
    watchdog.join();
}

TEST_F(HttpApi, StopClosesEveryStream) {
    // The two workers are held up in different ways: the first waits for data that does not come,
    // the second has a large body that nobody reads.
    ASSERT_EQ(run(R"(return ext.net.http.stream{{url = "{base}/stall"}})"), "1");
    ASSERT_EQ(run(R"(return ext.net.http.stream{{url = "{base}/big/4000000"}})"), "2");
    // Taking both events empties the first stream's queue, so the next read on it has to wait.
    EXPECT_EQ(lua.run("return ext.net.http.read(1).type .. ' ' .. ext.net.http.read(1).data"), "headers abc");
    {
        // A read waiting on a stream ends at the stop.
        velkora::test::WhenBlocked stop([&] { lua.context().stop->request(); });
        EXPECT_EQ(lua.run("local ok, e = pcall(ext.net.http.read, 1) return e"),
                  "interrupted because the extension is stopping");
    }
    const auto started = std::chrono::steady_clock::now();
    api::close_http_streams(*streams);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(streams->size(), 0u);
    // Handles go on counting after the table has been emptied, so the new stream is 3 and an old
    // number cannot come to mean another stream.
    EXPECT_EQ(lua.run("return ext.net.http.stream{url = '" + server.url("/final") + "'}"), "3");
}

}  // namespace
