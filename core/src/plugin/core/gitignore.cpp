#include "plugin/core/gitignore.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace velkora::plugin::core {
namespace {

using uchar = unsigned char;

constexpr int kMatch = 0;
constexpr int kNoMatch = 1;
constexpr int kAbortAll = -1;
constexpr int kAbortToStarStar = -2;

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

int dowild(const uchar* p, const uchar* text, bool pathname) {
    const uchar* const pattern = p;
    for (uchar p_ch; (p_ch = *p) != '\0'; ++text, ++p) {
        uchar t_ch = *text;
        if (t_ch == '\0' && p_ch != '*') return kAbortAll;
        switch (p_ch) {
        case '\\':
            p_ch = *++p;
            [[fallthrough]];
        default:
            if (t_ch != p_ch) return kNoMatch;
            continue;
        case '?':
            if (pathname && t_ch == '/') return kNoMatch;
            continue;
        case '*': {
            bool match_slash;
            if (*++p == '*') {
                const uchar* prev_p = p - 2;
                while (*++p == '*') {
                }
                if (!pathname) {
                    match_slash = true;
                } else if ((prev_p < pattern || *prev_p == '/') &&
                           (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                    // "**/" may stand for no folder at all: "a/**/b" matches "a/b".
                    if (p[0] == '/' && dowild(p + 1, text, pathname) == kMatch) return kMatch;
                    match_slash = true;
                } else {
                    match_slash = false;
                }
            } else {
                match_slash = !pathname;
            }
            if (*p == '\0') {
                // A trailing "**" matches everything; a trailing "*" only what has no more "/".
                if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/'))
                    return kNoMatch;
                return kMatch;
            }
            if (!match_slash && *p == '/') {
                // One "*" followed by "/" takes the rest of this component.
                const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                if (!slash) return kNoMatch;
                text = reinterpret_cast<const uchar*>(slash);
                break;  // the loop consumes the "/"
            }
            while (true) {
                if (t_ch == '\0') break;
                if (!is_glob_special(*p)) {
                    // Skip ahead to the next occurrence of the literal that follows the star.
                    const uchar lit = *p;
                    while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                        if (t_ch == lit) break;
                        ++text;
                    }
                    if (t_ch != lit) return match_slash ? kAbortAll : kNoMatch;
                }
                const int matched = dowild(p, text, pathname);
                if (matched != kNoMatch) {
                    if (!match_slash || matched != kAbortToStarStar) return matched;
                } else if (!match_slash && t_ch == '/') {
                    return kAbortToStarStar;
                }
                t_ch = *++text;
            }
            return kAbortAll;
        }
        case '[': {
            const uchar* end = nullptr;
            const std::optional<bool> matched = match_class(p, t_ch, end);
            if (!matched) {
                // An unclosed class is a literal "[".
                if (t_ch != '[') return kNoMatch;
                continue;
            }
            if (!*matched || (pathname && t_ch == '/')) return kNoMatch;
            p = end;
            continue;
        }
        }
    }
    return *text ? kNoMatch : kMatch;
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

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    const std::string p(pattern);
    const std::string t(text);
    return dowild(reinterpret_cast<const uchar*>(p.c_str()), reinterpret_cast<const uchar*>(t.c_str()),
                  pathname) == kMatch;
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
            hit = pat.literal_prefix == pat.glob.size() ? basename == pat.glob
                                                        : wildmatch(pat.glob, basename, false);
        } else {
            // The literal part is compared first and cut off, as git does; what remains is
            // matched with the path-name rule.
            const std::string_view prefix = std::string_view(pat.glob).substr(0, pat.literal_prefix);
            if (path.starts_with(prefix)) {
                const std::string_view rest_pattern = std::string_view(pat.glob).substr(pat.literal_prefix);
                const std::string_view rest_path = path.substr(prefix.size());
                hit = rest_pattern.empty() ? rest_path.empty() : wildmatch(rest_pattern, rest_path, true);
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
