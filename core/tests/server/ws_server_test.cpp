#include "server/ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "server/method_router.hpp"
#include "server/request_handler.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using namespace test_support;

// Requests of "test.ws_hold" wait in the method until the test lets them go.
class HeldRequests {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        ++left_;
    }
    // How many held requests have been let go and returned.
    int left() {
        std::lock_guard lock(mutex_);
        return left_;
    }
    // True once `count` requests are held (the wait gives up after five seconds).
    bool wait_entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        entered_ = 0;
        left_ = 0;
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int left_ = 0;
    bool open_ = false;
};
HeldRequests g_held;
std::atomic<int> g_counted{0};

// Lets the held requests go at the end of a test, also one that failed on the way, before the
// server (declared earlier) waits for its threads.
struct ReleaseHeld {
    ReleaseHeld() { g_held.reset(); }
    ~ReleaseHeld() { g_held.release(); }
};

const MethodRegistration kWsTestMethods(MethodSet::core, {
    {"test.ws_echo", [](ServerContext&, const nlohmann::json& params) -> MethodResult { return params; }},
    {"test.ws_hold",
     [](ServerContext&, const nlohmann::json& params) -> MethodResult {
         g_held.hold();
         return params;
     }},
    {"test.ws_count",
     [](ServerContext&, const nlohmann::json& params) -> MethodResult {
         ++g_counted;
         return params;
     }},
    {"test.ws_emit",
     [](ServerContext& context, const nlohmann::json& params) -> MethodResult {
         (void)context.broadcaster->emit("locale-changed", {{"locale", params.at("n").dump()}});
         return params;
     }},
});

std::string call_of(std::string_view method, int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"test.)" + std::string(method) + R"(","params":{"n":)" +
           std::to_string(id) + "}}";
}
std::string echo(int id) { return call_of("ws_echo", id); }
std::string echo_reply(int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"n":)" + std::to_string(id) + "}}";
}
std::string locale_event(const std::string& locale) {
    return event_notification_text("locale-changed", {{"locale", locale}});
}
// The next message, or why none came, as one text that a failed comparison shows.
std::string next_text(WsClient& client, std::string_view awaited = "a message") {
    auto text = client.read_text(awaited);
    return text ? *text : "<" + text.error() + ">";
}

