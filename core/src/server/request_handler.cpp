#include "server/request_handler.hpp"

#include <exception>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "server/feature_telemetry.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"

namespace velkora::server {
namespace {

constexpr std::string_view kRequestHandlerTarget = "core_lib::server::handler";


}  // namespace

std::string build_error_response(const nlohmann::json& id, std::int32_t code, std::string_view message) {
    try {
        std::string out = R"({"error":{"code":)";
        velkora::json::append_number(out, static_cast<std::int64_t>(code));
        out += R"(,"message":)";
        velkora::json::append_escaped_string(out, message);
        out += R"(},"id":)";
        velkora::json::write_compact_into(out, id);
        out += R"(,"jsonrpc":"2.0"})";
        return out;
    } catch (...) {
        return std::string(kSerializeErrorReply);
    }
}

std::string build_success_response(const nlohmann::json& id, const nlohmann::json& result) {
    try {
        std::string out = R"({"id":)";
        velkora::json::write_compact_into(out, id);
        out += R"(,"jsonrpc":"2.0","result":)";
        velkora::json::write_compact_into(out, result);
        out += '}';
        return out;
    } catch (...) {
        return std::string(kSerializeErrorReply);
    }
}

// g++ 12 reports a false -Wmaybe-uninitialized for integer log fields once the field's
// variant is inlined here (logging::FieldValue assigns integers after default construction).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::string handle_ws_request(ServerContext& context, std::string_view text) {
    // The reader refuses nesting deeper than 127 levels, so no value of a request can exhaust
    // the stack when it is copied or written back.
    auto request = velkora::json::parse(text);
    if (!request) {
        logging::warn(kRequestHandlerTarget, "websocket request parse error", {{"payload_bytes", text.size()}});
        return build_error_response(nullptr, kParseErrorCode, "Parse error");
    }

    nlohmann::json id = nullptr;
    const nlohmann::json* method = nullptr;
    const nlohmann::json* params = nullptr;
    if (request->is_object()) {
        auto& object = *request->get_ptr<nlohmann::json::object_t*>();
        if (auto it = object.find("id"); it != object.end()) id = std::move(it->second);
        if (auto it = object.find("method"); it != object.end() && it->second.is_string()) method = &it->second;
        if (auto it = object.find("params"); it != object.end()) params = &it->second;
    }
    const std::string request_id = telemetry_value_text(id);
    if (method == nullptr) {
        VLOG_WARN(kRequestHandlerTarget, "websocket request missing method", {{"request_id", request_id}});
        return build_error_response(id, kInvalidRequestCode, "Invalid Request: missing method");
    }
    const std::string& name = *method->get_ptr<const std::string*>();
    const nlohmann::json empty_params = nlohmann::json::object();
    const nlohmann::json& args = params != nullptr ? *params : empty_params;

    logging::Span span("ws.request", {{"method", name}, {"request_id", request_id}, {"payload_bytes", text.size()}});

    MethodResult result;
    try {
        result = dispatch_request(context, name, args);
    } catch (const std::exception& e) {
        // A method must answer with a value or an error text; one that throws is a fault of its
        // own, reported like a failure so the connection goes on.
        VLOG_ERROR(kRequestHandlerTarget, "websocket request handler threw", {{"error", e.what()}});
        result = std::unexpected(e.what());
    }
    if (!result) {
        VLOG_WARN(kRequestHandlerTarget, "websocket request failed", {{"error", result.error()}});
        return build_error_response(id, kMethodErrorCode, result.error());
    }

    if (context.telemetry && context.telemetry->enabled()) {
        try {
            report_feature_use(context, *context.telemetry, name, args);
        } catch (const std::exception& e) {
            VLOG_WARN(kRequestHandlerTarget, "feature telemetry failed", {{"error", e.what()}});
        }
    }
    VLOG_DEBUG(kRequestHandlerTarget, "websocket request completed");
    return build_success_response(id, *result);
}

#pragma GCC diagnostic pop

}  // namespace velkora::server
