/*
 * Turns an extension's HTML page into a token address and answers the requests made under such an
 * address from the page's folder. Control runs in two phases that share an ExtensionPageRegistry:
 * resolving checks the page against the plugin roots and registers its folder, and the request
 * handler later looks the token up, so a page must be registered before it can be requested. The
 * handler finds token and relative path in the address, cookie or referer, cleans the path
 * component by component, opens the file beneath the registered folder and reads it through the
 * same descriptor it examined. HTML then gets a script with the page's data, for which the handler
 * may wait on the core connection; other files go out unchanged.
 */
#include "api/ext_pages.hpp"

#include <fcntl.h>
#include <glib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "api/shell_log.hpp"
#include "platform/loopback_tcp.hpp"
#include "util/siphash.hpp"

namespace velkora::shell {

namespace {

namespace fs = std::filesystem;

// Fixed for every run, so that a page keeps its token (and its cookie) across restarts.
constexpr std::uint64_t kExtPagesKey0 = 0x76656c6b6f72612dULL;
constexpr std::uint64_t kExtPagesKey1 = 0x6578742d70616765ULL;

std::string os_text(const std::error_code& error) { return platform::os_error_text(error.value()); }

// Tab and 0x20 to 0x7e pass, and so does an empty value. The request handler reads an Origin,
// Referer or Cookie only after this test; one that fails it is treated as if the header had not
// been sent.
bool is_printable_header(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// Text of blanks alone gives an empty view. The result points into `text`, so it must not outlive
// it.
std::string_view trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The host, path and query of an absolute address, all still percent-encoded.
struct UriParts {
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
};

// Taken apart by hand: a URL parser would remove "." and ".." segments, which must be seen here.
std::optional<UriParts> split_uri(std::string_view text) {
    // The scheme must start with a letter and go on with letters, digits, "+", "-" or ".". A
    // relative reference such as "/a/b.js" has no colon and is therefore no address here.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !g_ascii_isalpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    UriParts parts;
    if (rest.starts_with("//")) {
        // The search starts at 2 to skip the two slashes themselves. For "//ext-1/a.js?x" it finds
        // the slash at 7, so the authority is the 5 characters from 2, "ext-1", and `rest` becomes
        // "/a.js?x".
        const auto end = rest.find_first_of("/?#", 2);
        std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        // User information goes first, since it may hold a colon of its own; only then does the
        // last colon mark the port. "u:p@localhost:80" becomes "localhost:80" and then
        // "localhost".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (const auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
        parts.host = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The fragment is cut before the query is looked for, because a "?" after "#" belongs to the
    // fragment: "/a#b?c" has the path "/a" and no query.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    // Without a "?" `question` is npos, and substr then takes the whole rest as the path.
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape that is cut short or has a non-hex digit stays as it is, so "100%" and "%zz" come out
// unchanged. "+" is not turned into a space. The result can hold any byte, NUL and separators
// included, so the caller has to check the path after decoding, not before.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Works on bytes, so a UTF-8 character becomes one escape per byte: "é" is C3 A9 and gives
// "%C3%A9". With `form` a space becomes "+" and "*" is kept while "~" is escaped; without it a
// space becomes "%20", "~" is kept and "*" is escaped.
std::string percent_encode(std::string_view text, bool form) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // `c` has to be unsigned: a negative char would give a negative index into `digits` from 0x80
    // upwards.
    for (unsigned char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool kept = alnum || c == '-' || c == '.' || c == '_' || (form ? c == '*' : c == '~');
        if (kept) {
            out.push_back(static_cast<char>(c));
        } else if (form && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Component-wise: `inner` is `outer` or lies below it.
bool lies_under(const fs::path& inner, const fs::path& outer) {
    // Whole components are compared, so "/x/plugins2" is not below "/x/plugins", which a plain
    // string prefix test would accept. Links and ".." are not resolved, so the answer only means
    // something for canonical paths.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Resolves links, "." and ".." against the file system, so it fails for a path that does not
// exist.
std::expected<fs::path, std::string> canonical_of(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::canonical(path, error);
    if (error) return std::unexpected(os_text(error));
    return result;
}

// The descriptor together with the name it was found to have. The name decides the content type;
// reading goes through the descriptor, which closes with this object.
struct OpenedFile {
    platform::OwnedFd fd;
    fs::path real_path;
};

// Asks the kernel for the name of an open file, which shows where links have led. readlink writes
// no terminating NUL, so the length comes from its result, and a result that fills the buffer may
// be cut off and counts as failure.
std::optional<fs::path> descriptor_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    return fs::path(std::string(target, static_cast<std::size_t>(n)));
}

// Opens `relative` below `root` (canonical) and answers what it resolved to. Links are followed
// only while they stay beneath the root: the kernel refuses the rest (openat2), and where a link
// leaves the root by an absolute name that leads back in, the opened descriptor itself is checked.
std::expected<OpenedFile, SchemeResponse> open_beneath(const fs::path& root, const fs::path& relative) {
    // O_PATH gives a handle that serves only as the starting point for the lookups below; the
    // folder itself is not read through it.
    platform::OwnedFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(text_response(404, "File not found: " + platform::os_error_text(errno)));
    open_how how{};
    // Non-blocking, so that a FIFO or a device in the folder cannot hold the request.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // RESOLVE_BENEATH makes the kernel fail with EXDEV as soon as a step of the lookup would leave
    // `dir`, absolute links included. RESOLVE_NO_MAGICLINKS refuses the special links of /proc,
    // which jump to a file without walking a path.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how));
    // EXDEV also covers a link such as "<root>/a" to "<root>/b" written as an absolute name,
    // though its target is inside. Such a file is opened normally and accepted only if the
    // descriptor's own path lies under the root. Other errors, such as a missing file, go on to
    // the 404 below.
    if (fd < 0 && (errno == EXDEV || errno == ENOSYS)) {
        // Either an absolute link or an old kernel: open it, then judge what was opened.
        fd = ::openat(dir.get(), relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return std::unexpected(text_response(404, "File not found: " + platform::os_error_text(errno)));
        platform::OwnedFd opened(fd);
        auto real = descriptor_path(opened.get());
        if (!real || !lies_under(*real, root))
            return std::unexpected(text_response(403, "Extension page request escaped the page root"));
        return OpenedFile{std::move(opened), *real};
    }
    if (fd < 0) return std::unexpected(text_response(404, "File not found: " + platform::os_error_text(errno)));
    platform::OwnedFd opened(fd);
    // Here the kernel has already kept the lookup beneath the root, so the path is wanted only for
    // the file's name; when it cannot be read, the requested name stands in.
    auto real = descriptor_path(opened.get());
    return OpenedFile{std::move(opened), real.value_or(root / relative)};
}

// Reads until end of file, in pieces of up to 64 KiB. An interrupted read is repeated; any other
// error drops what was read so far. Callers make sure first that the descriptor is a regular file,
// since another kind might not end.
std::expected<std::string, std::string> read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(platform::os_error_text(errno));
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// JSON text that cannot end or open a script element.
std::string script_safe(std::string json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else out.push_back(c);
    }
    return out;
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The token that an ext-page address of the page form names by its host.
std::optional<std::string> token_host(const std::optional<UriParts>& parts) {
    if (!parts || !parts->host || !is_ext_page_token(*parts->host)) return std::nullopt;
    return parts->host;
}

}  // namespace

// 20 is the 4 characters of "ext-" plus 16 hex digits. Capitals fail, and so does a host such as
// "localhost", which sends the request to the older address form. Passing says nothing about
// whether the token is registered.
bool is_ext_page_token(std::string_view text) {
    return text.size() == 20 && text.starts_with("ext-") && is_lower_hex(text.substr(4));
}

// The first match wins, and names are compared exactly, so the callers' lowercase names require
// lowercase keys in `headers`. The view points into the request and is valid only as long as that
// is.
std::optional<std::string_view> SchemeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

std::string ext_page_token(std::string_view ext_id, const fs::path& root) {
    util::SipHasher hasher(kExtPagesKey0, kExtPagesKey1, 1, 3);
    hasher.write({reinterpret_cast<const std::uint8_t*>(ext_id.data()), ext_id.size()});
    // 0xFF does not occur in UTF-8 text, so it marks where the id ends: without it the id "ab"
    // with folder "c" would hash like "a" with "bc".
    const std::uint8_t separator = 0xFF;
    hasher.write({&separator, 1});
    // The folder is hashed as spelled, so two spellings of one folder give two tokens. The
    // resolver passes a canonical path to avoid that.
    const std::string& native = root.native();
    hasher.write({reinterpret_cast<const std::uint8_t*>(native.data()), native.size()});
    // 16 digits and the terminating NUL. The format pads with zeros, so the token keeps the fixed
    // length that is_ext_page_token expects.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hasher.finish()));
    return "ext-" + std::string(text);
}

// Registering the same id and folder again yields the same token and rewrites an equal entry, so
// opening a page repeatedly does not make the map grow.
std::string ExtensionPageRegistry::register_page(const std::string& ext_id, const fs::path& root) {
    std::string token = ext_page_token(ext_id, root);
    std::lock_guard lock(mutex_);
    entries_[token] = ExtPageEntry{ext_id, root};
    return token;
}

std::optional<ExtPageEntry> ExtensionPageRegistry::lookup(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    // A copy, made while the lock is held, so the caller can go on using the entry when another
    // thread replaces it.
    return it->second;
}

// "/__ext_page__/t/a/b.js" gives "t" and "a/b.js"; "/__ext_page__/t" gives "t" and "index.html".
// The token is not checked for its form here, as the registry lookup decides, and the relative
// path is still encoded and unchecked.
std::optional<std::pair<std::string, std::string>> parse_ext_page_path(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    const auto first = path.find('/');
    if (first == std::string_view::npos || path.substr(0, first) != ext_page_path_prefix) return std::nullopt;
    std::string_view rest = path.substr(first + 1);
    const auto second = rest.find('/');
    if (second == std::string_view::npos) return std::pair{std::string(rest), std::string("index.html")};
    return std::pair{std::string(rest.substr(0, second)), std::string(rest.substr(second + 1))};
}

// For "x=1&locale=de&locale=fr" the answer is "de". A first "locale" without a value ends the
// search with nothing, even if a later pair has one.
std::optional<std::string> query_locale_param(std::optional<std::string_view> query) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    for (;;) {
        const auto end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        const auto equals = pair.find('=');
        // Without "=" the whole pair is taken as the name, so a bare "locale" matches and is then
        // rejected as having no value.
        if (pair.substr(0, equals) == "locale") {
            if (equals == std::string_view::npos || equals + 1 == pair.size()) return std::nullopt;
            std::string value(pair.substr(equals + 1));
            for (char& c : value)
                if (c == '+') c = ' ';
            return value;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

std::string ext_page_content_type(std::string_view file_name) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"}, {"js", "application/javascript"},
        {"mjs", "application/javascript"},    {"css", "text/css"},                 {"json", "application/json"},
        {"map", "application/json"},          {"png", "image/png"},                {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},                {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},              {"wasm", "application/wasm"},        {"woff", "font/woff"},
        {"woff2", "font/woff2"},              {"ttf", "font/ttf"},                 {"txt", "text/plain; charset=utf-8"},
    };
    // Only the last dot counts: "app.min.js" is looked up as "js", while "page." has an empty
    // extension that matches no entry.
    const auto dot = file_name.rfind('.');
    // A name that is only a dot and letters (".html") has no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string_view extension = file_name.substr(dot + 1);
    if (!g_utf8_validate(extension.data(), static_cast<gssize>(extension.size()), nullptr)) return "application/octet-stream";
    for (const auto& [key, type] : types)
        if (key == extension) return std::string(type);
    return "application/octet-stream";
}

std::expected<std::string, std::string> inject_ext_page_script(std::string_view html, const std::string& ext_id,
                                                               const std::optional<std::string>& locale,
                                                               const std::string& ws_url) {
    // GLib also rejects NUL bytes when it is given a length, so HTML that contains one fails here
    // too.
    if (!g_utf8_validate(html.data(), static_cast<gssize>(html.size()), nullptr))
        return std::unexpected(std::string("Extension page HTML is not valid UTF-8"));
    // `locale` is null in the page's global, not missing, when the address names none.
    nlohmann::json page = {{"extId", ext_id}, {"locale", nullptr}, {"wsUrl", ws_url}};
    if (locale) page["locale"] = *locale;
    // `dump` writes one line and leaves non-ASCII characters as they are. Its `replace` handler
    // puts U+FFFD in place of invalid UTF-8, for example in a locale from the query, where the
    // default would throw.
    const std::string script = "<script>window.__VELKORA_EXT_PAGE__ = " +
                               script_safe(page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
                               ";</script>";
    std::string out(html);
    const auto head = out.find("</head>");
    out.insert(head == std::string::npos ? 0 : head, script);
    return out;
}

// The folder in the configuration directory is listed even if it does not exist; the resolver
// skips roots it cannot canonicalize.
std::vector<fs::path> allowed_plugin_roots(const fs::path& config_dir, const std::optional<fs::path>& exe_path) {
    std::vector<fs::path> roots{config_dir / "plugins"};
    if (exe_path && exe_path->has_parent_path()) {
        const fs::path beside = exe_path->parent_path() / "plugins";
        std::error_code error;
        // symlink_status looks at the entry itself, so a link named "plugins" counts as present
        // whatever it points to.
        if (fs::symlink_status(beside, error).type() != fs::file_type::not_found && !error && beside != roots.front())
            roots.push_back(beside);
    }
    return roots;
}

// The checks run on canonical paths, and nothing is registered until all of them have passed. The
// page must exist, be a regular file, and have an ancestor folder with a manifest.json that lies
// under one of `roots`.
std::expected<std::string, std::string> resolve_extension_page_url(ExtensionPageRegistry& registry,
                                                                   const std::vector<fs::path>& roots,
                                                                   const std::string& ext_id,
                                                                   const std::string& page_path,
                                                                   const std::optional<std::string>& locale) {
    auto page = canonical_of(page_path);
    if (!page) return std::unexpected("Extension page not found: " + page.error());
    std::error_code error;
    if (!fs::is_regular_file(*page, error)) return std::unexpected("Extension page is not a file: " + page->string());

    std::optional<fs::path> plugin_dir;
    // Climbs from the page's folder and stops at the nearest manifest.json. The test for the top
    // comes after the lookup, so "/" itself is still examined; it ends the loop there, because the
    // parent of "/" is "/" again.
    for (fs::path dir = page->parent_path();; dir = dir.parent_path()) {
        if (fs::exists(dir / "manifest.json", error)) {
            plugin_dir = dir;
            break;
        }
        if (!dir.has_relative_path()) break;
    }
    if (!plugin_dir)
        return std::unexpected("Could not find plugin root (manifest.json) for: " + page->string());
    auto plugin = canonical_of(*plugin_dir);
    if (!plugin) return std::unexpected("Failed to resolve extension directory: " + plugin.error());

    bool allowed = false;
    for (const auto& root : roots) {
        auto canonical_root = canonical_of(root);
        // `roots` may be spelled through links, so each is resolved before the comparison with the
        // canonical plugin folder.
        if (canonical_root && lies_under(*plugin, *canonical_root)) {
            allowed = true;
            break;
        }
    }
    if (!allowed) return std::unexpected("Extension directory is outside allowed plugins roots: " + plugin->string());
    if (!lies_under(*page, *plugin))
        return std::unexpected("Extension page is outside extension directory: " + page->string());
    if (!page->has_parent_path()) return std::unexpected("Extension page has no parent directory: " + page->string());
    // The folder served is the page's own, not the plugin's: for "plugins/x/ui/index.html" it is
    // "plugins/x/ui", so the page cannot request "plugins/x/manifest.json" by its address.
    const fs::path root = page->parent_path();
    const std::string file_name = page->filename().string();
    if (!g_utf8_validate(file_name.data(), static_cast<gssize>(file_name.size()), nullptr))
        return std::unexpected("Invalid extension page file name: " + page->string());

    const std::string token = registry.register_page(ext_id, root);
    // The file name uses "%20" for a space, as a path needs; the locale uses the form rules, whose
    // "+" query_locale_param turns back into a space.
    std::string address = std::string(ext_page_scheme) + "://" + token + "/" + percent_encode(file_name, false);
    if (locale) address += "?locale=" + percent_encode(*locale, true);
    if (!split_uri(address)) return std::unexpected("Failed to build extension page URL: " + address);
    return address;
}

SchemeResponse text_response(int status, std::string text) {
    SchemeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(text);
    return response;
}

// Finds the token first, then checks the path, then touches the file system; each failure returns
// a plain text answer at once. An address that cannot be split is handled as "/", which ends in
// 404.
SchemeResponse ext_page_protocol(const SchemeRequest& request, const ExtensionPageRegistry& registry,
                                 const std::function<std::expected<std::string, std::string>()>& ws_url,
                                 ExtPagePathRules rules) {
    auto parts = split_uri(request.uri);
    std::string path = parts ? parts->path : std::string();
    if (path.empty()) path = "/";
    const std::optional<std::string> query = parts ? parts->query : std::nullopt;

    std::string token;
    std::string relative;
    bool from_path = false;
    std::string_view without_slashes = path;
    while (without_slashes.starts_with('/')) without_slashes.remove_prefix(1);
    const std::optional<std::string> host_token = token_host(parts);
    if (host_token) {
        // The page form: every path of the address, root paths included, is a file of the page.
        token = *host_token;
        relative = without_slashes.empty() ? std::string("index.html") : std::string(without_slashes);
        // A page of another extension does not read this one's files.
        for (const char* name : {"origin", "referer"})
            if (auto value = request.header(name); value && is_printable_header(*value))
                if (auto asking = token_host(split_uri(std::string(*value))); asking && *asking != token)
                    return text_response(403, "Extension page request from another extension's page");
    } else if (auto own = parse_ext_page_path(path)) {
        token = own->first;
        relative = own->second;
        from_path = true;
    } else {
        bool found = false;
        if (auto cookie = request.header("cookie"); cookie && is_printable_header(*cookie)) {
            std::string_view rest = *cookie;
            for (;;) {
                const auto end = rest.find(';');
                const std::string_view part = trim_ascii(rest.substr(0, end));
                const auto equals = part.find('=');
                // The first cookie of this name ends the search. If its value is empty, `found`
                // stays false and the referer gets its turn.
                if (trim_ascii(part.substr(0, equals)) == ext_page_cookie_name) {
                    const std::string_view value =
                        equals == std::string_view::npos ? std::string_view() : trim_ascii(part.substr(equals + 1));
                    if (!value.empty()) {
                        token = std::string(value);
                        found = true;
                    }
                    break;
                }
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
        if (!found)
            if (auto referer = request.header("referer"); referer && is_printable_header(*referer))
                if (auto referring = split_uri(std::string(*referer)))
                    if (auto own = parse_ext_page_path(referring->path)) {
                        token = own->first;
                        found = true;
                    }
        // A root request in this form has no file to name, so it is refused even when the cookie
        // supplied a token.
        if (!found || token.empty() || without_slashes.empty()) return text_response(404, "Invalid extension page URL");
        relative = std::string(without_slashes);
    }

    auto entry = registry.lookup(token);
    if (!entry) return text_response(404, "Extension page token '" + token + "' is not registered");

    // The framework hands the path over percent-encoded; a decoded ".." is refused all the same.
    const std::string decoded = rules.percent_decode ? percent_decode(relative) : relative;
    // Rebuilt from checked components only, so it stays relative to the root however many slashes
    // the request had: "a//./b.js" becomes "a/b.js".
    fs::path walked;
    std::size_t start = 0;
    bool first_component = true;
    for (;;) {
        // A backslash separates too, so that "a\..\b" is seen as having a ".." component. As a
        // result, a file with a backslash in its name cannot be requested.
        const auto end = decoded.find_first_of("/\\", start);
        const std::string component = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "..") return text_response(400, "Invalid extension page path");
        // The flag falls at the first non-empty component, so only that one is tested: "C:/x" and
        // "/C:x" are refused, "a/C:" is not.
        if (rules.refuse_drive_prefix && first_component && !component.empty()) {
            first_component = false;
            if (component.size() >= 2 && g_ascii_isalpha(component[0]) && component[1] == ':')
                return text_response(400, "Invalid extension page path");
        }
        if (!component.empty() && component != "." && component.find('\0') == std::string::npos) walked /= component;
        // The path is later handed to the kernel as a C string, which a NUL would cut short, so a
        // different file than the one checked would be opened.
        if (component.find('\0') != std::string::npos) return text_response(400, "Invalid extension page path");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Nothing is left of a path like "./"; "." then opens the folder itself, which the directory
    // check below answers with 404.
    if (walked.empty()) walked = ".";

    auto opened = open_beneath(entry->root, walked);
    if (!opened) return opened.error();
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file examined is the one read even if
    // the name is replaced meanwhile.
    if (::fstat(opened->fd.get(), &info) != 0) return text_response(404, "File not found: " + platform::os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return text_response(404, "File not found: " + platform::os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return text_response(404, "File not found: not a regular file");
    // Taken from the resolved name: a link "page.html" to "notes.txt" is served as plain text and
    // gets no script.
    const std::string content_type = ext_page_content_type(opened->real_path.filename().string());
    auto bytes = read_all(opened->fd.get());
    if (!bytes) return text_response(404, "File not found: " + bytes.error());

    std::string body;
    if (content_type.starts_with("text/html")) {
        // Asked last because it may block: a request refused for its token, path or file does not
        // wait for the core. Its failure gives 503, not 404, since the file itself is there.
        auto url = ws_url();
        if (!url) return text_response(503, url.error());
        auto injected = inject_ext_page_script(*bytes, entry->ext_id, query_locale_param(query), *url);
        if (!injected) return text_response(503, injected.error());
        body = std::move(*injected);
    } else {
        body = std::move(*bytes);
    }
    SchemeResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", content_type}};
    // A page of the page form has an origin of its own, which other pages do not read; the older
    // form shares one origin and answers every page.
    if (!host_token) response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    // Sent only when the path carried the token, so that later root-relative requests, which have
    // none, can be matched. The token was found in the registry, so it consists of "ext-" and hex
    // digits and needs no escaping in the header.
    if (from_path)
        response.headers.emplace_back("Set-Cookie", std::string(ext_page_cookie_name) + "=" + token + "; Path=/; SameSite=Strict");
    response.body = std::move(body);
    return response;
}

CustomScheme ext_page_custom_scheme(std::shared_ptr<const ExtensionPageRegistry> registry,
                                    std::shared_ptr<CoreConnectionState> connection, ExtPagePathRules rules) {
    CustomScheme scheme;
    scheme.name = std::string(ext_page_scheme);
    // The handler holds its own shared pointers, so registry and connection live at least as long
    // as the scheme. `registry` is dereferenced without a test and must not be null.
    scheme.handler = [registry, connection, rules](const SchemeRequest& request) {
        SchemeResponse response = ext_page_protocol(
            request, *registry,
            [&connection]() -> std::expected<std::string, std::string> {
                // Without a connection only HTML files fail, with 503; scripts, styles and images
                // are still served. Capturing `connection` by reference works because
                // ext_page_protocol calls this function before it returns and does not keep it.
                if (!connection) return std::unexpected(std::string("The core link is not set up"));
                return connection->wait();
            },
            rules);
        if (response.status >= 400)
            shell_log(LogLevel::warn, "[ext-page] refused a page request",
                      {{"url", request.uri}, {"status", response.status}, {"err", response.body}});
        return response;
    };
    return scheme;
}

}  // namespace velkora::shell
