#include "plugin/core/gitignore.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace velkora::plugin::core {
namespace {

using uchar = unsigned char;

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, uchar c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

bool is_class_name(std::string_view name) {
    static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                 "lower", "print", "punct", "space", "upper", "xdigit"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Matches one bracket expression starting at `p` (on the "[") against `t_ch`. Sets `end` to the
// closing "]" and returns whether the class matched; returns nullopt when the class never closes.
// An unknown [:name:] is reported through `bad_class` (it never matches).
std::optional<bool> match_class(const uchar* p, uchar t_ch, const uchar*& end,
                                std::string* bad_class = nullptr) {
    uchar p_ch = *++p;
    const bool negated = p_ch == '!' || p_ch == '^';
    if (negated) p_ch = *++p;
    uchar prev_ch = 0;
    bool matched = false;
    do {
        if (!p_ch) return std::nullopt;
        if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return std::nullopt;
            if (t_ch == p_ch) matched = true;
        } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
                p_ch = *++p;
                if (!p_ch) return std::nullopt;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range cannot start another range
        } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s = p += 2;
            while ((p_ch = *p) && p_ch != ']') ++p;
            if (!p_ch) return std::nullopt;
            const std::ptrdiff_t len = p - s - 1;
            if (len < 0 || p[-1] != ':') {
                // No ":]": the "[" is an ordinary member of the class.
                p = s - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                continue;
            }
            const std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
            if (!is_class_name(name) && bad_class) *bad_class = std::string(name);
            if (class_matches(name, t_ch)) matched = true;
            p_ch = 0;
        } else if (t_ch == p_ch) {
            matched = true;
        }
    } while (prev_ch = p_ch, (p_ch = *++p) != ']');
    end = p;
    return matched != negated;
}

// The reason a pattern can never match, if it has one.
std::optional<std::string> pattern_problem(const std::string& glob) {
    const auto* p = reinterpret_cast<const uchar*>(glob.c_str());
    for (; *p; ++p) {
        if (*p == '\\') {
            if (!*++p) return std::string("dangling '\\' at the end of the pattern");
        } else if (*p == '[') {
            const uchar* end = nullptr;
            std::string bad_class;
            if (match_class(p, 0, end, &bad_class)) {
                if (!bad_class.empty()) return fmt::format("unknown character class '[:{}:]'", bad_class);
                p = end;
            }
        }
    }
    return std::nullopt;
}

void trim_trailing_spaces(std::string& s) {
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ') {
            if (!last_space) last_space = i;
        } else if (s[i] == '\\') {
            if (++i == s.size()) return;
            last_space.reset();
        } else {
            last_space.reset();
        }
    }
    if (last_space) s.resize(*last_space);
}

std::size_t simple_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && !is_glob_special(static_cast<uchar>(s[n]))) ++n;
    return n;
}

}  // namespace

