// The running core serves the UI API on the port it prints, and keeps a client's frames flowing
// while that client's own request runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "plugin/tree_fixture.hpp"
#include "plugin/zip_fixture.hpp"
#include "support/core_process.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

using namespace test_support;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kWsServerPrivateNetwork = velkora::test::enter_private_network();

TEST(CoreWsServer, AnswersOnThePrintedPortAndRefusesForeignPages) {
    (void)kWsServerPrivateNetwork;
    velkora::test::TempDir tmp;
    velkora::test::CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();

    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":1,"method":"no_such_method","params":{}})",
         R"({"error":{"code":-1,"message":"Method not found: no_such_method"},"id":1,"jsonrpc":"2.0"})"},
        {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":[2],"method":7})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":[2],"jsonrpc":"2.0"})"},
    };
    for (const auto& [request, reply] : cases) EXPECT_EQ((*client)->call(request), reply) << request;

    // A page of some web site in the user's browser is turned away.
    EXPECT_EQ(WsClient::connect(*port, {std::nullopt, "http://evil.example", "/"}).error(), "403");
    EXPECT_TRUE(WsClient::connect(*port, {std::nullopt, "velkora://app", "/"}).has_value());

    (*client)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(std::chrono::seconds(10)), 0) << core.stderr_text();
    const std::string log = core.core_log();
    EXPECT_NE(log.find("websocket handshake failed"), std::string::npos);
    EXPECT_NE(log.find("websocket connection closed"), std::string::npos);
}

// Ten LED strips that a test extension registers, each running a Lua rainbow at 60 frames a second.
constexpr int kLoadDevices = 10;
constexpr const char* kLoadExtension = R"(
return { on_start = function()
  for i = 1, 10 do
    ext.register_device({controller_port = 'load:' .. i, model = 'Load Strip ' .. i, device_type = 'ledstrip',
                         outputs = {{id = 'strip', leds_count = 60}}})
  end
end }
)";
constexpr const char* kRainbow = R"(
local offset = 0
return { on_tick = function(t, buffer)
  offset = (offset + 2) % 360
  local n = buffer:len()
  for i = 1, n do buffer:set_hsv(i, (offset + i * 360 / n) % 360, 1, 1) end
end }
)";

using Clock = std::chrono::steady_clock;

// When a client received each device's frames ("device-led-update" events), by port.
class FrameTimes {
public:
    // Notes `text` when it is a frame of one of the load devices.
    void note(std::string_view text, Clock::time_point at) {
        constexpr std::string_view tail = R"(},"event":"device-led-update"}})";
        constexpr std::string_view key = R"("port":")";
        if (!text.ends_with(tail)) return;
        const auto start = text.rfind(key);
        if (start == std::string_view::npos) return;
        const auto from = start + key.size();
        const auto end = text.find('"', from);
        if (end == std::string_view::npos) return;
        std::lock_guard lock(mutex_);
        by_port_[std::string(text.substr(from, end - from))].push_back(at);
    }
    // Every load device has at least `count` frames, the last one after `after`.
    bool every_device_has(std::size_t count, Clock::time_point after = {}) const {
        std::lock_guard lock(mutex_);
        return by_port_.size() == kLoadDevices && std::all_of(by_port_.begin(), by_port_.end(), [&](const auto& p) {
                   return p.second.size() >= count && p.second.back() > after;
               });
    }
    // The longest time between two frames of one device that overlaps [from, to].
    std::chrono::milliseconds largest_gap(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        Clock::duration largest{};
        for (const auto& [port, times] : by_port_)
            for (std::size_t i = 1; i < times.size(); ++i)
                if (times[i] >= from && times[i - 1] <= to) largest = std::max(largest, times[i] - times[i - 1]);
        return std::chrono::duration_cast<std::chrono::milliseconds>(largest);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>, std::less<>> by_port_;
};

// A plugin package of one effect and `files` small files beside it: the core takes a while to
// unpack it (every file is written, then the folder is scanned), with no sleep of its own.
std::string slow_package_base64(int files) {
    std::vector<plugin::test::ZipEntry> entries{
        plugin::test::zfile("slow/manifest.json", plugin::test::manifest_json("pkg.slow", "effect")),
        plugin::test::zfile("slow/main.lua", "return {}\n"),
    };
    for (int i = 0; i < files; ++i)
        entries.push_back(plugin::test::zfile("slow/assets/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".txt",
                                              "asset " + std::to_string(i) + "\n"));
    return plugin::test::package_base64(entries);
}

