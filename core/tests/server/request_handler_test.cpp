/*
 * Feeds request texts to `handle_ws_request` and compares each reply as a whole string, then tests
 * the reply writers, the parameter readers and the method table by calling them directly. Two
 * static registrations put the test methods into the core and plugin sets before any test runs.
 * The fixture hands the handler a context whose telemetry object it shares, so a test can switch
 * it and read what was recorded. Expected replies have their keys in alphabetical order because
 * the default `nlohmann::json` object sorts them.
 */
#include "server/request_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api/params.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {

using api::brightness_param;
using api::flag_param;
using api::nullable_string_param;
using api::optional_string_param;
using api::read_scope_params;
using api::require_string_param;
using api::unsigned_param;
namespace {

using test_support::RecordingTelemetry;

// Test methods under names no real method has.
const MethodRegistration kTestMethods(MethodSet::core, {
    {"test.echo", [](ServerContext&, const nlohmann::json& params) -> MethodResult { return params; }},
    {"test.need_port", [](ServerContext&, const nlohmann::json& params) -> MethodResult {
         // The reader's error text is returned unchanged, so the reply with code -1 shows "Missing
         // param: port" word for word.
         auto port = require_string_param(params, "port");
         if (!port) return std::unexpected(port.error());
         return *port;
     }},
    {"test.bad_utf8", [](ServerContext&, const nlohmann::json&) -> MethodResult { return "caf\xc3"; }},
    {"test.throws", [](ServerContext&, const nlohmann::json&) -> MethodResult {
         // The handler must catch this and answer with the exception's own text; the `test.throws`
         // case below expects "broken method" and id 9.
         throw std::runtime_error("broken method");
     }},
});
// Registered in the other set on purpose: the same `handle` call must find it there when the core
// set has no such name.
const MethodRegistration kTestPluginMethods(MethodSet::plugin, {
    {"test.plugin_echo", [](ServerContext&, const nlohmann::json& params) -> MethodResult { return params; }},
});

// Gives each test a context holding just a broadcaster and recording telemetry. The manager and
// the shortcuts are left unset, so methods run through this fixture must not use them.
class RequestHandler : public ::testing::Test {
protected:
    RequestHandler() {
        context.broadcaster = broadcaster_new(16);
        context.telemetry = telemetry;
    }
    std::string handle(std::string_view text) { return handle_ws_request(context, text); }

    // The context holds the same object, so setting `on` here changes what the handler sees, and
    // events it records can be read here.
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    ServerContext context;
};

// Whole replies are compared, so a change in key order, spacing or number form fails too. The echo
// methods also show which params reach a method: left out they arrive as `{}`, while an explicit
// null stays null. A request without an id is still answered, with id null, and a "jsonrpc" of
// "1.0" is accepted and answered as "2.0".
TEST_F(RequestHandler, AnswersEveryTextWithTheExactReply) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // Not one JSON value.
        {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"1 2", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"test.echo"} x)", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        // Not a request.
        {"[]", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
        {R"("x")", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
        {"7", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":5,"method":1})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":5,"jsonrpc":"2.0"})"},
        // Requests.
        {R"({"method":"test.echo","params":{"a":1}})", R"({"id":null,"jsonrpc":"2.0","result":{"a":1}})"},
        {R"({"id":{"z":1,"a":[true,{"y":0,"b":0}]},"method":"test.echo"})",
         R"({"id":{"a":[true,{"b":0,"y":0}],"z":1},"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"s","jsonrpc":"1.0","method":"test.echo","params":null,"other":1})", R"({"id":"s","jsonrpc":"2.0","result":null})"},
        {R"({"id":2,"method":"test.echo","params":[1,2]})", R"({"id":2,"jsonrpc":"2.0","result":[1,2]})"},
        {R"({"id":2,"method":"test.plugin_echo","params":{"x":"y"}})", R"({"id":2,"jsonrpc":"2.0","result":{"x":"y"}})"},
        // Method errors are code -1 with the method's own text.
        {R"({"id":1,"method":"no_such_method"})", R"({"error":{"code":-1,"message":"Method not found: no_such_method"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"Test.Echo"})", R"({"error":{"code":-1,"message":"Method not found: Test.Echo"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"test.need_port"})", R"({"error":{"code":-1,"message":"Missing param: port"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"test.need_port","params":{"port":7}})", R"({"error":{"code":-1,"message":"Missing param: port"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"test.need_port","params":null})", R"({"error":{"code":-1,"message":"Missing param: port"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"test.need_port","params":["port"]})", R"({"error":{"code":-1,"message":"Missing param: port"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"test.need_port","params":{"port":"COM3"}})", R"({"id":1,"jsonrpc":"2.0","result":"COM3"})"},
        {R"({"id":9,"method":"test.throws"})", R"({"error":{"code":-1,"message":"broken method"},"id":9,"jsonrpc":"2.0"})"},
        // Text that is not UTF-8 is written with U+FFFD, and the reply keeps its id.
        {R"({"id":4,"method":"test.bad_utf8"})", "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":\"caf\xef\xbf\xbd\"}"},
    };
    // Many cases share one reply, so the request text is printed to tell which of them failed.
    for (auto [text, reply] : cases) EXPECT_EQ(handle(text), reply) << text;
}