TEST(WsServer, AnswersRequestsInOrderAndGoesOnAfterBadInput) {
    RunningServer server;
    auto client = server.connect();
    ASSERT_TRUE(client) << client.error();
    auto& c = **client;

    c.send_text(echo(1));
    c.send_text(echo(2));
    c.send_text(echo(3));
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(c.read_text(), echo_reply(id));

    EXPECT_EQ(c.call("not json"), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    c.send_binary(echo(4));  // binary frames carry no requests
    c.ping("abc");
    EXPECT_EQ(c.call(echo(5)), echo_reply(5));
    EXPECT_EQ(c.pongs, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(c.call(R"({"id":6,"method":"no_such_method"})"),
              R"({"error":{"code":-1,"message":"Method not found: no_such_method"},"id":6,"jsonrpc":"2.0"})");
}

TEST(WsServer, TakesLargeRequestsSuchAsPluginPackages) {
    RunningServer server;
    auto client = server.connect();
    ASSERT_TRUE(client);
    // Above the WebSocket layer's own default of 16 MiB, below the server's 64 MiB.
    const std::string blob(20u << 20, 'A');
    const auto reply = (*client)->call(R"({"id":1,"method":"test.ws_echo","params":")" + blob + R"("})");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(*reply == R"({"id":1,"jsonrpc":"2.0","result":")" + blob + R"("})");
    EXPECT_EQ((*client)->call(echo(2)), echo_reply(2));
}

TEST(WsServer, EveryClientGetsEveryEventAndOnlyItsOwnReplies) {
    RunningServer server;
    auto a = server.connect();
    auto b = server.connect();
    ASSERT_TRUE(a && b);
    // A reply means the connection is subscribed.
    ASSERT_EQ((*a)->call(echo(1)), echo_reply(1));
    ASSERT_EQ((*b)->call(echo(2)), echo_reply(2));

    std::vector<std::string> published;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(server.context->broadcaster->emit("locale-changed", {{"locale", std::to_string(i)}}));
        published.push_back(event_notification_text("locale-changed", {{"locale", std::to_string(i)}}));
    }
    EXPECT_EQ((*a)->call(echo(10)), echo_reply(10));
    EXPECT_EQ((*b)->call(echo(20)), echo_reply(20));
    // The replies may come before the last events; whatever is left arrives next.
    for (auto* c : {a->get(), b->get()})
        while (c->events.size() < published.size()) {
            auto text = c->read_text();
            ASSERT_TRUE(text) << text.error();
            c->events.push_back(*text);
        }
    EXPECT_EQ((*a)->events, published);
    EXPECT_EQ((*b)->events, published);
}

TEST(WsServer, AQuietClientStillGetsEventsAndItsCloseEndsTheConnection) {
    LogWatch log;
    RunningServer server;
    auto client = server.connect();
    ASSERT_TRUE(client);
    ASSERT_EQ((*client)->call(echo(1)), echo_reply(1));
    const std::vector<api::Color> colors{{1, 2, 3}};
    ASSERT_TRUE(server.context->broadcaster->emit_device_led_update("COM3", colors));
    EXPECT_EQ((*client)->read_text(), device_led_update_text("COM3", colors));
    (*client)->close();
    EXPECT_TRUE(log.saw("websocket connection closed"));
}

// The tests' own client: a wait that runs out fails in its time with a text naming what it waited
// for, and the connection goes on as before.
TEST(WsServer, TheTestClientGivesUpAtItsDeadlineAndGoesOn) {
    RunningServer server;
    auto client = server.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->await_subscription());
    const auto start = std::chrono::steady_clock::now();
    const auto missing = (*client)->next_event("locale-changed", {}, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(missing.error(), R"(timed out waiting for the event "locale-changed" (200 ms))");

    (*client)->timeout = 300ms;
    (*client)->send_text(R"({"id":7,"method":"test.ws_echo","params":{"n":7}})");
    EXPECT_EQ((*client)->read_text(), echo_reply(7));
    EXPECT_EQ((*client)->read_text("the reply to nothing").error(), "timed out waiting for the reply to nothing");
    ASSERT_TRUE(server.context->broadcaster->emit("locale-changed", {{"locale", "fr"}}));
    EXPECT_EQ((*client)->next_event("locale-changed"), nlohmann::json({{"locale", "fr"}}));
}

TEST(WsServer, EveryMessageGoesOutAsOneFinalFrame) {
    RunningServer server;
    RawConnection raw(server.port);
    ASSERT_EQ(raw.upgrade(server.port), "HTTP/1.1 101 Switching Protocols");
    raw.write(RawConnection::frame(0x1, echo(1)));
    const auto reply = raw.read_frame();  // the connection is subscribed now
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, echo_reply(1));
    // A "device-led-update" of 1,000 LEDs (about 20 KB), and one larger than 64 KiB.
    for (const std::size_t leds : {std::size_t{1000}, std::size_t{4000}}) {
        const std::vector<api::Color> colors(leds, api::Color{255, 128, 0});
        ASSERT_TRUE(server.context->broadcaster->emit_device_led_update("COM3", colors));
        const auto frame = raw.read_frame();
        ASSERT_TRUE(frame) << leds;
        EXPECT_EQ(frame->first, 0x81) << leds;  // final, text: not cut into 4 KiB pieces
        EXPECT_EQ(frame->second, device_led_update_text("COM3", colors)) << leds;
    }
    raw.close();
}

TEST(WsServer, ChecksHostAndOriginAtTheHandshake) {
    ::setenv("VELKORA_WS_ALLOWED_ORIGINS", "http://localhost:5173, http://127.0.0.1:4173,", 1);
    RunningServer server;
    ::unsetenv("VELKORA_WS_ALLOWED_ORIGINS");
    velkora::test::write_file(server.dir.path() / "app.json", R"({"frontendPath":"/opt/velkora/velkora-shell"})");
    const std::string port = std::to_string(server.port);

    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::string target;
        std::string outcome;  // "ok" or the HTTP status
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/", "ok"},
        {std::nullopt, "velkora://app", "/", "ok"},
        {std::nullopt, "http://localhost:5173", "/any/path?x=1", "ok"},
        {std::nullopt, "http://127.0.0.1:4173", "/", "ok"},
        {"localhost:" + port, std::nullopt, "/", "ok"},
        {"LocalHost:" + port, "velkora://app", "/", "ok"},
        {std::nullopt, "http://evil.example", "/", "403"},
        {std::nullopt, "null", "/", "403"},
        {std::nullopt, "velkora://app.evil", "/", "403"},
        {std::nullopt, "ext-page://localhost", "/", "ok"},
        {std::nullopt, "ext-page://localhost.evil", "/", "403"},
        {std::nullopt, "ext-page://other", "/", "403"},
        {std::nullopt, "ext-page://ext-0123456789abcdef", "/", "ok"},
        {std::nullopt, "ext-page://ext-0123456789ABCDEF", "/", "403"},
        {std::nullopt, "ext-page://ext-0123456789abcdef0", "/", "403"},
        {std::nullopt, "ext-page://ext-0123456789abcdef.evil", "/", "403"},
        {std::nullopt, "http://localhost:5174", "/", "403"},
        {"evil.example:" + port, std::nullopt, "/", "403"},  // DNS rebinding
        {"127.0.0.1:" + std::to_string(server.port + 1), std::nullopt, "/", "403"},
        {"127.0.0.1", std::nullopt, "/", "403"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        LogWatch log;
        auto client = server.connect({c.host, c.origin, c.target});
        const std::string outcome = client ? "ok" : client.error();
        EXPECT_EQ(outcome, c.outcome) << c.host.value_or("<default host>") << " " << c.origin.value_or("<no origin>");
        if (client) {
            ++accepted;
            EXPECT_EQ((*client)->call(echo(1)), echo_reply(1));
        } else {
            EXPECT_TRUE(log.saw("websocket handshake failed"));
        }
    }
    // Only connections that finished their handshake are reported.
    const RecordingTelemetry::Event connected{"ws_client_connected", {{"configured_frontend_executable_name", "velkora-shell"}}};
    EXPECT_EQ(server.telemetry->events(), std::vector<RecordingTelemetry::Event>(static_cast<std::size_t>(accepted), connected));
}

