// A plugin's ignore file (.velignore, gitignore rules) and the paths it is asked about. The input
// is the file's text, a NUL byte, then one path per line (a path that ends with "/" is asked
// about as a folder).
//
// Besides the matcher's own promises, every line and the file's first 256 bytes are matched
// against each path by the classic backtracking wildmatch below (git's algorithm, which the
// matcher replaced because its work grows exponentially with the number of "**" segments): both
// must agree wherever the backtracking one finishes within its step budget. The matcher itself
// has no budget: `fuzz/run` times out an input that takes it long, and that is a finding.
#include "plugin/core/gitignore.hpp"
#include "support.hpp"

#include <cctype>
#include <optional>
#include <vector>

using namespace velkora;
using plugin::core::GitignoreMatcher;

namespace {

using uchar = unsigned char;

// ---- the reference: git's wildmatch, recursive, with a budget ----------------------------------

constexpr int kMatch = 0;
constexpr int kNoMatch = 1;
constexpr int kAbortAll = -1;
constexpr int kAbortToStarStar = -2;
constexpr int kOutOfSteps = -3;

bool class_member(std::string_view name, uchar c) {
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

// A bracket expression at `p` (on the "["): whether it holds `c`, with `end` on its "]"; none
// when it never closes (then the "[" is a literal).
std::optional<bool> bracket(const uchar* p, uchar c, const uchar*& end) {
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
            if (c == p_ch) matched = true;
        } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
                p_ch = *++p;
                if (!p_ch) return std::nullopt;
            }
            if (c <= p_ch && c >= prev_ch) matched = true;
            p_ch = 0;
        } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s = p += 2;
            while ((p_ch = *p) && p_ch != ']') ++p;
            if (!p_ch) return std::nullopt;
            const std::ptrdiff_t len = p - s - 1;
            if (len < 0 || p[-1] != ':') {
                p = s - 2;
                p_ch = '[';
                if (c == p_ch) matched = true;
                continue;
            }
            if (class_member({reinterpret_cast<const char*>(s), static_cast<std::size_t>(len)}, c)) matched = true;
            p_ch = 0;
        } else if (c == p_ch) {
            matched = true;
        }
    } while (prev_ch = p_ch, (p_ch = *++p) != ']');
    end = p;
    return matched != negated;
}

bool is_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

int dowild(const uchar* p, const uchar* text, bool pathname, long& budget) {
    if (--budget < 0) return kOutOfSteps;
    const uchar* const pattern = p;
    for (uchar p_ch; (p_ch = *p) != '\0'; ++text, ++p) {
        uchar t_ch = *text;
        if (t_ch == '\0' && p_ch != '*') return kAbortAll;
        switch (p_ch) {
        case '\\':
            p_ch = *++p;
            if (t_ch != p_ch) return kNoMatch;
            continue;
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
                    if (p[0] == '/') {
                        const int skipped = dowild(p + 1, text, pathname, budget);
                        if (skipped == kMatch || skipped == kOutOfSteps) return skipped;
                    }
                    match_slash = true;
                } else {
                    match_slash = false;
                }
            } else {
                match_slash = !pathname;
            }
            if (*p == '\0') {
                if (!match_slash)
                    for (const uchar* t = text; *t; ++t)
                        if (*t == '/') return kNoMatch;
                return kMatch;
            }
            if (!match_slash && *p == '/') {
                while (*text && *text != '/') ++text;
                if (!*text) return kNoMatch;
                break;
            }
            while (t_ch != '\0') {
                if (--budget < 0) return kOutOfSteps;
                if (!is_special(*p)) {
                    const uchar lit = *p;
                    while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/') && t_ch != lit) {
                        ++text;
                        --budget;
                    }
                    if (t_ch != lit) return match_slash ? kAbortAll : kNoMatch;
                }
                const int matched = dowild(p, text, pathname, budget);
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
            const std::optional<bool> matched = bracket(p, t_ch, end);
            if (!matched) {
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

// The reference's answer, or none once the input's budget (calls and bytes scanned) is spent.
std::optional<bool> reference_match(std::string_view pattern, std::string_view text, bool pathname, long& budget) {
    const std::string p(pattern.substr(0, pattern.find('\0')));
    const std::string t(text.substr(0, text.find('\0')));
    const int r = dowild(reinterpret_cast<const uchar*>(p.c_str()), reinterpret_cast<const uchar*>(t.c_str()),
                         pathname, budget);
    if (r == kOutOfSteps) return std::nullopt;
    return r == kMatch;
}

// The pattern compiled with the path-name rule and without it.
struct Compiled {
    explicit Compiled(std::string_view p) : pattern(p), with_names(p, true), plain(p, false) {}
    std::string_view pattern;
    plugin::core::Glob with_names;
    plugin::core::Glob plain;
};

void compare_with_reference(const Compiled& compiled, std::string_view path, long& budget) {
    for (const bool pathname : {true, false}) {
        const plugin::core::Glob& glob = pathname ? compiled.with_names : compiled.plain;
        // The steps are the text positions the matcher looks at, counted where it looks: a matcher
        // that went back over the text would exceed the bound.
        std::size_t steps = 0;
        const bool matched = glob.matches(path, &steps);
        fuzz::require(steps <= glob.parts() * (path.size() + 1), "the matcher took more steps than its bound",
                      std::string(compiled.pattern));
        if (budget <= 0) continue;
        if (const auto expected = reference_match(compiled.pattern, path, pathname, budget))
            fuzz::require(matched == *expected,
                          pathname ? "the matcher and git's wildmatch disagree (path names)"
                                   : "the matcher and git's wildmatch disagree",
                          std::string(compiled.pattern) + "\n" + std::string(path));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [file, paths] = fuzz::split_once(fuzz::text_of(data, size), '\0');

    GitignoreMatcher whole("/plugin");
    const std::vector<std::string> errors = whole.add_text(file);
    // The same lines one by one give the same rules.
    GitignoreMatcher by_line("/plugin");
    std::size_t refused = 0;
    for (std::string_view rest = file; !rest.empty();) {
        auto [line, after] = fuzz::split_once(rest, '\n');
        rest = after;
        if (by_line.add_line(line)) ++refused;
    }
    fuzz::require(refused == errors.size(), "the lines of a file are taken differently one by one");

    // The reference's steps for the whole input.
    long budget = 20'000;
    const Compiled head(file.substr(0, 256));
    std::vector<Compiled> lines;
    for (std::string_view rest = file; !rest.empty();) {
        auto [line, after] = fuzz::split_once(rest, '\n');
        rest = after;
        lines.emplace_back(line);
    }
    for (std::string_view rest = paths; !rest.empty();) {
        auto [path, after] = fuzz::split_once(rest, '\n');
        rest = after;
        const bool is_dir = path.ends_with('/');
        if (is_dir) path.remove_suffix(1);
        const bool ignored = whole.is_ignored(path, is_dir);
        fuzz::require(ignored == by_line.is_ignored(path, is_dir), "two matchers of the same lines disagree",
                      std::string(path));
        (void)whole.is_ignored_path(std::filesystem::path("/plugin") / path, is_dir);
        compare_with_reference(head, path, budget);
        for (const Compiled& line : lines) {
            if (budget <= 0) break;
            compare_with_reference(line, path, budget);
        }
    }
    return 0;
}