// The parser must refuse extreme depth before recursion can exhaust the stack. The two depths,
// 100000 and 100, bracket the limit without fixing its exact value.
TEST_F(RequestHandler, DeepNestingIsAParseErrorNotACrash) {
    // The brackets balance, so this is well-formed JSON and depth is the one reason to refuse it.
    // The id is lost with the rest, hence the null id in the reply.
    const std::string deep = R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"test.echo"})";
    EXPECT_EQ(handle(deep), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    const std::string allowed = R"({"id":)" + std::string(100, '[') + std::string(100, ']') + R"(,"method":"test.echo"})";
    // The nested arrays sit in the id, which is echoed, so writing a value 100 levels deep is
    // tested along with parsing it.
    EXPECT_EQ(handle(allowed), R"({"id":)" + std::string(100, '[') + std::string(100, ']') + R"(,"jsonrpc":"2.0","result":{}})");
}

// The counter is never reset here: it reaches 1 with the success and must still be 1 after a
// method error and a parse error.
TEST_F(RequestHandler, ReadsTelemetryOnceAfterASuccessOnly) {
    (void)handle(R"({"id":1,"method":"test.echo"})");
    EXPECT_EQ(telemetry->enabled_reads, 1);
    (void)handle(R"({"id":1,"method":"no_such_method"})");
    (void)handle("{");
    EXPECT_EQ(telemetry->enabled_reads, 1);
    EXPECT_TRUE(telemetry->events().empty());  // a method outside the feature table reports nothing
}

// Sends the same request twice, with telemetry off and then on. The reply must be the same both
// times; the recorded event is the difference.
TEST_F(RequestHandler, ReportsFeatureUseOnlyWhileTelemetryIsOn) {
    // A stand-in of a method of the feature table that needs no device: the real one is a plugin
    // method, and the core methods, where this one goes, are asked first.
    const MethodRegistration toggle(MethodSet::core, {{"set_controller_plugins_enabled",
                                                       [](ServerContext&, const nlohmann::json&) -> MethodResult {
                                                           return nullptr;
                                                       }}});
    // The `enabled` value must come back in the event below, which shows that the event is built
    // from the request's params and not from the null result.
    const std::string request = R"({"id":1,"method":"set_controller_plugins_enabled","params":{"enabled":false}})";
    telemetry->on = false;
    EXPECT_EQ(handle(request), R"({"id":1,"jsonrpc":"2.0","result":null})");
    EXPECT_TRUE(telemetry->events().empty());
    telemetry->on = true;
    EXPECT_EQ(handle(request), R"({"id":1,"jsonrpc":"2.0","result":null})");
    // The request names no plugin, so the event carries an empty `plugin_ids` list. Comparing the
    // whole vector also proves that the first call left nothing behind.
    EXPECT_EQ(telemetry->events(),
              (std::vector<RecordingTelemetry::Event>{
                  {"plugin_toggled", {{"plugin_ids", nlohmann::json::array()}, {"plugin_type", "controller"}, {"enabled", false}}}}));
}

// Covers ids that are null, a text and a fraction, and a message whose quote and line break have
// to be escaped.
TEST(ReplyWriters, HaveTheirFixedForms) {
    EXPECT_EQ(build_error_response(nullptr, -32700, "Parse error"),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(build_error_response("a", -1, "bad \"x\"\n"), R"({"error":{"code":-1,"message":"bad \"x\"\n"},"id":"a","jsonrpc":"2.0"})");
    // "b" is given before "a" but written after it: the order of insertion does not show in a
    // reply.
    EXPECT_EQ(build_success_response(1.5, {{"b", 1}, {"a", 2}}), R"({"id":1.5,"jsonrpc":"2.0","result":{"a":2,"b":1}})");
    // Pins the length alone, so an edit to this constant that changes its size has to be made here
    // as well.
    EXPECT_EQ(kSerializeErrorReply.size(), 79u);
}