TEST(WsServer, ARequestThatIsNoUpgradeFailsTheHandshake) {
    RunningServer server;
    for (const std::string& request : {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n\r\n",
                                      std::string("hello\r\n\r\n")}) {
        LogWatch log;
        RawConnection raw(server.port);
        raw.write(request);
        const std::string status = raw.read_head();
        EXPECT_TRUE(status.empty() || status.starts_with("HTTP/1.1 400")) << status;
        EXPECT_TRUE(log.saw("websocket handshake failed"));
    }
    EXPECT_TRUE(server.telemetry->events().empty());
}

TEST(WsServer, BrokenFramesEndTheConnection) {
    RunningServer server;
    struct Case {
        std::string name;
        std::string frame;
        std::uint16_t close_code;
    };
    const Case cases[] = {
        {"text that is not UTF-8", RawConnection::frame(0x1, "{\"id\":1,\"x\":\"\xff\xfe\"}"), 1007},
        {"a message over 64 MiB", RawConnection::frame(0x1, "", (std::uint64_t{64} << 20) + 1), 1009},
    };
    for (const auto& c : cases) {
        LogWatch log;
        RawConnection raw(server.port);
        ASSERT_EQ(raw.upgrade(server.port), "HTTP/1.1 101 Switching Protocols") << c.name;
        raw.write(c.frame);
        const std::string answer = raw.read_until_closed();
        EXPECT_TRUE(raw.closed_by_peer) << c.name;
        raw.close();  // the server's teardown waits for the peer's end of the TCP stream
        ASSERT_GE(answer.size(), 4u) << c.name;
        EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x88) << c.name;  // a close frame
        EXPECT_EQ((static_cast<unsigned char>(answer[2]) << 8) | static_cast<unsigned char>(answer[3]), c.close_code) << c.name;
        EXPECT_TRUE(log.saw("websocket read failed")) << c.name;
        EXPECT_TRUE(log.saw("websocket connection closed")) << c.name;
    }
}

TEST(WsServer, ListensOnTheIpv4LoopbackOnly) {
    RunningServer server;
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v6("::1"), server.port}, ec);
    EXPECT_TRUE(ec);
}

TEST(WsServer, AClientThatStopsReadingLosesOldEventsNotMemory) {
    LogWatch log;
    RunningServer server;
    auto client = server.connect();
    ASSERT_TRUE(client);
    ASSERT_EQ((*client)->call(echo(1)), echo_reply(1));
    // About 20 KB each, 100 MB in all: far more than the socket buffers and the queue hold.
    const std::vector<api::Color> colors(1000, api::Color{255, 255, 255});
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(server.context->broadcaster->emit_device_led_update("COM3", colors));
    // The connection is still there, and the reply still comes, after what was kept. The loss
    // is told once the writer is back for more.
    (*client)->send_text(echo(2));
    int events = 0;
    for (;;) {
        auto text = (*client)->read_text();
        ASSERT_TRUE(text) << text.error();
        if (*text == echo_reply(2)) break;
        ++events;
    }
    EXPECT_LT(events, 5000);
    EXPECT_TRUE(log.saw("websocket client lagged behind event stream"));
}

