#pragma once
// Extension pages: an extension's HTML page and its files, served from the extension's plugin
// folder on the scheme "ext-page". `resolve_extension_page_url` checks that a page lies in a
// plugin folder under the allowed plugin roots and registers the page's folder under a token;
// `ext_page_protocol` serves that folder's files and puts the global `__VELKORA_EXT_PAGE__`
// (extension id, locale, the core's WebSocket address) into every HTML page it serves.
//
// Addresses: "ext-page://<token>/<file>[?locale=<locale>]": the token is the host, so every path
// of the page, root paths (/assets/app.js) included, names a file of its folder, and every page
// has an origin of its own; a request that another extension's page makes (its Origin or Referer)
// is refused, and these answers carry no Access-Control-Allow-Origin. The older form
// "ext-page://localhost/__ext_page__/<token>/<file>" is still served: its root-relative requests
// find their page by the cookie `velkora-ext-page-token` or by the referring page's address.
// Only regular files are served. The scheme logs each refused request as a warning.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/core_link.hpp"
#include "host/custom_scheme.hpp"

namespace velkora::shell {

inline constexpr std::string_view ext_page_scheme = "ext-page";
inline constexpr std::string_view ext_page_base_url = "ext-page://localhost/";
inline constexpr std::string_view ext_page_path_prefix = "__ext_page__";
inline constexpr std::string_view ext_page_cookie_name = "velkora-ext-page-token";

struct ExtPageEntry {
    std::string ext_id;
    std::filesystem::path root;  // canonical
};

// Tokens to page folders for the life of the process; entries are added or replaced, never removed.
class ExtensionPageRegistry {
public:
    std::string register_page(const std::string& ext_id, const std::filesystem::path& root);
    std::optional<ExtPageEntry> lookup(const std::string& token) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ExtPageEntry, std::less<>> entries_;
};

// "ext-" and 16 lowercase hex digits of SipHash-1-3 over the id, 0xFF and the folder: the same in
// every run.
std::string ext_page_token(std::string_view ext_id, const std::filesystem::path& root);
// Whether `text` has the token's form.
bool is_ext_page_token(std::string_view text);

// "/__ext_page__/<token>[/<relative path>]": the token and the relative path ("index.html" when
// nothing follows the token).
std::optional<std::pair<std::string, std::string>> parse_ext_page_path(std::string_view path);
// The first "locale" pair of a query decides; "+" stands for a space; no percent-decoding.
std::optional<std::string> query_locale_param(std::optional<std::string_view> query);
// By the text after the last dot, case-sensitive; "application/octet-stream" otherwise.
std::string ext_page_content_type(std::string_view file_name);

// The page global before the first "</head>" (else at the start). The JSON has "<", ">", "&",
// U+2028 and U+2029 escaped, so no value can end the script element.
std::expected<std::string, std::string> inject_ext_page_script(std::string_view html, const std::string& ext_id,
                                                               const std::optional<std::string>& locale,
                                                               const std::string& ws_url);

// "plugins" in the configuration folder, and "plugins" beside the shell's program when it exists
// and is another folder.
std::vector<std::filesystem::path> allowed_plugin_roots(const std::filesystem::path& config_dir,
                                                        const std::optional<std::filesystem::path>& exe_path);

// The page address, or the error text of the failed check.
std::expected<std::string, std::string> resolve_extension_page_url(ExtensionPageRegistry& registry,
                                                                   const std::vector<std::filesystem::path>& roots,
                                                                   const std::string& ext_id,
                                                                   const std::string& page_path,
                                                                   const std::optional<std::string>& locale);

// Status, "Content-Type: text/plain", the text; nothing else.
SchemeResponse text_response(int status, std::string text);

// How a shell reads the relative file path of a request. The full shell percent-decodes it; a
// shell may instead take it as the address carries it, and refuse a first component that reads
// as a drive prefix ("C:"), as pages written for another platform expect.
struct ExtPagePathRules {
    bool percent_decode = true;
    bool refuse_drive_prefix = false;
};

// The handler of the scheme. `ws_url` is asked (and may block until the core link is made) only
// for HTML files. Files are opened beneath the page folder, so a link that leads out of it is 403.
SchemeResponse ext_page_protocol(const SchemeRequest& request, const ExtensionPageRegistry& registry,
                                 const std::function<std::expected<std::string, std::string>()>& ws_url,
                                 ExtPagePathRules rules = {});

// The scheme "ext-page" for a web host: `ext_page_protocol` over the registry, HTML pages waiting
// for the core link.
CustomScheme ext_page_custom_scheme(std::shared_ptr<const ExtensionPageRegistry> registry,
                                    std::shared_ptr<CoreConnectionState> connection, ExtPagePathRules rules = {});

}  // namespace velkora::shell
