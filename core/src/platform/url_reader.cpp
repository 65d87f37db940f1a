/*
 * Fetches the content of a URL into memory, bounded by a byte limit and with every failure
 * returned as text. read_url_bytes picks the path by scheme: a file URL is decoded to a local path
 * and read from disk, while http and https go to a blocking libcurl transfer. During that transfer
 * libcurl calls on_body and on_progress, which share one Download record on the caller's stack.
 * The cancel flag is looked at only by the transfer, not by the disk read.
 */
#include "platform/url_reader.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include <curl/curl.h>

#include "util/text.hpp"

namespace velkora::platform {

namespace {

std::string too_large(std::size_t max_bytes) { return "larger than " + std::to_string(max_bytes) + " bytes"; }

// Gives -1 for anything but a hex digit, which the caller tests before it combines two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The local path of a file URL; none for another host, a relative or a badly escaped path.
std::optional<std::string> file_url_path(std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && util::ascii_lower(host) != "localhost") return std::nullopt;
    std::string_view escaped = rest.substr(slash);
    // The query and fragment are cut off before decoding, so an escaped "%3F" or "%23" stays part
    // of the file name.
    escaped = escaped.substr(0, escaped.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            path += escaped[i];
            continue;
        }
        // Both digits must be there: "%41" at the end passes (0 + 2 < 3), "%4" is refused (0 + 2
        // >= 2).
        if (i + 2 >= escaped.size()) return std::nullopt;
        const int high = hex_value(escaped[i + 1]);
        const int low = hex_value(escaped[i + 2]);
        // "%00" is refused as well, since a zero byte would end the path early once it is used as
        // a C string.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

std::expected<std::string, std::string> read_local_file(const std::string& path, std::size_t max_bytes) {
    std::error_code ec;
    // Only regular files: a pipe or a device named here could block or never end.
    if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::string("not a regular file"));
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    // Checked before the buffer is allocated, so the limit also bounds the memory used.
    if (size > max_bytes) return std::unexpected(too_large(max_bytes));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot open the file"));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may have shrunk since its size was taken; only the bytes really read are kept.
    // Growth beyond that size is not read.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

struct Download {
    std::string bytes;
    std::size_t max_bytes = 0;
    const std::atomic<bool>* cancel = nullptr;
    bool overflow = false;
};

// A nonzero result makes libcurl abort the transfer, which is how the cancel flag takes effect.
int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* download = static_cast<const Download*>(userdata);
    return download->cancel != nullptr && download->cancel->load() ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* download = static_cast<Download*>(userdata);
    const std::size_t length = size * count;
    // The size a server announces can be absent, so the limit is enforced on the bytes as they
    // arrive.
    if (download->bytes.size() + length > download->max_bytes) {
        download->overflow = true;
        return 0;  // ends the transfer
    }
    download->bytes.append(data, length);
    return length;
}

std::expected<std::string, std::string> download(std::string_view url, std::size_t max_bytes,
                                                 const std::atomic<bool>* cancel) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("cannot start a transfer"));
    Download body{{}, max_bytes, cancel, false};
    // libcurl needs a zero-terminated string, which a string_view does not promise.
    const std::string target(url);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    // Keeps libcurl from using signals for its timeouts, which are unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Turns an HTTP status of 400 or above into an error instead of returning the error page as
    // content.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velkora");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Progress reporting is off by default, and on_progress would then not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Tested before the general case because libcurl reports the stop made by on_body merely as a
    // write error.
    if (body.overflow || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(max_bytes));
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    return std::move(body.bytes);
}

}  // namespace

std::expected<std::string, std::string> read_url_bytes(std::string_view url, std::size_t max_bytes,
                                                       const std::atomic<bool>* cancel) {
    const std::string scheme = util::ascii_lower(url.substr(0, url.find(':')));
    if (scheme == "file" && url.substr(4).starts_with("://")) {
        auto path = file_url_path(url.substr(7));
        if (!path) return std::unexpected(std::string("not a local file URL"));
        return read_local_file(*path, max_bytes);
    }
    if (scheme == "http" || scheme == "https") return download(url, max_bytes, cancel);
    return std::unexpected(std::string("unsupported URL"));
}

}  // namespace velkora::platform
