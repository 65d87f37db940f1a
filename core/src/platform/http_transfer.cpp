#include "platform/http_transfer.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "platform/name_lookup.hpp"
#include "util/text.hpp"

namespace velkora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The body waiting to be read is kept below this; curl is paused meanwhile.
constexpr std::size_t kPauseAt = 256 * 1024;

void init_curl_once() {
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A wait of the exchange while the URL's host is looked up (or while the lookup waits for a slot,
// when it has nothing to poll) asks again after this long.
constexpr int kLookupSliceMs = 20;

// The host and port that the exchange looks up first: none for a literal address (curl needs no
// lookup for it), for a URL that curl cannot take apart (it fails the exchange itself), and when
// the environment names a proxy (curl looks the proxy up; the URL's host may be the proxy's to
// resolve).
struct LookupTarget {
    std::string host;
    std::uint16_t port = 0;
};

bool proxy_configured() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return true;
    return false;
}

std::optional<LookupTarget> lookup_target(const std::string& url) {
    if (proxy_configured()) return std::nullopt;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return std::nullopt;
    std::optional<LookupTarget> target;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string name = host;
        if (name.ends_with('.')) name.pop_back();  // curl drops it too before it looks the host up
        in_addr v4{};
        const long number = std::strtol(port, nullptr, 10);
        if (!name.empty() && name.front() != '[' && ::inet_pton(AF_INET, name.c_str(), &v4) != 1 && number > 0 &&
            number <= 65535)
            target = LookupTarget{std::move(name), static_cast<std::uint16_t>(number)};
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return target;
}

// "host:port:addr,addr" as CURLOPT_RESOLVE takes it; IPv6 addresses in brackets.
std::string resolve_entry(const LookupTarget& target, const std::vector<TcpAddress>& addresses) {
    std::string entry = target.host + ":" + std::to_string(target.port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string text = addresses[i].text();
        if (i > 0) entry += ',';
        entry += text.substr(0, text.rfind(':'));
    }
    return entry;
}

std::string trim_header_text(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

struct HttpTransfer::State {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    bool added = false;  // the easy handle is in the multi handle
    // The lookup of the URL's host, until its answer goes to curl.
    std::optional<LookupTarget> target;
    std::optional<NameLookup> lookup;
    std::string lookup_error;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpRequest request;

    std::atomic<bool> cancelled{false};
    bool done = false;
    CURLcode result = CURLE_OK;

    // The header block being received; the head once a final response's block ended.
    HttpHeaderList block;
    std::optional<HttpResponseHead> head;

    std::string body;  // waiting to be read, from `offset`
    std::size_t offset = 0;
    std::uint64_t received = 0;
    bool paused = false;

    ~State() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (header_list != nullptr) curl_slist_free_all(header_list);
        if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
    }

    std::string error_text() const {
        if (result == CURLE_ABORTED_BY_CALLBACK || cancelled.load()) return std::string(kHttpCancelledText);
        if (!lookup_error.empty()) return lookup_error;
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(result);
    }

    void end_of_block() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return;  // 100 Continue and friends: the real response follows
        // A redirect that curl follows (or refuses as one too many) is not the response.
        const bool redirect = status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
                              status == 308;
        if (request.follow_redirects && redirect &&
            std::any_of(block.begin(), block.end(), [](const auto& h) { return h.first == "location"; }))
            return;
        HttpResponseHead h;
        h.status = static_cast<std::uint16_t>(status);
        const char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        h.url = url != nullptr ? url : request.url;
        h.headers = std::move(block);
        head = std::move(h);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        const std::size_t length = size * count;
        if (s->head) return length;  // trailers
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            s->block.clear();
        } else if (line == "\r\n" || line == "\n") {
            s->end_of_block();
        } else if ((line.front() == ' ' || line.front() == '\t') && !s->block.empty()) {
            s->block.back().second += " " + trim_header_text(line);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            s->block.emplace_back(util::ascii_lower(line.substr(0, colon)), trim_header_text(line.substr(colon + 1)));
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        const std::size_t length = size * count;
        if (s->received > s->request.body_limit) return 0;  // ends the transfer
        if (s->body.size() - s->offset >= kPauseAt) {
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (s->offset > 0 && s->offset == s->body.size()) {
            s->body.clear();
            s->offset = 0;
        }
        s->body.append(data, length);
        s->received += length;
        return length;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<State*>(user)->cancelled.load() ? 1 : 0;
    }

    std::string timed_out() const {
        return "operation timed out after " + std::to_string(request.timeout.count()) + " milliseconds";
    }

    // Hands the looked-up addresses to curl and starts the exchange, or ends it as curl ends one
    // whose host it cannot resolve.
    std::expected<void, std::string> hand_over_lookup() {
        const LookupAnswer answer = lookup->take();
        lookup.reset();
        if (!answer || answer->empty()) {
            done = true;
            result = CURLE_COULDNT_RESOLVE_HOST;
            lookup_error = "Could not resolve host: " + target->host;
            return {};
        }
        resolve_list = curl_slist_append(resolve_list, resolve_entry(*target, *answer).c_str());
        if (resolve_list == nullptr) return std::unexpected(std::string("cannot start a transfer"));
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return std::unexpected(std::string("cannot start a transfer"));
        added = true;
        return {};
    }

    // Drives the exchange until `ready()` holds, it ends, is cancelled or `deadline` passes.
    template <class Ready>
    std::expected<void, std::string> pump(Ready ready, Clock::time_point deadline) {
        for (;;) {
            if (cancelled.load()) return std::unexpected(std::string(kHttpCancelledText));
            if (ready() || done) return {};
            if (lookup) {
                if (lookup->ready()) {
                    if (auto handed = hand_over_lookup(); !handed) return handed;
                    continue;
                }
                const auto now = Clock::now();
                if (now >= deadline) return std::unexpected(timed_out());
                curl_waitfd answered{lookup->fd(), CURL_WAIT_POLLIN, 0};
                const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                const int wait = static_cast<int>(std::min<long long>(left, answered.fd < 0 ? kLookupSliceMs : 1000));
                curl_multi_poll(multi, answered.fd < 0 ? nullptr : &answered, answered.fd < 0 ? 0 : 1, wait, nullptr);
                continue;
            }
            int running = 0;
            if (CURLMcode rc = curl_multi_perform(multi, &running); rc != CURLM_OK)
                return std::unexpected(std::string(curl_multi_strerror(rc)));
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (ready() || done) continue;
            const auto now = Clock::now();
            if (now >= deadline) return std::unexpected(timed_out());
            const auto wait = std::min<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 1000);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }

    Clock::time_point deadline() const {
        const auto now = Clock::now();
        if (request.timeout >= std::chrono::hours(24 * 365)) return Clock::time_point::max();
        return now + request.timeout;
    }
};

