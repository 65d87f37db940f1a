/*
 * Sends calls to a PageBridge as a page would and checks what comes back. A call passes from the
 * message text through the check of the caller to a shell command, or through the permission table
 * to an operation, and ends in a reply. The fixture registers small handlers that answer, fail,
 * throw, keep or drop that reply, and records the answers in order. The last test covers the text
 * form in which values are put into page scripts.
 */
#include "host/page_bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "context/page_permissions.hpp"

namespace velkora::shell {
namespace {

using nlohmann::json;

// The handlers and recorders hold a pointer to the fixture, so no reply may outlive it.
class PageBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto resolved = context::page_permissions();
        ASSERT_TRUE(resolved) << resolved.error();
        table = std::move(*resolved);
        // Built only now because it works from the resolved table, which must be filled first.
        bridge.emplace(table, "main");
        bridge->add_command("echo", answer_with([](const json& args) -> CallResult { return args; }));
        bridge->add_command("fail", answer_with([](const json&) -> CallResult {
            return std::unexpected(std::string("Echo failed: because"));
        }));
        // This command and the next two take the Reply themselves instead of going through
        // answer_with, so they can leave it unanswered in different ways.
        bridge->add_command("throws", [](const json&, Reply) { throw std::runtime_error("boom"); });
        bridge->add_command("keeps", [this](const json&, Reply reply) { kept.push_back(std::move(reply)); });
        bridge->add_command("drops", [](const json&, Reply) {});
        bridge->add_operation("window.minimize", answer_with([this](const json&) -> CallResult {
            ++minimized;
            return json(nullptr);
        }));
    }

    // Every answer the page would get, in order.
    Reply recorder() {
        return [this](CallResult result) { answers.push_back(std::move(result)); };
    }
    CallResult call(std::string_view name, const json& args = json::object()) { return call(name, args, main_page); }
    // Fits only handlers that answer before the call returns. With no answer the count is reported
    // and an error stands in, since front() on an empty vector is undefined.
    CallResult call(std::string_view name, const json& args, const Caller& caller) {
        answers.clear();
        bridge->call(name, args, caller, recorder());
        EXPECT_EQ(answers.size(), 1u) << name;
        return answers.empty() ? CallResult(std::unexpected(std::string("no answer"))) : answers.front();
    }

    const Caller main_page{"main", "main", PageOrigin::local};
    PermissionTable table;
    std::optional<PageBridge> bridge;
    std::vector<CallResult> answers;
    // Declared after answers and so destroyed before it: a reply dropped while pending still
    // answers, and that writes into answers.
    std::vector<Reply> kept;
    int minimized = 0;
};

TEST_F(PageBridgeTest, ShellCommandsPassWithoutTheTableButOnlyFromTheShellsOwnPage) {
    // U+2028 and a fraction are values that a careless conversion would change, so they must come
    // back equal.
    const json args = {{"text", "a\u2028b"}, {"n", 1.5}};
    EXPECT_EQ(call("echo", args), CallResult(args));
    EXPECT_EQ(call("fail"), CallResult(std::unexpected(std::string("Echo failed: because"))));
    EXPECT_EQ(call("nope"), CallResult(std::unexpected(std::string("Command nope not found"))));

    const Caller refused_callers[] = {
        {"main", "main", PageOrigin::remote},                                    // another origin in "main"
        {"settings", "settings", PageOrigin::local},                             // another window
        {"screen-region-overlay", "screen-region-overlay", PageOrigin::local},   // granted by the table, not served
    };
    for (const Caller& caller : refused_callers) {
        EXPECT_EQ(call("echo", args, caller), CallResult(std::unexpected(std::string("Command echo not allowed from this page"))))
            << caller.window_label;
        // The wording differs from the table's "not allowed by ACL", which shows that the caller
        // is refused before the table is asked.
        EXPECT_EQ(call("window.minimize", {}, caller),
                  CallResult(std::unexpected(std::string("Command window.minimize not allowed from this page"))));
    }
    // A refusal must also keep the handler from running, not just change the answer.
    EXPECT_EQ(minimized, 0);
}