// A client that does not read while far more than the ring is published: once it reads again it
// finds whole frames in order, of every size class of the frame header, the events lost from the
// front of the ring and none of the last ring's worth, and its replies in order after the events
// published before them.
TEST(WsServer, ALaggingClientGetsWholeMessagesInOrderAndSkipsTheLostOnes) {
    LogWatch log;
    RunningServer server;
    RawConnection raw(server.port);
    ASSERT_EQ(raw.upgrade(server.port), "HTTP/1.1 101 Switching Protocols");
    raw.write(RawConnection::frame(0x1, echo(1)));
    ASSERT_EQ(raw.read_frame().value_or(std::pair<std::uint8_t, std::string>{}).second, echo_reply(1));

    // Payload sizes on both sides of the 7-bit, 16-bit and 64-bit length forms.
    const std::size_t sizes[] = {125, 126, 127, 300, 20000, 65535, 65536, 70000};
    const auto data_of = [&](int i) {
        const std::size_t want = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
        const std::size_t bare = event_notification_text("n", {{"i", i}, {"pad", ""}}).size();
        return nlohmann::json{{"i", i}, {"pad", std::string(want - bare, 'x')}};
    };
    const auto text_of = [&](int i) { return event_notification_text("n", data_of(i)); };
    constexpr int kEvents = 3000;
    const std::size_t ring = server.context->broadcaster->capacity();
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(server.context->broadcaster->emit("n", data_of(i)));
        if (i == 1000 || i == 2000) raw.write(RawConnection::frame(0x1, echo(i)));
    }
    raw.write(RawConnection::frame(0x1, echo(kEvents)));

    std::set<int> received;
    std::vector<std::string> replies;
    int last = -1;
    while (replies.size() < 3) {
        const auto frame = raw.read_frame();
        ASSERT_TRUE(frame) << "after event " << last;
        ASSERT_EQ(frame->first, 0x81) << "after event " << last;
        if (frame->second.starts_with(R"({"id":)")) {
            replies.push_back(frame->second);
            continue;
        }
        const auto at = frame->second.find(R"("i":)");
        ASSERT_NE(at, std::string::npos);
        const int i = std::atoi(frame->second.c_str() + at + 4);
        ASSERT_GT(i, last);
        ASSERT_EQ(frame->second, text_of(i));
        last = i;
        received.insert(i);
    }
    EXPECT_EQ(replies, (std::vector<std::string>{echo_reply(1000), echo_reply(2000), echo_reply(kEvents)}));
    EXPECT_EQ(last, kEvents - 1);
    for (int i = kEvents - static_cast<int>(ring); i < kEvents; ++i) ASSERT_TRUE(received.contains(i)) << i;
    EXPECT_LT(received.size(), static_cast<std::size_t>(kEvents));
    EXPECT_TRUE(log.saw("websocket client lagged behind event stream"));
    raw.close();
}

TEST(WsServer, AClientThatIsGoneNoLongerHoldsASubscription) {
    RunningServer server;
    const auto subscribed = [&](std::size_t count) {
        for (int i = 0; i < 500 && server.context->broadcaster->receiver_count() != count; ++i)
            std::this_thread::sleep_for(10ms);
        return server.context->broadcaster->receiver_count() == count;
    };
    {
        auto client = server.connect();
        ASSERT_TRUE(client);
        ASSERT_EQ((*client)->call(echo(1)), echo_reply(1));
        ASSERT_TRUE(subscribed(1));
        (*client)->close();  // with a close frame
        EXPECT_TRUE(subscribed(0));
    }
    {
        RawConnection raw(server.port);
        ASSERT_EQ(raw.upgrade(server.port), "HTTP/1.1 101 Switching Protocols");
        raw.write(RawConnection::frame(0x1, echo(2)));
        ASSERT_TRUE(raw.read_frame());
        ASSERT_TRUE(subscribed(1));
        raw.close();  // the TCP stream ends without one
        EXPECT_TRUE(subscribed(0));
    }
}

