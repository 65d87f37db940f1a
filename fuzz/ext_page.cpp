// Requests of the "ext-page" scheme, as both shells serve them (the full shell's rules and the
// simple shell's), against one registered page folder that holds a link leading out of it. The
// input is the request's address, then its headers one per line ("name: value"); "{token}"
// stands for the page folder's token, which depends on where the scratch folder lies.
#include <fstream>
#include <map>

#include "api/ext_pages.hpp"
#include "simple/shell/uri_schemes.hpp"
#include "support.hpp"

using namespace velkora;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecret = "not a file of the page";

struct Pages {
    shell::ExtensionPageRegistry registry;
    std::string token;
    std::map<std::string, std::string> files;  // by path below the page folder

    Pages() {
        const fs::path plugin = fuzz::scratch_dir() / "config/plugins/ext";
        const fs::path page = plugin / "page";
        const auto write = [&](const fs::path& relative, std::string_view text) {
            fs::create_directories((page / relative).parent_path());
            std::ofstream(page / relative, std::ios::binary) << text;
            files[relative.generic_string()] = std::string(text);
        };
        write("index.html", "<html><head><title>Page</title></head><body>Hi</body></html>");
        write("assets/app.js", "console.log('page');");
        write("assets/style.css", "body { color: red; }");
        write("sub dir/ü.txt", "unicode name");
        std::ofstream(plugin / "manifest.json") << R"({"id":"ext","type":"extension"})";
        std::ofstream(plugin / "secret.txt") << kSecret;
        std::ofstream(fuzz::scratch_dir() / "secret.txt") << kSecret;
        fs::create_directory_symlink("..", page / "up");
        fs::create_symlink("../secret.txt", page / "secret-link.txt");
        token = registry.register_page("ext", fs::canonical(page));
    }
};

Pages& pages() {
    static Pages* instance = new Pages;
    return *instance;
}

std::string with_token(std::string_view text) {
    std::string out(text);
    for (std::size_t at = 0; (at = out.find("{token}", at)) != std::string::npos;) {
        out.replace(at, 7, pages().token);
        at += pages().token.size();
    }
    return out;
}

void require_sound(const shell::SchemeResponse& response) {
    for (const auto& [name, value] : response.headers)
        for (unsigned char c : name + value)
            fuzz::require(c >= 0x20 && c != 0x7f, "a response header with a control character", name + ": " + value);
    if (response.status != 200) return;
    // Only the page's own files are served (nothing of the folders around the page), an HTML file
    // with the page global put in before its "</head>".
    bool known = false;
    for (const auto& [path, text] : pages().files) {
        if (response.body == text) known = true;
        const auto head = text.find("</head>");
        if (!path.ends_with(".html") || head == std::string::npos) continue;
        const std::string_view body = response.body;
        if (body.size() >= text.size() && body.starts_with(text.substr(0, head)) && body.ends_with(text.substr(head))) {
            const std::string_view script = body.substr(head, body.size() - text.size());
            known = known || (script.starts_with("<script>window.__VELKORA_EXT_PAGE__ = ") && script.ends_with(";</script>"));
        }
    }
    fuzz::require(known, "a response that is none of the page's files", response.body);
}

}  // namespace

void velkora::fuzz::set_up() { pages(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = with_token(fuzz::text_of(data, size));
    const auto [uri, headers] = fuzz::split_once(text, '\n');
    shell::SchemeRequest request;
    request.uri = std::string(uri);
    for (std::string_view rest = headers; !rest.empty();) {
        auto [line, after] = fuzz::split_once(rest, '\n');
        rest = after;
        auto [name, value] = fuzz::split_once(line, ':');
        while (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.emplace_back(std::string(name), std::string(value));
    }
    const auto ws_url = []() -> std::expected<std::string, std::string> { return "ws://127.0.0.1:1"; };
    require_sound(shell::ext_page_protocol(request, pages().registry, ws_url));
    require_sound(shell::ext_page_protocol(request, pages().registry, ws_url, simple::simple_ext_page_path_rules));
    (void)simple::screen_overlay_protocol(request);

    // The pieces on their own.
    (void)shell::parse_ext_page_path(uri);
    (void)shell::query_locale_param(headers);
    (void)shell::ext_page_content_type(uri);
    (void)shell::inject_ext_page_script(headers, "ext", shell::query_locale_param(uri), "ws://127.0.0.1:1");
    return 0;
}
