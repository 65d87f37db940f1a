/*
 * Turns a page's message into a handler call and its single reply. receive checks the JSON shape
 * and passes name and arguments to call, which checks the caller, chooses a map by whether the
 * name has a dot, and runs the handler found there. PendingReply stands between handler and page
 * so that the first answer wins and silence becomes an error. The maps have no lock, so handlers
 * must be registered before calls arrive on other threads.
 */
#include "host/page_bridge.hpp"

#include <atomic>
#include <exception>
#include <memory>

namespace velkora::shell {

namespace {

// Holds the page's reply until a handler answers; answers with an error when nobody did.
class PendingReply {
public:
    PendingReply(std::string name, Reply reply) : name_(std::move(name)), reply_(std::move(reply)) {}
    // A copy would bring a second destructor and so a second answer to the same reply.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // exchange sets the flag and returns its old value in one step, so of two racing threads
        // only one sees false and replies.
        if (!answered_.exchange(true))
            reply_(std::unexpected("Command " + name_ + " ended without an answer"));
    }
    void answer(CallResult result) {
        if (!answered_.exchange(true)) reply_(std::move(result));
    }

private:
    std::string name_;
    Reply reply_;
    std::atomic<bool> answered_{false};
};

bool is_operation_name(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace

Handler answer_with(std::function<CallResult(const nlohmann::json& args)> body) {
    // If `body` throws, `reply` has not been called yet, and PageBridge::call can still answer
    // with the failure.
    return [body = std::move(body)](const nlohmann::json& args, Reply reply) { reply(body(args)); };
}

PageBridge::PageBridge(const PermissionTable& permissions, std::string window_label)
    : permissions_(permissions), window_label_(std::move(window_label)) {}

void PageBridge::add_command(std::string name, Handler handler) { commands_[std::move(name)] = std::move(handler); }

void PageBridge::add_operation(std::string identifier, Handler handler) {
    operations_[std::move(identifier)] = std::move(handler);
}

void PageBridge::receive(std::string_view message, const Caller& caller, Reply reply) const {
    // The false argument turns exceptions off; unreadable text yields a discarded value, tested
    // next.
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        reply(std::unexpected(std::string("Malformed bridge message")));
        return;
    }
    const auto name = parsed.find("cmd");
    if (name == parsed.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        reply(std::unexpected(std::string("Malformed bridge message: no command name")));
        return;
    }
    // This refers to a string inside `parsed`. Moving "args" out further down leaves the "cmd"
    // member alone, so the reference stays valid through the call.
    const std::string& command = name->get_ref<const std::string&>();
    nlohmann::json args = nlohmann::json::object();
    // Missing or null arguments become an empty object, so handlers reached from here receive an
    // object.
    if (const auto given = parsed.find("args"); given != parsed.end() && !given->is_null()) {
        if (!given->is_object()) {
            reply(std::unexpected("Arguments of " + command + " must be an object"));
            return;
        }
        args = std::move(*given);
    }
    call(command, args, caller, std::move(reply));
}

void PageBridge::call(std::string_view name, const nlohmann::json& args, const Caller& caller, Reply reply) const {
    const std::string text(name);
    // This test precedes the split into commands and operations because commands have no
    // permission check of their own.
    if (caller.origin != PageOrigin::local || caller.window_label != window_label_) {
        reply(std::unexpected("Command " + text + " not allowed from this page"));
        return;
    }
    const Handler* handler = nullptr;
    if (is_operation_name(name)) {
        // Permission is checked before the lookup, so a refused operation gives the same error
        // whether or not a handler is registered.
        if (auto allowed = check_operation(permissions_, name, caller); !allowed) {
            reply(std::unexpected(std::move(allowed.error())));
            return;
        }
        const auto it = operations_.find(name);
        if (it == operations_.end()) {
            reply(std::unexpected("Operation " + text + " is not available"));
            return;
        }
        handler = &it->second;
    } else {
        const auto it = commands_.find(name);
        if (it == commands_.end()) {
            reply(std::unexpected("Command " + text + " not found"));
            return;
        }
        handler = &it->second;
    }
    // Each copy of `once` shares this object. A handler that keeps a copy may answer after call
    // returns; if it keeps none, the last reference goes when this function ends and the
    // destructor replies.
    auto pending = std::make_shared<PendingReply>(text, std::move(reply));
    Reply once = [pending](CallResult result) { pending->answer(std::move(result)); };
    try {
        (*handler)(args, once);
    } catch (const std::exception& failure) {
        // When the handler answered before throwing, this reply is ignored.
        once(std::unexpected("Command " + text + " failed: " + failure.what()));
    } catch (...) {
        once(std::unexpected("Command " + text + " failed"));
    }
}

std::string script_literal(const nlohmann::json& value) {
    // The true argument escapes non-ASCII characters, and -1 keeps the text on one line.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace velkora::shell
