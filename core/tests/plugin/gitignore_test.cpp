// The ignore-file matcher against git itself: for every case, a path is copied (neither it nor a
// folder above it is ignored) exactly when `git check-ignore --no-index` does not report it.

#include "plugin/core/gitignore.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using test::TempTree;
using test::write_file;

// One scratch repository. The same lines go to its .gitignore and to the matcher, and
// differs_from_git names paths without the trailing "/", because the lookup happens after the
// slash is cut off.
struct OracleCase {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    std::set<std::string> differs_from_git = {};  // deliberate differences
};

// Asks the matcher about each parent folder first and about the path itself last, since a file
// counts as left out as soon as a folder above it is ignored. With the rule "tmp/", the entry
// "tmp/f" is already rejected at "tmp".
bool copied(const GitignoreMatcher& m, const std::string& entry) {
    const bool is_dir = entry.ends_with('/');
    const std::string path = is_dir ? entry.substr(0, entry.size() - 1) : entry;
    // Each slash ends one parent: for "a/q/b" the loop asks about "a" and "a/q", both as folders.
    // A path without a slash skips the loop.
    for (std::size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
        if (m.is_ignored(path.substr(0, pos), true)) return false;
    return !m.is_ignored(path, is_dir);
}

// Gets git's verdict on all entries in one call and returns the ignored paths without a trailing
// slash. The slash is cut off here, so git learns from the disk which paths are folders; the
// caller must create the entries first.
std::set<std::string> git_ignored(const fs::path& repo, const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& e : entries) {
        // Git prints a path as it was given, so the spelling used here is also the key that the
        // caller looks up later.
        list += e.ends_with('/') ? e.substr(0, e.size() - 1) : e;
        // The NUL separators go with -z, which also keeps git from quoting names such as "#hash"
        // or "space " in its output.
        list.push_back('\0');
    }
    write_file(repo / ".paths", list);
    const std::string cmd = "git -C '" + repo.string() +
                            "' check-ignore --no-index --stdin -z < '" + (repo / ".paths").string() + "' > '" +
                            (repo / ".out").string() + "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::set<std::string> out;
    // git check-ignore exits with 0 when some path is ignored and with 1 when none is, so both are
    // normal results. std::system returns a wait status, from which WEXITSTATUS takes the exit
    // code.
    if (rc != 0 && WEXITSTATUS(rc) != 1) ADD_FAILURE() << "git check-ignore failed: " << cmd;
    const std::string text = test::read_file(repo / ".out");
    std::size_t start = 0;
    // Every NUL closes one path. For "a", NUL, "bc", NUL the cuts are substr(0, 1) and substr(2,
    // 2), and start then points past the end.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.insert(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

TEST(GitignoreMatcher, AgreesWithGitCheckIgnore) {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    const std::vector<OracleCase> cases = {
        {"negation", {"*.md", "!README.md"}, {"a.md", "README.md", "docs/", "docs/x.md", "docs/README.md", "b.txt"}},
        {"last line wins", {"!keep.txt", "*.txt"}, {"keep.txt", "other.txt"}},
        {"anchors", {"/build", "doc/frotz", "out"},
         {"build", "sub/", "sub/build", "doc/", "doc/frotz", "a/", "a/doc/", "a/doc/frotz", "x/", "x/out"}},
        {"star stops at slash", {"src/*.c", "*.o"}, {"src/", "src/a.c", "src/x/", "src/x/b.c", "deep/", "deep/k.o"}},
        {"double star", {"**/logs", "cache/**", "a/**/b", "**/*.tmp"},
         {"logs", "x/", "x/logs", "cache/", "cache/f", "cache/d/", "cache/d/g", "a/", "a/b", "a/q/", "a/q/b",
          "a/q/r/", "a/q/r/b", "t.tmp", "y/", "y/z.tmp"}},
        {"double star beside letters", {"a**/b", "x**y"}, {"a/", "a/b", "a/m/", "a/m/b", "ab/", "ab/b", "xzy", "xz"}},
        {"classes", {"*.[oa]", "[!a]*.txt", "[[:digit:]]*.log", "[a-c]x", "[]]z"},
         {"f.o", "f.a", "f.b", "a1.txt", "b1.txt", "7.log", "x.log", "bx", "dx", "]z"}},
        {"folders only", {"tmp/", "cache*/"}, {"tmp/", "tmp/f", "sub/", "sub/tmp", "cache1/", "cache2"}},
        {"escapes and blanks", {"\\#hash", "\\!bang", "trail   ", "space\\ ", "# comment", ""},
         {"#hash", "!bang", "trail", "space ", "comment"}},
        {"question mark", {"?.c"}, {"a.c", "ab.c", "d/", "d/b.c"}},
        {"unclosed class is literal", {"[abc", "x[a-"}, {"[abc", "a", "x[a-", "xa"}, {"[abc", "x[a-"}},
        {"runs of double stars", {"**/**/**/**/x", "k/**/**/**/v", "/**/**/top", "m/**/**/"},
         {"x", "a/", "a/x", "a/b/", "a/b/x", "k/", "k/v", "k/m/", "k/m/v", "k/m/n/", "k/m/n/v", "kv", "top",
          "q/", "q/top", "m/", "m/f", "m/d/", "m/d/g"}},
        {"double stars inside names", {"a/**b", "**c/d", "e/x**/f", "g/**\\/h"},
         {"a/", "a/b", "a/xb", "a/y/", "a/y/b", "c/", "c/d", "xc/", "xc/d", "p/", "p/c/", "p/c/d", "e/", "e/x/",
          "e/x/f", "e/xy/", "e/xy/f", "e/xy/z/", "e/xy/z/f", "g/", "g/h", "g/i/", "g/i/h", "g/i/j/", "g/i/j/h"}},
    };
    // A new repository and a new matcher for each case keep the rules of one case from reaching
    // the next.
    for (const OracleCase& c : cases) {
        TempTree repo;
        ASSERT_EQ(std::system(("git init -q '" + repo.path().string() + "'").c_str()), 0);
        std::string gitignore;
        GitignoreMatcher matcher(repo.path());
        for (const std::string& line : c.lines) {
            gitignore += line + "\n";
            // add_line returns a message only for a line it rejects. Comments and blank lines must
            // pass without one too, as in the case "escapes and blanks".
            EXPECT_FALSE(matcher.add_line(line)) << c.name << ": " << line;
        }
        write_file(repo / ".gitignore", gitignore);
        // The entries have to be on disk before git is asked, or "tmp/" without its slash could
        // not be told from a file.
        for (const std::string& e : c.entries) {
            if (e.ends_with('/'))
                fs::create_directories(repo / e);
            else
                write_file(repo / e, "x");
        }
        const std::set<std::string> ignored = git_ignored(repo.path(), c.entries);
        for (const std::string& e : c.entries) {
            const std::string path = e.ends_with('/') ? e.substr(0, e.size() - 1) : e;
            const bool git_copies = !ignored.contains(path);
            const bool differs = c.differs_from_git.contains(path);
            // For a listed difference the expectation is turned round, not dropped: if the matcher
            // and git come to agree on that path, the test fails and the list must be updated.
            EXPECT_EQ(copied(matcher, e), differs ? !git_copies : git_copies)
                << c.name << ": " << e << (differs ? " (deliberately unlike git)" : "");
        }
    }
}

std::string repeated(std::string_view part, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += part;
    return out;
}

// Patterns on which a backtracking matcher tries exponentially many ways: each match visits at
// most every (part of the pattern, position in the text) pair once, and a run of "**/" segments
// is one part. The steps are the positions that the matcher looks at, counted where it looks, so
// a matcher that goes back over the text exceeds the bound.
TEST(GitignoreMatcher, MatchesInStepsBoundedByPatternTimesText) {
    // Twelve one-letter folders, 24 bytes, with a closing slash so that a file name can be
    // appended directly.
    const std::string deep = "a/b/c/d/e/f/g/h/i/j/k/l/";
    // 450 folders of 9 bytes each and an 8-byte name make 4058 bytes, long enough for repeated
    // scans to show in the step count.
    const std::string long_path = repeated("abcdefgh/", 450) + "main.lua";
    struct Case {
        std::string pattern;
        std::string text;
        bool pathname;
        bool matches;
    };
    const Case cases[] = {
        {repeated("**/", 40) + "x.lua", deep + "main.lua", true, false},
        {repeated("**/", 40) + "x.lua", deep + "x.lua", true, true},
        {repeated("**/", 40) + "x.lua", "x.lua", true, true},
        {repeated("**/", 40) + "d/" + repeated("**/", 40) + "x.lua", deep + "x.lua", true, true},
        {repeated("**/", 40) + "q/" + repeated("**/", 40) + "x.lua", deep + "x.lua", true, false},
        {repeated("**/*/", 20) + "main.lua", deep + "main.lua", true, false},
        {repeated("**/*/", 12) + "main.lua", deep + "main.lua", true, true},
        {repeated("*a", 30) + "b", repeated("a", 200), false, false},
        {repeated("*a", 30) + "b", repeated("a", 200) + "b", false, true},
        {repeated("a*", 30) + "/x", repeated("a", 100) + "/x", true, true},
        {repeated("**", 50) + "/" + repeated("*?", 20) + "z", deep + repeated("y", 30), true, false},
        {repeated("**/", 200) + "*.lua", long_path, true, true},
        {repeated("**/x", 30) + "*", long_path, true, false},
        {"**/[a-h]*[!/]/" + repeated("*", 40) + "main.lua", long_path, true, true},
    };
    for (const Case& c : cases) {
        const Glob glob(c.pattern, c.pathname);
        std::size_t steps = 0;
        EXPECT_EQ(glob.matches(c.text, &steps), c.matches) << c.pattern << " on " << c.text;
        // A match looks at every byte of the text at least once; no pair twice.
        if (c.matches) {
            // Only a match has this lower bound, because a failed match may stop before the end of
            // the text. It also shows that the counter really counts.
            EXPECT_GE(steps, c.text.size()) << c.pattern;
        }
        EXPECT_LE(steps, glob.parts() * (c.text.size() + 1)) << c.pattern;
        // Without this limit a pattern could be split into many parts and make the step bound
        // above meaningless.
        EXPECT_LE(glob.parts(), c.pattern.size()) << c.pattern;
    }
    // Forty "**/" then a name are one part for the run and one for each byte of the name.
    EXPECT_EQ(Glob(repeated("**/", 40) + "x.lua", true).parts(), 6u);
    // Without the path-name rule "**/" is a star and a slash, and runs stay as they are.
    EXPECT_EQ(Glob(repeated("**/", 40), false).parts(), 80u);
}

// The hostile shape inside a matcher: the rules still say what a run of "**/" means.
TEST(GitignoreMatcher, TakesARunOfDoubleStarsAsAnyFolders) {
    GitignoreMatcher m("/plugin");
    // add_text takes the whole text of an ignore file and returns one message per rejected line,
    // so an empty list means that both patterns were accepted.
    const auto errors = m.add_text(repeated("**/", 40) + "secret.lua\n" + repeated("**/", 40) + "cache/\n");
    EXPECT_TRUE(errors.empty());
    const std::pair<std::string_view, bool> ignored[] = {
        {"secret.lua", false}, {"a/b/c/d/e/f/g/h/secret.lua", false}, {"cache", true}, {"x/y/z/cache", true}};
    // The final slash of the second rule limits it to folders, so a file named cache is kept;
    // "cachex" shows that the whole name has to match.
    const std::pair<std::string_view, bool> kept[] = {
        {"a/b/c/d/e/f/g/h/main.lua", false}, {"a/secret.lua.bak", false}, {"x/y/z/cache", false}, {"cachex", true}};
    for (auto [path, is_dir] : ignored) EXPECT_TRUE(m.is_ignored(path, is_dir)) << path;
    for (auto [path, is_dir] : kept) EXPECT_FALSE(m.is_ignored(path, is_dir)) << path;
}

// A rejected line yields a message and adds no rule, while the lines after it still work.
TEST(GitignoreMatcher, LeavesOutLinesThatCanNeverMatch) {
    GitignoreMatcher m;
    EXPECT_EQ(m.add_line("bad\\").value_or(""), "invalid pattern 'bad\\': dangling '\\' at the end of the pattern");
    EXPECT_EQ(m.add_line("[[:nope:]]x").value_or(""), "invalid pattern '[[:nope:]]x': unknown character class '[:nope:]'");
    EXPECT_FALSE(m.add_line("*.log"));
    EXPECT_TRUE(m.empty() == false);
    EXPECT_TRUE(m.is_ignored("a.log", false));
    EXPECT_FALSE(m.is_ignored("bad\\", false));

    GitignoreMatcher from_text;
    // The "\r" of a Windows line end must not become part of the pattern, or "ok.txt" would not
    // match below. Line numbers in messages start at 1.
    const auto errors = from_text.add_text("ok.txt\r\nbad\\\n# fine\n");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "line 2: invalid pattern 'bad\\': dangling '\\' at the end of the pattern");
    EXPECT_TRUE(from_text.is_ignored("ok.txt", false));
}

TEST(GitignoreMatcher, MatchesPathsOnDiskRelativeToItsRoot) {
    // The root is written with "./" and the paths below with and without it, so both spellings
    // must reduce to "lib/a.tmp" before the rule is applied.
    GitignoreMatcher m(fs::path("./plugins/p"));
    m.add_line("/lib/*.tmp");
    EXPECT_TRUE(m.is_ignored_path(fs::path("plugins/p/lib/a.tmp"), false));
    EXPECT_TRUE(m.is_ignored_path(fs::path("./plugins/p/lib/a.tmp"), false));
    // The leading slash ties the rule to the root, so a lib folder one level further down is not
    // meant.
    EXPECT_FALSE(m.is_ignored_path(fs::path("plugins/p/x/lib/a.tmp"), false));
    // A matcher without rules ignores nothing.
    EXPECT_FALSE(GitignoreMatcher().is_ignored("anything", false));
}

}  // namespace
}  // namespace velkora::plugin::core
