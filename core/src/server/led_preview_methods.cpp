// The LED edit preview methods of the UI API: while the user edits an output's layout, the
// interface opens a preview session on that output, sends the colours to show, keeps the session
// alive and closes it. The sessions themselves (the preview LED count, the expiry after 5 seconds
// without a touch, the count put back at the end) are the lighting engine's; these methods read
// and check the parameters and hand them on. They save nothing and publish nothing.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/layout.hpp"
#include "api/params.hpp"
#include "manager/engine/edit_preview.hpp"
#include "server/handler_services.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"

namespace velkora::server {

using api::find_param;
using api::require_string_param;
using api::unsigned_param;
namespace {

using nlohmann::json;
using manager::engine::kMaxPreviewLeds;

// The three strings every preview request names, read in this order.
struct PreviewTarget {
    std::string port;
    std::string output_id;
    std::string session_id;
};

std::expected<PreviewTarget, std::string> read_target(const json& params) {
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(port.error());
    auto output_id = require_string_param(params, "outputId");
    if (!output_id) return std::unexpected(output_id.error());
    auto session_id = require_string_param(params, "sessionId");
    if (!session_id) return std::unexpected(session_id.error());
    return PreviewTarget{std::move(*port), std::move(*output_id), std::move(*session_id)};
}

MethodResult answer(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return nullptr;
}

// A method that names only the session: begin, keep-alive and end.
template <auto operation>
MethodResult session_method(ServerContext& context, const json& params) {
    auto target = read_target(params);
    if (!target) return std::unexpected(target.error());
    return answer(operation(*context.manager, target->port, target->output_id, target->session_id));
}

MethodResult update_led_edit_preview(ServerContext& context, const json& params) {
    auto target = read_target(params);
    if (!target) return std::unexpected(target.error());
    // Anything but an unsigned integer starts at the first LED.
    const std::uint64_t offset = unsigned_param(params, "offset").value_or(0);
    if (offset > kMaxPreviewLeds)
        return std::unexpected(fmt::format("offset {} exceeds maximum {}", offset, kMaxPreviewLeds));
    const json* value = find_param(params, "colors");
    if (value == nullptr) return std::unexpected(std::string("Missing param: colors"));
    auto colors = api::colors_from_value(*value);
    if (!colors) return std::unexpected(parse_colors_param(colors.error()));
    if (colors->size() > kMaxPreviewLeds)
        return std::unexpected(fmt::format("colors length {} exceeds maximum {}", colors->size(), kMaxPreviewLeds));
    return answer(manager::engine::update_led_edit_preview(*context.manager, target->port, target->output_id,
                                                           target->session_id, offset, std::move(*colors)));
}

const MethodRegistration led_preview_methods(MethodSet::core, {
    {"begin_led_edit_preview", session_method<manager::engine::begin_led_edit_preview>},
    {"update_led_edit_preview", update_led_edit_preview},
    {"keepalive_led_edit_preview", session_method<manager::engine::keepalive_led_edit_preview>},
    {"end_led_edit_preview", session_method<manager::engine::end_led_edit_preview>},
});

}  // namespace
}  // namespace velkora::server
