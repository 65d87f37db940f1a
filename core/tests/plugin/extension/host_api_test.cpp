/*
 * Runs short Lua snippets against the host table ext and compares the text that comes back:
 * returned values separated by tabs, or a message that starts with error. Each test makes a
 * HostTable, with permissions where they matter, and has to build it before the first run. Effects
 * that a return value cannot show are read elsewhere, page messages from the world's sink and log
 * lines from a LogCapture. The last test runs a snippet on a second thread so that it can request
 * a stop from outside.
 */
#include <thread>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "plugin/core/dirs.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::extension::test {
namespace {

TEST(ExtensionJson, ConvertsLuaValuesAndJsonTexts) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // A table with only positive integer keys becomes an array up to its highest index, with null
    // in the gaps: {[3] = 'x'} gives two nulls and then x. Mixed with string keys, numbers turn
    // into key text. A huge index is refused instead of filled up, and a table may appear twice,
    // as in {s, s}, but not inside itself. On decoding, 9223372036854775807 is the largest
    // integer; one more becomes a float.
    const std::pair<std::string_view, std::string_view> cases[] = {
        // Lua to JSON text.
        {"return ext.json_encode({})", "{}"},
        {"return ext.json_encode({1, 2, nil, 4})", "[1,2,null,4]"},
        {"return ext.json_encode({[3] = 'x'})", R"([null,null,"x"])"},
        {"return ext.json_encode({a = 1, [1] = 'b', [2.5] = true})", R"({"1":"b","2.5":true,"a":1})"},
        {"return ext.json_encode({[true] = 1, [-1] = 2, [0] = 3})", "{}"},
        {"return ext.json_encode({x = 1, [true] = 2})", "error: runtime error: error converting Lua boolean to JSON object key"},
        {"return ext.json_encode(1.0)", "1.0"},
        {"return ext.json_encode(1)", "1"},
        {"return ext.json_encode(2^63)", "9.223372036854776e+18"},
        {"return ext.json_encode(math.mininteger)", "-9223372036854775808"},
        {"return ext.json_encode(0/0)", "error: runtime error: non-finite float"},
        {"return ext.json_encode(1/0)", "error: runtime error: non-finite float"},
        {"return ext.json_encode(print)", "null"},
        {"return ext.json_encode()", "null"},
        {"return ext.json_encode({{1, {2, {}}}, {k = {v = 'é'}}})", R"([[1,[2,{}]],{"k":{"v":"é"}}])"},
        {"return ext.json_encode(setmetatable({}, {__index = function() return 1 end}))", "{}"},
        {"return ext.json_encode('\\xff')", "error: runtime error: error converting Lua string to JSON: invalid UTF-8"},
        {"return ext.json_encode({['\\xff'] = 1})", "error: runtime error: error converting Lua string key to JSON: invalid UTF-8"},
        {"local t = {} t.self = t return ext.json_encode(t)", "error: runtime error: table contains itself"},
        {"local t = {} t[1] = {t} return ext.json_encode(t)", "error: runtime error: table contains itself"},
        {"local s = {1} return ext.json_encode({s, s})", "[[1],[1]]"},
        {"return ext.json_encode({[1e9 // 1] = 1})", "error: runtime error: array too sparse to convert to JSON (index 1000000000)"},
        {"return ext.json_encode({[math.maxinteger] = 1})",
         "error: runtime error: array too sparse to convert to JSON (index 9223372036854775807)"},
        {"local t = {} for i = 1, 300 do t = {t} end return ext.json_encode(t)",
         "error: runtime error: table nesting too deep to convert to JSON"},
        // JSON text to Lua.
        {"local t = ext.json_decode('[1,null,3]') return t[1], t[2], t[3], #t >= 1", "1\tnil\t3\ttrue"},
        {"return ext.json_decode('null')", "nil"},
        {"return math.type(ext.json_decode('1')), math.type(ext.json_decode('1.0'))", "integer\tfloat"},
        {"return math.type(ext.json_decode('9223372036854775807')), math.type(ext.json_decode('9223372036854775808'))",
         "integer\tfloat"},
        {"return ext.json_decode('18446744073709551615') == 2^64", "true"},
        {"return math.type(ext.json_decode('-9223372036854775808')), math.type(ext.json_decode('-9223372036854775809'))",
         "integer\tfloat"},
        {"local t = ext.json_decode(' {\"a\": {\"b\": [true, {\"c\": null}]}} ') return t.a.b[1], next(t.a.b[2]), getmetatable(t)",
         "true\tnil\tnil"},
        {"return ext.json_encode(ext.json_decode('{}')), ext.json_encode(ext.json_decode('[]'))", "{}\t{}"},
        {"return ext.json_encode(ext.json_decode('[1.0,2,[3,{\"x\":4.5}]]'))", R"([1.0,2,[3,{"x":4.5}]])"},
        {"return ext.json_decode('{\"a\":1} x')", "error: runtime error: trailing characters at line 1 column 9"},
        {"return ext.json_decode('')", "error: runtime error: EOF while parsing a value at line 1 column 0"},
        {"return ext.json_decode(string.rep('[', 1000000))", "error: runtime error: recursion limit exceeded at line 1 column 128"},
        {"return ext.json_decode({})", "error: runtime error: test:1: bad argument #1 to 'json_decode' (string expected, got table)"},
        {"return ext.json_decode()", "error: runtime error: test:1: bad argument #1 to 'json_decode' (string expected, got no value)"},
    };
    for (auto [code, expected] : cases) {
        const std::string result = host.run(code);
        // An error text may carry a stack traceback, which is cut off here. Without one, find
        // returns npos and substr keeps the whole result.
        EXPECT_EQ(result.substr(0, result.find("\nstack traceback")), expected) << code;
    }
}

