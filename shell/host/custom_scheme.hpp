#pragma once
// A custom URI scheme of the web view answered by a plain function: the request's address and
// headers in, status, headers and body out. The host calls the function on a worker thread of its
// own (it may block) and hands the answer to the web view on the GTK main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::shell {

struct SchemeRequest {
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

    // The value of the first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct CustomScheme {
    std::string name;  // "ext-page"
    SchemeHandler handler;
};

}  // namespace velkora::shell