// A request runs off its connection's writer: events reach the client while its own request
// runs. The frames after it are read only once it is answered, so a client has one request at a
// time however many it sends, and its replies come in order. Both where the requests run in the
// core (a pool of their own) and where they run without one (the workers).
TEST(WsServer, EventsFlowWhileTheClientsOwnRequestRunsAndTheNextRequestsWait) {
    for (const unsigned pool_threads : {2u, 0u}) {
        SCOPED_TRACE(pool_threads != 0 ? "requests on a pool of their own" : "requests on the workers");
        g_counted = 0;
        RunningServer server(2, pool_threads);
        ReleaseHeld release;
        auto client = server.connect();
        ASSERT_TRUE(client);
        auto& c = **client;
        c.timeout = 3s;
        ASSERT_TRUE(c.await_subscription());

        c.send_text(call_of("ws_hold", 1));
        for (int id = 2; id <= 4; ++id) c.send_text(call_of("ws_count", id));
        ASSERT_TRUE(g_held.wait_entered(1));
        for (const char* locale : {"de", "fr"}) {
            ASSERT_TRUE(server.context->broadcaster->emit("locale-changed", {{"locale", locale}}));
            EXPECT_EQ(next_text(c, "the event published while the request runs"), locale_event(locale));
        }
        const std::vector<api::Color> colors{{1, 2, 3}};
        ASSERT_TRUE(server.context->broadcaster->emit_device_led_update("COM3", colors));
        EXPECT_EQ(next_text(c, "a frame published while the request runs"), device_led_update_text("COM3", colors));
        EXPECT_EQ(g_counted, 0) << "a request was handled before the one ahead of it was answered";

        g_held.release();
        EXPECT_EQ(next_text(c), echo_reply(1));
        for (int id = 2; id <= 4; ++id) EXPECT_EQ(next_text(c), echo_reply(id));
        EXPECT_EQ(g_counted, 3);
    }
}

// What a request publishes while it runs reaches its client before its reply; what is published
// after the reply was queued comes after it.
TEST(WsServer, ARequestsOwnEventsComeBeforeItsReplyAndLaterOnesAfter) {
    RunningServer server;
    auto client = server.connect();
    ASSERT_TRUE(client);
    auto& c = **client;
    ASSERT_TRUE(c.await_subscription());
    for (int id = 1; id <= 3; ++id) {
        c.events.clear();
        ASSERT_EQ(c.call(call_of("ws_emit", id)), echo_reply(id));
        EXPECT_EQ(c.events, std::vector<std::string>{locale_event(std::to_string(id))});
        ASSERT_TRUE(server.context->broadcaster->emit("locale-changed", {{"locale", "after"}}));
        EXPECT_EQ(next_text(c), locale_event("after"));
    }
}

// A client that goes while its request runs: the request runs to its end, its reply is dropped,
// and the connection then ends and gives up its subscription.
TEST(WsServer, AClientThatLeavesDuringItsRequestIsClosedOnceTheRequestEnds) {
    LogWatch log;
    RunningServer server;
    ReleaseHeld release;
    RawConnection raw(server.port);
    ASSERT_EQ(raw.upgrade(server.port), "HTTP/1.1 101 Switching Protocols");
    raw.write(RawConnection::frame(0x1, call_of("ws_hold", 1)));
    ASSERT_TRUE(g_held.wait_entered(1));
    raw.close();
    // The writer finds the peer gone at its next write.
    const std::vector<api::Color> colors(1000, api::Color{9, 9, 9});
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(server.context->broadcaster->emit_device_led_update("COM3", colors));
    EXPECT_FALSE(log.has("websocket connection closed")) << "the connection ended while its request ran";

    g_held.release();
    EXPECT_TRUE(log.saw("websocket connection closed"));
    for (int i = 0; i < 500 && server.context->broadcaster->receiver_count() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.context->broadcaster->receiver_count(), 0u);
}

// The server's threads are stopped while a request runs: the request ends in its own time, the
// stop waits for it, and the connection that waited for it ends (with its reply, when the request
// ran on a worker that could still send it).
TEST(WsServer, StoppingTheServerWhileARequestRunsEndsCleanly) {
    for (const unsigned pool_threads : {1u, 0u}) {
        SCOPED_TRACE(pool_threads != 0 ? "requests on a pool of their own" : "requests on the workers");
        ReleaseHeld release;
        auto server = std::make_unique<RunningServer>(2, pool_threads);
        auto client = server->connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE((*client)->await_subscription());
        (*client)->send_text(call_of("ws_hold", 1));
        ASSERT_TRUE(g_held.wait_entered(1));
        std::jthread stop([&] { server.reset(); });  // waits for its threads, the held one too
        g_held.release();
        stop.join();
        // The request ran to its end before the server was gone, and the client's connection
        // ends: what it reads before that is at most the request's own reply, whole.
        EXPECT_EQ(g_held.left(), 1);
        auto text = (*client)->read_text("the reply or the end of the connection");
        if (text) {
            EXPECT_EQ(*text, R"({"id":1,"jsonrpc":"2.0","result":{"n":1}})");
            text = (*client)->read_text("the end of the connection");
        }
        ASSERT_FALSE(text) << *text;
        EXPECT_TRUE(text.error().starts_with("the connection ended")) << text.error();
    }
}

}  // namespace
}  // namespace velkora::server