TEST(ExtensionBaseTable, DescribesThePluginAndItsDataFolder) {
    HostTable host({"system:info"});
    host.descriptor.meta.repository = "https://example.invalid/acme";
    host.descriptor.page = ::velkora::api::ExtensionPageSource{::velkora::api::PageSourceType::Path, "/plugins/acme/page.html"};
    ASSERT_TRUE(host.build());
    const std::filesystem::path data_dir = core::plugin_data_dir(host.world.tree / "config", "acme.ext");
    // The folder has to exist once the table is built, so that a script can write to it without
    // creating it.
    EXPECT_TRUE(std::filesystem::is_directory(data_dir));
    EXPECT_EQ(host.run("return ext.data_dir"), data_dir.generic_string());
    // The expected text has its keys in alphabetical order, the order in which the encoder writes
    // an object, so a plain string comparison works.
    EXPECT_EQ(host.run("return ext.json_encode(ext.plugin)"),
              R"({"id":"acme.ext","name":{"raw":"Acme Extension"},"page_path":"/plugins/acme/page.html",)"
              R"("permissions":["system:info"],"publisher":"Acme","repository":"https://example.invalid/acme",)"
              R"("type":"extension","version":"1.2.3"})");
    // Only system:info was granted, so ext.system is there and ext.net is nil, while sleep and
    // page_emit need no permission.
    EXPECT_EQ(host.run("return type(ext.system), type(ext.sleep), type(ext.page_emit), ext.net"), "table\tfunction\tfunction\tnil");

    // Permission names must match exactly: a capital letter or a trailing space grants nothing.
    HostTable plain({"System:info", "system:info "});
    ASSERT_TRUE(plain.build());
    EXPECT_EQ(plain.run("return ext.system"), "nil");
}

TEST(ExtensionBaseTable, LogsForTheScriptAndRefusesBadMessages) {
    velkora::test::LogCapture logs;
    HostTable host;
    ASSERT_TRUE(host.build());
    // ext.log writes at the same level as ext.info, and the number 42 is accepted and logged as
    // text.
    EXPECT_EQ(host.run("ext.log('same') ext.info('same') ext.warn(42) ext.trace('t') ext.debug('d') ext.error('e')"), "");
    // A missing argument, a table and nil are each refused with an argument error and must leave
    // no record, which the full list compared below confirms.
    for (const char* bad : {"ext.error()", "ext.debug({})", "ext.info(nil)"})
        EXPECT_NE(host.run(bad).find("bad argument #1"), std::string::npos) << bad;

    // The capture keeps debug and above.
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& record : logs.with_message("extension log")) {
        EXPECT_EQ(record["extension_id"], "acme.ext");
        EXPECT_EQ(record["target"], "core_lib::plugin::extension::api::base");
        written.emplace_back(record["level"], record["msg"]);
    }
    // Six calls leave five records, in call order, because the trace line is below what the
    // capture keeps.
    EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                           {"INFO", "same"}, {"INFO", "same"}, {"WARN", "42"}, {"DEBUG", "d"}, {"ERROR", "e"}}));
    EXPECT_TRUE(logs.with_message("failed to create extension plugin data directory").empty());
}

TEST(ExtensionBaseTable, EmitsPageMessages) {
    HostTable host;
    ASSERT_TRUE(host.build());
    EXPECT_EQ(host.run("ext.page_emit({n = 1.5, list = {1, 2}}) ext.page_emit()"), "");
    // The value is refused while it is being converted, so no event goes out and the sink below
    // holds only the two messages from before. The call without an argument arrives there as null.
    EXPECT_NE(host.run("ext.page_emit(0/0)").find("non-finite float"), std::string::npos);
    const auto sent = host.world.sink->data_of(page_event("acme.ext"));
    EXPECT_EQ(sent, (std::vector<nlohmann::json>{nlohmann::json{{"n", 1.5}, {"list", {1, 2}}}, nullptr}));
}

TEST(ExtensionBaseTable, SleepsUntilTheTimeOrTheStop) {
    HostTable host;
    ASSERT_TRUE(host.build());
    // Numeric strings and fractions are accepted, but -0.5 is refused and not cut down to 0. 2^64
    // is a valid float but too large for a 64-bit integer, so it fails as well.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ext.sleep(0) ext.sleep(1) ext.sleep('2') ext.sleep(2.9) return 'slept'", "slept"},
        {"ext.sleep(-1)", "value must not be negative"},
        {"ext.sleep(-0.5)", "value must not be negative"},
        {"ext.sleep('x')", "number expected, got string"},
        {"ext.sleep()", "number expected, got no value"},
        {"ext.sleep(2^64)", "number has no integer representation"},
    };
    // Only a part of the result is compared, as the errors also carry a prefix and a position.
    for (auto [code, expected] : cases) EXPECT_NE(host.run(code).find(expected), std::string::npos) << code;

    // A stop ends a sleep that would last for days.
    std::string woke;
    // 10^9 milliseconds are about eleven and a half days, so the join below returns in reasonable
    // time only if the stop ends the sleep.
    std::thread script([&] { woke = host.run("ext.sleep(10^9) return 'woke'"); });
    // The request may come before the script has reached its sleep. The stop therefore has to stay
    // set, so that a sleep begun afterwards ends too.
    host.context.stop->request();
    script.join();
    // The sleep returns normally on a stop and raises no error, so the statement after it still
    // runs. Reading woke needs no lock because the thread that wrote it has been joined.
    EXPECT_EQ(woke, "woke");
}

}  // namespace
}  // namespace velkora::plugin::extension::test