// Ten devices run at 60 frames a second while a client imports a package that takes the core
// more than a second to unpack: that client, reading all the while, gets every device's frames
// at their pace, as does a second client that sends nothing, and none of them loses any.
TEST(CoreWsServer, AClientsFramesFlowWhileItsOwnSlowRequestRuns) {
    (void)kWsServerPrivateNetwork;
    velkora::test::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "tmp");
    velkora::testing::ScopedEnv temp_dir("TMPDIR", (tmp.path() / "tmp").string());  // where the core unpacks
    velkora::test::install_lua_plugin(tmp.path() / "config", "acme.load", "Load", "extension", kLoadExtension);
    velkora::test::install_lua_plugin(tmp.path() / "config", "acme.rainbow", "Rainbow", "effect", kRainbow);
    // Made before the frames are read: writing it holds up this client for a while.
    const std::string request =
        request_text(77, "import_plugin_package", {{"fileName", "slow.velplugin"}, {"data", slow_package_base64(19'000)}});

    RunningCore core(tmp.path());
    ASSERT_TRUE(devices_listed(core, "load:", kLoadDevices, 60s)) << "the load devices did not appear:\n"
                                                                  << core.core.core_log();
    for (int i = 1; i <= kLoadDevices; ++i)
        ASSERT_EQ(core.call("set_scope_effect", {{"port", "load:" + std::to_string(i)}, {"effectId", "acme.rainbow"}}),
                  nullptr);

    // A second client that sends nothing reads every frame on a thread of its own.
    auto idle = WsClient::connect(core.port);
    ASSERT_TRUE(idle) << idle.error();
    ASSERT_TRUE((*idle)->await_subscription());
    FrameTimes idle_frames;
    std::jthread idle_reader([&](std::stop_token stop) {
        while (!stop.stop_requested())
            if (auto text = (*idle)->read_text_until(Clock::now() + 100ms, "a frame")) idle_frames.note(*text, Clock::now());
    });

    // The requesting client reads until every device's frames flow, sends the request and reads
    // on until its reply, and until every device's next frame after it.
    WsClient& client = *core.client;
    FrameTimes frames;
    const auto read_frames_until = [&](auto done, std::string_view awaited) {
        for (const auto deadline = Clock::now() + 30s; !done();) {
            auto text = client.read_text_until(deadline, awaited);
            ASSERT_TRUE(text) << text.error();
            frames.note(*text, Clock::now());
        }
    };
    read_frames_until([&] { return frames.every_device_has(2) && idle_frames.every_device_has(2); },
                      "frames of every load device");
    ASSERT_FALSE(HasFatalFailure());
    // The request goes out from a thread of its own, as a page's socket sends while the page reads
    // on: masking megabytes takes this client a while. (The server sends no ping or close frame
    // meanwhile, the only frames that the reading side answers.)
    const auto sent = Clock::now();
    std::jthread sender([&] { client.send_text(request); });
    std::string reply;
    for (const auto deadline = sent + 120s; reply.empty();) {
        auto text = client.read_text_until(deadline, "the reply to import_plugin_package");
        ASSERT_TRUE(text) << text.error();
        if (text->starts_with(R"({"id":77,)"))
            reply = std::move(*text);
        else
            frames.note(*text, Clock::now());
    }
    const auto replied = Clock::now();
    sender.join();
    read_frames_until([&] { return frames.every_device_has(2, replied) && idle_frames.every_device_has(2, replied); },
                      "frames of every load device after the reply");
    ASSERT_FALSE(HasFatalFailure());
    idle_reader.request_stop();
    idle_reader.join();

    const nlohmann::json imported = result_or_error(reply);
    ASSERT_TRUE(imported.contains("sessionId")) << imported;
    EXPECT_EQ(core.call("cancel_plugin_import", {{"sessionId", imported["sessionId"]}}), nullptr);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(replied - sent);
    const auto gap = frames.largest_gap(sent, replied);
    const auto idle_gap = idle_frames.largest_gap(sent, replied);
    std::printf("the request took %lld ms; the largest gap between two frames of a device: %lld ms at the "
                "requesting client, %lld ms at the idle one\n",
                static_cast<long long>(took.count()), static_cast<long long>(gap.count()),
                static_cast<long long>(idle_gap.count()));
    EXPECT_EQ(velkora::test::count_of(core.core.core_log(), "websocket client lagged behind event stream"), 0u);
    // Frames that waited for the request would leave a gap about as long as the request itself. A
    // frame comes every 17 ms; on a loaded machine both the frames and the request slow down, so
    // the gap is measured against the request's own duration, which a stall would fill.
    if (took < 600ms) GTEST_SKIP() << "the package is unpacked in " << took.count() << " ms, too fast here to show a stall";
    EXPECT_LT(gap, took / 3) << "the request took " << took.count() << " ms";
    EXPECT_LT(idle_gap, took / 3) << "the request took " << took.count() << " ms";
}

// The core is told to end while a client's request runs: the request runs to its end on its
// thread, and the core then ends as usual.
TEST(CoreWsServer, EndsCleanlyWhileARequestRuns) {
    (void)kWsServerPrivateNetwork;
    velkora::test::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "tmp");
    velkora::testing::ScopedEnv temp_dir("TMPDIR", (tmp.path() / "tmp").string());
    const std::string request =
        request_text(7, "import_plugin_package", {{"fileName", "slow.velplugin"}, {"data", slow_package_base64(19'000)}});
    velkora::test::CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->await_subscription());

    (*client)->send_text(request);
    const std::string log = core.wait_for_log("extracting plugin package", 1, 30s);
    ASSERT_NE(log.find("extracting plugin package"), std::string::npos) << log;
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(30s), 0) << core.stderr_text();
    EXPECT_NE(core.core_log().find("core shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace velkora::server