// The pattern is taken apart as git's wildmatch reads it. A run of stars is one "*", or a "**"
// when it has two or more; with the path-name rule a "**" crosses slashes only between them: at
// the start of the pattern or after a "/", and at its end or before a "/" (escaped or not). Such
// a "**" before an unescaped "/" may also stand for no folder at all ("a/**/b" matches "a/b"),
// and that "**/" is one part; a run of them means the same as one, so it stays one part.
Glob::Glob(std::string_view pattern, bool pathname) {
    const std::string text(pattern.substr(0, pattern.find('\0')));
    const auto* const start = reinterpret_cast<const uchar*>(text.c_str());
    for (const uchar* p = start; *p;) {
        switch (*p) {
        case '\\':
            if (!p[1]) {
                parts_.push_back({Kind::never});
                ++p;
            } else {
                parts_.push_back({Kind::byte, p[1]});
                p += 2;
            }
            break;
        case '?':
            parts_.push_back({pathname ? Kind::one : Kind::one_slash});
            ++p;
            break;
        case '*': {
            const uchar* const first = p;
            while (*p == '*') ++p;
            Kind kind = pathname ? Kind::star : Kind::star_slash;
            if (pathname && p - first >= 2 && (first == start || first[-1] == '/') &&
                (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                kind = Kind::star_slash;
                if (*p == '/') {
                    kind = Kind::folders;
                    ++p;
                }
            }
            if (kind == Kind::folders && !parts_.empty() && parts_.back().kind == Kind::folders) break;
            parts_.push_back({kind});
            break;
        }
        case '[': {
            const uchar* end = nullptr;
            if (!match_class(p, 0, end)) {
                // An unclosed class is a literal "[".
                parts_.push_back({Kind::byte, '['});
                ++p;
                break;
            }
            std::bitset<256> members;
            for (unsigned c = 1; c < 256; ++c)
                if (!(pathname && c == '/') && *match_class(p, static_cast<uchar>(c), end)) members.set(c);
            parts_.push_back({Kind::set, 0, static_cast<std::uint32_t>(sets_.size())});
            sets_.push_back(members);
            p = end + 1;
            break;
        }
        default:
            parts_.push_back({Kind::byte, *p});
            ++p;
            break;
        }
    }
}

namespace {

// A part that takes one byte: each position reached moves on by one when its byte fits. Gives
// the lowest position reached afterwards (n + 1 for none); `visited` counts the positions looked at.
template <class Fits>
std::size_t pass_one_byte(unsigned char* reach, const uchar* text, std::size_t low, std::size_t n,
                          std::size_t& visited, Fits fits) {
    std::size_t next_low = n + 1;
    reach[n] = 0;
    for (std::size_t j = n; j-- > low;) {
        ++visited;
        const bool on = reach[j] && fits(text[j]);
        reach[j + 1] = on;
        if (on) next_low = j + 1;
    }
    reach[low] = 0;
    return next_low;
}

}  // namespace

// One pass per part over the text positions, in place: reach[j] tells whether the parts so far
// match the first j bytes of the text. No position below the lowest one reached is looked at,
// and a pass that reaches none ends the match.
bool Glob::matches(std::string_view text_view, std::size_t* steps) const {
    text_view = text_view.substr(0, text_view.find('\0'));
    const auto* const text = reinterpret_cast<const uchar*>(text_view.data());
    const std::size_t n = text_view.size();
    std::array<unsigned char, 256> small;
    std::vector<unsigned char> large;
    unsigned char* reach = small.data();
    if (n + 1 > small.size()) {
        large.resize(n + 1);
        reach = large.data();
    }
    std::fill(reach, reach + n + 1, 0);
    reach[0] = 1;
    std::size_t low = 0;  // the lowest position reached
    std::size_t visited = 0;  // every position that a pass looks at, counted where it looks
    for (const Part& part : parts_) {
        switch (part.kind) {
        case Kind::byte:
            low = pass_one_byte(reach, text, low, n, visited, [b = part.byte](uchar c) { return c == b; });
            break;
        case Kind::one:
            low = pass_one_byte(reach, text, low, n, visited, [](uchar c) { return c != '/'; });
            break;
        case Kind::one_slash:
            low = pass_one_byte(reach, text, low, n, visited, [](uchar) { return true; });
            break;
        case Kind::set:
            low = pass_one_byte(reach, text, low, n, visited,
                                [&set = sets_[part.set]](uchar c) { return set.test(c); });
            break;
        case Kind::never:
            low = n + 1;
            break;
        case Kind::star_slash:
            // Every position from the lowest one on.
            for (std::size_t j = low; j <= n; ++j) {
                ++visited;
                reach[j] = 1;
            }
            break;
        case Kind::star: {
            // Every position from one reached on, up to the next "/".
            bool on = false;
            for (std::size_t j = low; j <= n; ++j) {
                ++visited;
                on = on || reach[j];
                reach[j] = on;
                if (j < n && text[j] == '/') on = false;
            }
            break;
        }
        case Kind::folders: {
            // Every position reached, and every later one that follows a "/".
            bool before = false;
            for (std::size_t j = low; j <= n; ++j) {
                ++visited;
                const bool was = reach[j];
                reach[j] = was || (before && text[j - 1] == '/');
                before = before || was;
            }
            break;
        }
        }
        if (low > n) break;
    }
    if (steps) *steps += visited;
    return low <= n && reach[n];
}

GitignoreMatcher::GitignoreMatcher(std::filesystem::path root) {
    std::string text = root.generic_string();
    while (text.starts_with("./")) text.erase(0, 2);
    root_ = std::filesystem::path(text);
}

std::optional<std::string> GitignoreMatcher::add_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::string text(line);
    trim_trailing_spaces(text);
    Pattern pattern;
    std::string_view body = text;
    if (body.starts_with('!')) {
        pattern.negated = true;
        body.remove_prefix(1);
    }
    if (body.ends_with('/')) {
        pattern.dir_only = true;
        body.remove_suffix(1);
    }
    if (body.empty()) return std::nullopt;
    pattern.basename_only = body.find('/') == std::string_view::npos;
    if (!pattern.basename_only && body.starts_with('/')) body.remove_prefix(1);
    pattern.glob = std::string(body);
    if (auto problem = pattern_problem(pattern.glob))
        return fmt::format("invalid pattern '{}': {}", line, *problem);
    pattern.literal_prefix = simple_length(pattern.glob);
    pattern.compiled = pattern.basename_only
                           ? Glob(pattern.glob, false)
                           : Glob(std::string_view(pattern.glob).substr(pattern.literal_prefix), true);
    patterns_.push_back(std::move(pattern));
    return std::nullopt;
}

std::vector<std::string> GitignoreMatcher::add_text(std::string_view text) {
    std::vector<std::string> errors;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (auto err = add_line(line)) errors.push_back(fmt::format("line {}: {}", line_no, *err));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return errors;
}

bool GitignoreMatcher::is_ignored(std::string_view path, bool is_dir) const {
    if (path.empty()) return false;
    const std::size_t slash = path.rfind('/');
    const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        const Pattern& pat = *it;
        if (pat.dir_only && !is_dir) continue;
        bool hit = false;
        if (pat.basename_only) {
            hit = pat.literal_prefix == pat.glob.size() ? basename == pat.glob : pat.compiled.matches(basename);
        } else {
            // The literal part is compared first and cut off, as git does; what remains is
            // matched with the path-name rule.
            const std::string_view prefix = std::string_view(pat.glob).substr(0, pat.literal_prefix);
            if (path.starts_with(prefix)) {
                const std::string_view rest_path = path.substr(prefix.size());
                hit = pat.literal_prefix == pat.glob.size() ? rest_path.empty() : pat.compiled.matches(rest_path);
            }
        }
        if (hit) return !pat.negated;
    }
    return false;
}

bool GitignoreMatcher::is_ignored_path(const std::filesystem::path& path, bool is_dir) const {
    const auto without_dot = [](std::string text) {
        while (text.starts_with("./")) text.erase(0, 2);
        return text;
    };
    std::string rel = without_dot(path.generic_string());
    if (!root_.empty()) {
        const std::string r =
            std::filesystem::path(rel).lexically_relative(root_).generic_string();
        if (!r.empty() && r != ".." && !r.starts_with("../")) rel = r;
    }
    return is_ignored(rel, is_dir);
}

}  // namespace velkora::plugin::core
