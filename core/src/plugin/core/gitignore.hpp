#pragma once
// A gitignore-style path matcher: the pattern lines of a `.gitignore` file, matched the way git
// matches them (comments, "!" negation, a trailing "/" for folders only, anchoring by a leading or
// inner "/", "*", "?", "**", character classes with ranges and [:name:] classes, backslash
// escapes, trailing blanks trimmed unless escaped; the last matching line wins; case-sensitive).
// One deliberate difference: an unclosed "[" is taken as a literal character, where git would
// never match the line at all.
//
// Paths are given relative to the matcher's root with "/" between components.
//
// Each pattern is compiled once into its parts; a match walks the parts in order over the set of
// text positions reached so far, so its work is bounded by the number of parts times the length
// of the path, whatever the pattern (a run of "**/" segments is one part).

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::plugin::core {

// One wildmatch pattern, compiled for the path-name rule ("*", "?" and classes stop at "/"; "**"
// between slashes crosses them) or without it. As in C, the pattern and the text end at a NUL byte.
class Glob {
public:
    Glob() = default;  // the empty pattern: matches only the empty text
    Glob(std::string_view pattern, bool pathname);

    // Whether the whole text matches. When `steps` is given, every text position that the match
    // looks at is counted into it, once for each part that looks at it: a match looks at each
    // (part, position) pair at most once, so never more than parts() * (text length + 1).
    bool matches(std::string_view text, std::size_t* steps = nullptr) const;

    // The number of parts: at most the pattern's length.
    std::size_t parts() const { return parts_.size(); }

private:
    enum class Kind : std::uint8_t {
        byte,          // that byte
        one,           // "?" with the path-name rule: any byte but "/"
        one_slash,     // "?" without it: any byte
        set,           // a character class
        star,          // "*": any bytes within one path component
        star_slash,    // "**" (or "*" without the path-name rule): any bytes
        folders,       // "**/" between slashes: nothing, or anything that ends with "/"
        never,         // a dangling "\": matches nothing
    };
    struct Part {
        Kind kind;
        unsigned char byte = 0;
        std::uint32_t set = 0;  // index into sets_
    };
    std::vector<Part> parts_;
    std::vector<std::bitset<256>> sets_;
};

class GitignoreMatcher {
public:
    // The empty matcher: ignores nothing.
    GitignoreMatcher() = default;
    explicit GitignoreMatcher(std::filesystem::path root);

    // Adds one line of an ignore file. Blank lines and comments add nothing. A line that can
    // never match (a dangling "\" at its end, an unknown [:class:]) is left out and its error
    // text returned.
    std::optional<std::string> add_line(std::string_view line);

    // Adds every line of a file's text (lines end with "\n" or "\r\n"); returns the errors of the
    // lines that were left out, each naming its line number.
    std::vector<std::string> add_text(std::string_view text);

    // Whether the path (relative to the root, "/" separated) is ignored; only the path itself is
    // matched, not its parent folders.
    bool is_ignored(std::string_view relative_path, bool is_dir) const;

    // The same for a path on disk: made relative to the root when it lies below it.
    bool is_ignored_path(const std::filesystem::path& path, bool is_dir) const;

    const std::filesystem::path& root() const { return root_; }
    bool empty() const { return patterns_.empty(); }

private:
    struct Pattern {
        std::string glob;        // without "!", the trailing "/" and (for anchored ones) a leading "/"
        std::size_t literal_prefix = 0;  // bytes before the first special character
        Glob compiled;           // basename patterns: the whole glob; others: what follows the prefix
        bool negated = false;
        bool dir_only = false;
        bool basename_only = false;  // no "/" in the pattern: matched against the last component
    };
    std::filesystem::path root_;
    std::vector<Pattern> patterns_;
};

}  // namespace velkora::plugin::core