TEST_F(PageBridgeTest, OperationsPassThePermissionTableFirst) {
    EXPECT_EQ(call("window.minimize"), CallResult(json(nullptr)));
    EXPECT_EQ(minimized, 1);
    // "window.set_title" has no handler here either, yet its error speaks of the ACL, so the table
    // is asked before the handler is looked up. Only granted operations get as far as "is not
    // available".
    const std::pair<const char*, const char*> cases[] = {
        {"window.set_title", "Command window.set_title not allowed by ACL"},
        {"autostart.enable", "Command autostart.enable not allowed by ACL"},
        {"os.platform", "Command os.platform not allowed by ACL"},
        {"opener.open_path", "Command opener.open_path not allowed by ACL"},
        // Granted but served by nothing.
        {"window.inner_size", "Operation window.inner_size is not available"},
        {"store.get", "Operation store.get is not available"},
    };
    for (const auto& [operation, error] : cases)
        EXPECT_EQ(call(operation), CallResult(std::unexpected(std::string(error)))) << operation;
}

TEST_F(PageBridgeTest, EveryCallIsAnsweredExactlyOnce) {
    // The exception must not leave the bridge; its text becomes part of the error the page
    // receives.
    EXPECT_EQ(call("throws"), CallResult(std::unexpected(std::string("Command throws failed: boom"))));
    EXPECT_EQ(call("drops"), CallResult(std::unexpected(std::string("Command drops ended without an answer"))));

    answers.clear();
    // Calls the bridge directly, because the helper would report the missing answer as a failure.
    bridge->call("keeps", json::object(), main_page, recorder());
    EXPECT_TRUE(answers.empty());  // still pending
    ASSERT_EQ(kept.size(), 1u);
    Reply copy = kept.front();
    kept.front()(json("first"));
    // Copies of a reply share one state: the first answer counts, and a second one through another
    // copy is ignored.
    copy(json("second"));
    kept.clear();
    // With the last copy gone, the error for an unanswered call could still be added, so the
    // answers are counted only after this.
    copy = nullptr;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front(), CallResult(json("first")));
}

TEST_F(PageBridgeTest, ReadsOneMessageOfThePage) {
    // Missing and null arguments both become an empty object, while a list is refused. An empty
    // command name counts as none.
    const std::pair<const char*, CallResult> cases[] = {
        {R"({"cmd":"echo","args":{"a":[1,2]}})", json{{"a", {1, 2}}}},
        {R"({"cmd":"echo"})", json::object()},
        {R"({"cmd":"echo","args":null})", json::object()},
        {"not json", std::unexpected(std::string("Malformed bridge message"))},
        {"[1]", std::unexpected(std::string("Malformed bridge message"))},
        {"{}", std::unexpected(std::string("Malformed bridge message: no command name"))},
        {R"({"cmd":5})", std::unexpected(std::string("Malformed bridge message: no command name"))},
        {R"({"cmd":""})", std::unexpected(std::string("Malformed bridge message: no command name"))},
        {R"({"cmd":"echo","args":[1]})", std::unexpected(std::string("Arguments of echo must be an object"))},
    };
    for (const auto& [message, expected] : cases) {
        answers.clear();
        bridge->receive(message, main_page, recorder());
        ASSERT_EQ(answers.size(), 1u) << message;
        EXPECT_EQ(answers.front(), expected) << message;
    }
}

// The literal must stay plain ASCII and still be the same JSON value when parsed.
TEST(ScriptLiteral, IsAsciiJsonThatReadsBackTheSame) {
    const json value = {{"text", "line\u2028para\u2029end </script> \"q\" '\\"}, {"emoji", "\xF0\x9F\x92\xA1"}, {"n", nullptr}};
    const std::string literal = script_literal(value);
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass this check.
    for (const unsigned char c : literal) EXPECT_LT(c, 0x80) << literal;
    EXPECT_NE(literal.find("\\u2028"), std::string::npos);
    EXPECT_NE(literal.find("\\u2029"), std::string::npos);
    EXPECT_EQ(json::parse(literal), value);
    // Bytes that are no UTF-8 become U+FFFD instead of failing.
    EXPECT_EQ(script_literal(json("a\xFF" "b")), "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace velkora::shell
