// The running core serves the UI API on the port it prints.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velkora::server
