#pragma once
// The page bridge: every call that a page makes to its shell arrives here as one message
// {"cmd": name, "args": {...}} and is answered once, with a JSON value or an error text.
// A name without "." is one of the shell's own commands; "<service>.<operation>" is a page service
// operation, which the permission table must allow first. Calls are accepted only from the shell's
// own pages (origin velkora://app) in the window the bridge serves; the shell's commands included.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/permissions.hpp"

namespace velkora::shell {

// A call's answer reaches the page with its keys in the order the value holds them: records whose
// key order is part of their form are built as ordered JSON; a plain nlohmann::json converts to it
// with its keys in byte order.
using CallValue = nlohmann::ordered_json;
using CallResult = std::expected<CallValue, std::string>;
// Answers a call. Call it once, from any thread the handler likes; later calls are ignored, and a
// call whose every copy of the reply goes unanswered is answered with an error.
using Reply = std::function<void(CallResult)>;
using Handler = std::function<void(const nlohmann::json& args, Reply reply)>;

// A handler that answers at once.
Handler answer_with(std::function<CallResult(const nlohmann::json& args)> body);

class PageBridge {
public:
    PageBridge(const PermissionTable& permissions, std::string window_label);

    // A shell command (a name without "."); replaces one of the same name.
    void add_command(std::string name, Handler handler);
    // A page service operation, "<service>.<operation>".
    void add_operation(std::string identifier, Handler handler);

    // One message of the page as its JSON text.
    void receive(std::string_view message, const Caller& caller, Reply reply) const;
    void call(std::string_view name, const nlohmann::json& args, const Caller& caller, Reply reply) const;

private:
    const PermissionTable& permissions_;
    std::string window_label_;
    std::map<std::string, Handler, std::less<>> commands_;
    std::map<std::string, Handler, std::less<>> operations_;
};

// A JSON text that is also a safe JavaScript literal: ASCII only (so U+2028 and U+2029 are escaped
// too), invalid UTF-8 replaced by U+FFFD.
std::string script_literal(const nlohmann::json& value);

}  // namespace velkora::shell
