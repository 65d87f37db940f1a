/*
 * Checks how the roaming and local data folders are chosen: the matching XDG variable first, then
 * a fixed subfolder of HOME, then the same subfolder of the account's home folder. A candidate
 * that is empty or relative is passed over for the next one, and when none is left there is no
 * folder. The table test supplies its own lookups, so it neither reads nor changes the process
 * environment; the other test uses the default sources.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using velkora::platform::FolderSources;
using velkora::platform::local_app_data_dir;
using velkora::platform::roaming_app_data_dir;

namespace {

// Both lookups keep their own copies of the data, so the returned sources stay valid after the
// arguments are gone.
FolderSources table(std::map<std::string, std::string> env, std::optional<std::string> account_home) {
    return FolderSources{
        [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
            // The map is keyed by std::string with the default ordering, which cannot search by
            // string_view, hence the temporary string.
            auto it = env.find(std::string(name));
            // A missing variable gives no value, while one set to "" gives an empty text; the
            // cases cover both.
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        [account_home] { return account_home; },
    };
}

}  // namespace

TEST(KnownFolders, FromAnEnvironmentTable) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> account_home;
        // The roaming folder follows XDG_CONFIG_HOME or .config, the local one XDG_DATA_HOME or
        // .local/share. They are chosen independently: with only XDG_DATA_HOME=/d and no home
        // folder, local is /d and roaming is none.
        std::optional<fs::path> roaming;
        std::optional<fs::path> local;
    };
    const Case cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/config"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/home/pw",
         fs::path("/x/config"), fs::path("/x/data")},
        {{{"HOME", "/home/u"}}, "/home/pw", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        // Relative or empty XDG values are not used.
        {{{"XDG_CONFIG_HOME", "rel/config"}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, std::nullopt,
         fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        // No usable HOME: the account's home folder.
        {{}, "/home/pw", fs::path("/home/pw/.config"), fs::path("/home/pw/.local/share")},
        {{{"HOME", ""}}, "/home/pw", fs::path("/home/pw/.config"), fs::path("/home/pw/.local/share")},
        {{{"HOME", "relative"}}, "/home/pw", fs::path("/home/pw/.config"), fs::path("/home/pw/.local/share")},
        // Nothing at all: no folder.
        {{}, std::nullopt, std::nullopt, std::nullopt},
        {{{"HOME", "relative"}}, "also-relative", std::nullopt, std::nullopt},
        // One XDG folder set, the other one from home.
        {{{"XDG_DATA_HOME", "/d"}}, std::nullopt, std::nullopt, fs::path("/d")},
    };
    for (const auto& c : cases) {
        const auto sources = table(c.env, c.account_home);
        EXPECT_EQ(roaming_app_data_dir(sources), c.roaming);
        EXPECT_EQ(local_app_data_dir(sources), c.local);
    }
}

TEST(KnownFolders, ProcessSourcesFindAFolder) {
    // Every account on these machines has a home folder.
    auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming.has_value());
    EXPECT_TRUE(roaming->is_absolute());
}