TEST(Params, ReadEachFormStrictly) {
    // The number forms matter: the JSON parser types 5 as an unsigned integer, 5.0 as a float and
    // -1 as a signed integer. 18446744073709551615 is 2^64-1, the largest value that still fits an
    // unsigned 64-bit integer.
    const auto params = nlohmann::json::parse(
        R"({"s":"x","n":5,"f":5.0,"neg":-1,"big":18446744073709551615,"t":true,"no":false,"null":null,"text5":"5"})");
    EXPECT_EQ(require_string_param(params, "s"), "x");
    // A value of the wrong type gives the same error as an absent one, so a caller cannot tell the
    // two apart.
    for (const char* key : {"n", "t", "null", "absent"})
        EXPECT_EQ(require_string_param(params, key).error(), std::string("Missing param: ") + key);
    EXPECT_EQ(optional_string_param(params, "s"), "x");
    EXPECT_EQ(optional_string_param(params, "n"), std::nullopt);

    EXPECT_EQ(unsigned_param(params, "n"), 5u);
    EXPECT_EQ(unsigned_param(params, "big"), 18446744073709551615u);
    // 5.0 is refused although it is whole, and "5" is not converted: the JSON type decides, not
    // the numeric value.
    for (const char* key : {"f", "neg", "text5", "null", "absent"}) EXPECT_EQ(unsigned_param(params, key), std::nullopt) << key;

    EXPECT_TRUE(flag_param(params, "t"));
    // A real false wins over the default of true. The default steps in when the key is absent or
    // holds something other than a boolean, as the number `n` shows next.
    EXPECT_FALSE(flag_param(params, "no", true));
    EXPECT_FALSE(flag_param(params, "n"));
    EXPECT_TRUE(flag_param(params, "n", true));
    EXPECT_TRUE(flag_param(params, "absent", true));

    // Parameters of a params value that is not an object are all absent.
    EXPECT_EQ(require_string_param(nlohmann::json::array({"s"}), "s").error(), "Missing param: s");
    EXPECT_EQ(unsigned_param(nullptr, "n"), std::nullopt);

    // Clearable texts: a text, or none for absent and null; any other type is the caller's error.
    EXPECT_EQ(nullable_string_param(params, "s", "bad").value(), "x");
    // Two layers: the outer result says whether the type was acceptable, the inner optional
    // whether there is a text. Null therefore succeeds with no text.
    EXPECT_EQ(nullable_string_param(params, "null", "bad").value(), std::nullopt);
    EXPECT_EQ(nullable_string_param(params, "absent", "bad").value(), std::nullopt);
    for (const char* key : {"n", "t"}) EXPECT_EQ(nullable_string_param(params, key, "bad").error(), "bad") << key;
}

// Of the three fields just the port is required; a wrong type in `outputId` drops that field
// without failing the read.
TEST(Params, ReadTheScopeWithThePortFirst) {
    const auto scope = read_scope_params(nlohmann::json::parse(R"({"port":"COM1","outputId":5,"segmentId":"s"})"));
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->port, "COM1");
    EXPECT_EQ(scope->output_id, std::nullopt) << "a number counts as not given";
    EXPECT_EQ(scope->segment_id, "s") << "handed on as given";
    EXPECT_EQ(read_scope_params(nlohmann::json::parse(R"({"outputId":"a"})")).error(), "Missing param: port");
}

// Whole numbers above 100 are held at 100, while negative, fractional and non-number values give
// nothing. The limit must be applied before narrowing to 8 bits, or 256 would become 0 and 300
// would become 44.
TEST(Params, HoldBrightnessWithinZeroToOneHundred) {
    const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
        {"0", 0},       {"55", 55},     {"100", 100},  {"101", 100},        {"255", 100},
        {"256", 100},   {"300", 100},   {"18446744073709551615", 100},      {"50.5", std::nullopt},
        {"-1", std::nullopt}, {"\"50\"", std::nullopt}, {"null", std::nullopt},
    };
    // The value is pasted in as raw JSON text, so the parser decides its type just as it does for
    // a real request.
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(brightness_param(nlohmann::json::parse(std::string(R"({"brightness":)") + value + "}")), expected)
            << value;
    EXPECT_EQ(brightness_param(nlohmann::json::object()), std::nullopt);
}

// The methods return 1, 2 and 3, so the result tells which registration answered. A registration
// lasts as long as its object, which is why the later two live in an inner block.
TEST(MethodRouter, KeepsTheFirstOfTwoRegistrationsAndForgetsOnesThatEnd) {
    const MethodRegistration first(MethodSet::core, {{"test.twice", [](ServerContext&, const nlohmann::json&) -> MethodResult {
                                                          return 1;
                                                      }}});
    ServerContext context;
    {
        const MethodRegistration second(MethodSet::plugin, {{"test.later", [](ServerContext&, const nlohmann::json&) -> MethodResult {
                                                                 return 2;
                                                             }}});
        const MethodRegistration again(MethodSet::core, {{"test.twice", [](ServerContext&, const nlohmann::json&) -> MethodResult {
                                                              return 3;
                                                          }}});
        EXPECT_EQ(dispatch_request(context, "test.twice", {}), 1);
        // `dispatch_request` reaches the plugin set as well as the core one.
        EXPECT_EQ(dispatch_request(context, "test.later", {}), 2);
    }
    EXPECT_EQ(dispatch_request(context, "test.twice", {}), 1);  // the duplicate's end took nothing away
    EXPECT_EQ(dispatch_request(context, "test.later", {}).error(), "Method not found: test.later");
    // The plugin dispatch does not fall back to the core set, where `test.twice` is still
    // registered.
    EXPECT_EQ(dispatch_plugin_request(context, "test.twice", {}).error(), "Method not found: test.twice");
}

}  // namespace
}  // namespace velkora::server