std::expected<std::unique_ptr<HttpTransfer>, std::string> HttpTransfer::start(const HttpRequest& request) {
    init_curl_once();
    auto s = std::make_unique<State>();
    s->request = request;
    s->easy = curl_easy_init();
    s->multi = curl_multi_init();
    if (s->easy == nullptr || s->multi == nullptr) return std::unexpected(std::string("cannot start a transfer"));
    CURL* e = s->easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error_buffer);
    curl_easy_setopt(e, CURLOPT_URL, s->request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A lookup of curl's own that is still running when the exchange is dropped is left to end
    // on its thread; without this, dropping the exchange waits for the resolver.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
    // curl's 0 is its own default of 300 s; "no limit" is left to the overall time-out.
    const auto connect_ms = request.connect_timeout ? request.connect_timeout->count() : 0;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(connect_ms, LONG_MAX)));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Velkora");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, s.get());

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        const std::string lower = util::ascii_lower(name);
        has_content_type = has_content_type || lower == "content-type";
        has_expect = has_expect || lower == "expect";
        // "Name;" is curl's form of a header with an empty value ("Name:" would remove it).
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        s->header_list = curl_slist_append(s->header_list, line.c_str());
    }
    if (request.body) {
        // curl would add a form content type and a 100-continue wait of its own.
        if (!has_content_type) s->header_list = curl_slist_append(s->header_list, "Content-Type:");
        if (!has_expect) s->header_list = curl_slist_append(s->header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body->data());
    }
    if (s->header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);
    if (request.method == "HEAD" && !request.body)
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" || request.body)
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s->request.method.c_str());

    s->target = lookup_target(s->request.url);
    if (s->target) {
        s->lookup.emplace(s->target->host, s->target->port, request.lookup_budget);
    } else {
        if (curl_multi_add_handle(s->multi, e) != CURLM_OK) return std::unexpected(std::string("cannot start a transfer"));
        s->added = true;
    }
    return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(s)));
}

HttpTransfer::HttpTransfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpTransfer::~HttpTransfer() = default;

std::expected<HttpResponseHead, std::string> HttpTransfer::wait_head() {
    State& s = *state_;
    if (auto r = s.pump([&] { return s.head.has_value(); }, s.deadline()); !r) return std::unexpected(r.error());
    if (!s.head) {
        if (s.result != CURLE_OK) return std::unexpected(s.error_text());
        s.end_of_block();
        if (!s.head) return std::unexpected(std::string("no response"));
    }
    return *s.head;
}

std::expected<std::size_t, std::string> HttpTransfer::read(char* buffer, std::size_t size) {
    State& s = *state_;
    if (size == 0) return 0;
    const auto waiting = [&] { return s.offset < s.body.size(); };
    if (!waiting() && s.paused) {
        s.paused = false;
        curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    if (auto r = s.pump(waiting, s.deadline()); !r) return std::unexpected(r.error());
    if (waiting()) {
        const std::size_t n = std::min(size, s.body.size() - s.offset);
        std::memcpy(buffer, s.body.data() + s.offset, n);
        s.offset += n;
        return n;
    }
    if (s.result != CURLE_OK) return std::unexpected(s.error_text());
    return 0;
}

void HttpTransfer::cancel() {
    state_->cancelled.store(true);
    curl_multi_wakeup(state_->multi);
}

}  // namespace velkora::platform
