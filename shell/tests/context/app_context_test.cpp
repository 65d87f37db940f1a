/*
 * Checks the contexts that both shell builders make, the helper that runs a builder on a thread of
 * its own, and the semantic version parser. The builders get one shared empty asset table, so a
 * test can compare the address a context keeps with the address it passed in. For the stack test,
 * a builder leaves what it measured in two globals, which the test reads once the helper has
 * returned its result.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "context/asset_table.hpp"
#include "simple/shell/context/app_context.hpp"

namespace velkora::shell {
namespace {

// The static local gives each call the same object. A context points at its table, so the table
// has to outlive the contexts, and the check of c.assets relies on getting the same address again.
const AssetTable& empty_table() {
    static const AssetTable table(PerfectHashMap{}, {});
    return table;
}

// Holds what differs between the shells next to the builder that must produce it; whatever the
// loop compares with a literal has to be the same in both.
struct ShellContext {
    const char* package_name;
    const char* description;
    std::expected<AppContext, std::string> (*create)(const AssetTable&);
};

const ShellContext shells[] = {
    {"velkora", "Velkora Desktop", context::create_context},
    {"velkora-simple", "Velkora Desktop (Simple)", simple::context::create_context},
};

TEST(AppContext, BothShellsShareIdentityAndWindowAndKeepTheirOwnPackage) {
    for (const auto& shell : shells) {
        auto built = shell.create(empty_table());
        ASSERT_TRUE(built) << built.error();
        const AppContext& c = *built;
        EXPECT_EQ(c.identifier, "com.velkora.desktop");
        EXPECT_EQ(c.product_name, "Velkora");
        EXPECT_EQ(c.package.name, "Velkora");
        EXPECT_EQ(c.package.version_text, "3.0.1");
        EXPECT_EQ(c.package.version, (SemanticVersion{3, 0, 1, "", ""}));
        EXPECT_EQ(c.package.authors, "you");
        EXPECT_EQ(c.package.package_name, shell.package_name);
        EXPECT_EQ(c.package.description, shell.description);
        // Compares addresses: the context must refer to the caller's table, not to a copy.
        EXPECT_EQ(c.assets, &empty_table());
        EXPECT_EQ(c.frontend_dist, "../dist");
        EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));

        ASSERT_EQ(c.windows.size(), 1u);
        const WindowConfig* main = c.window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->url, "index.html");
        EXPECT_EQ(main->title, "Velkora");
        EXPECT_EQ(main->width, 800);
        EXPECT_EQ(main->height, 600);
        EXPECT_FALSE(main->visible);      // the shell shows it
        EXPECT_FALSE(main->decorations);  // the page draws its title bar
        EXPECT_FALSE(main->center);
        EXPECT_TRUE(main->shadow && main->resizable && main->maximizable && main->minimizable && main->closable);
        EXPECT_TRUE(main->focus && main->focusable && main->drag_drop_enabled);
        EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top ||
                     main->skip_taskbar || main->zoom_hotkeys_enabled || main->use_https_scheme);
        // A label without a configured window gives null, not the main window.
        EXPECT_EQ(c.window("screen-region-overlay"), nullptr);

        EXPECT_FALSE(c.security.content_security_policy);
        EXPECT_FALSE(c.security.development_content_security_policy);
        EXPECT_FALSE(c.security.freeze_prototype || c.security.asset_protocol || c.security.global_api_object ||
                     c.security.isolation_frame);
        // Only the number of permissions is pinned, for both shells, so adding or removing one
        // means changing this figure too.
        EXPECT_EQ(c.permissions.allowed.size(), 112u);
    }
}

TEST(AppContext, DefaultWindowIconIsARoundLogoOf32By32RgbaPixels) {
    auto built = context::create_context(empty_table());
    ASSERT_TRUE(built);
    const RgbaImage& icon = built->default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.pixels.size(), 4096u);
    // Pixels lie row by row, 32 to a row and four bytes each, with alpha last: (2, 2) is byte (2 *
    // 32 + 2) * 4 + 3 = 267. That point must be clear as well as the corners, which a full square
    // would fail.
    auto alpha = [&](int x, int y) { return icon.pixels[(y * 32 + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {2, 2}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    for (auto [x, y] : {std::pair{16, 16}, {16, 3}, {3, 16}, {28, 16}, {16, 28}}) EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
    EXPECT_EQ(simple::context::create_context(empty_table())->default_window_icon.pixels, icon.pixels);
}

std::size_t stack_seen = 0;
bool on_other_thread = false;

std::expected<AppContext, std::string> measuring_builder(const AssetTable& assets) {
    pthread_attr_t attributes;
    // Reads the attributes of the running thread, so the size is the one it really has and not the
    // default for new threads. The attributes hold resources of their own and must be destroyed
    // after use.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_seen);
    pthread_attr_destroy(&attributes);
    on_other_thread = true;
    return context::generated_context(assets);
}

TEST(BuildContextOnNewThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    // Static, so the lambda below can use it without a capture.
    static const pthread_t main_thread = pthread_self();
    auto built = build_context_on_new_thread(
        [](const AssetTable& assets) {
            // This has to be an EXPECT: an ASSERT returns nothing on failure, which does not
            // compile in a function that returns a context.
            EXPECT_FALSE(pthread_equal(pthread_self(), main_thread));
            return measuring_builder(assets);
        },
        empty_table());
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(on_other_thread);
    EXPECT_GE(stack_seen, std::size_t{8} * 1024 * 1024);
    EXPECT_EQ(built->identifier, "com.velkora.desktop");
}

TEST(BuildContextOnNewThread, ReportsAFailedBuildAndAThreadThatCannotStart) {
    auto failed = build_context_on_new_thread(
        [](const AssetTable&) -> std::expected<AppContext, std::string> { return std::unexpected(std::string("boom")); },
        empty_table());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to create the application context: boom");

    // An exception that left a thread's function would end the whole program, so the helper has to
    // turn it into an error carrying the exception's what() text.
    auto threw = build_context_on_new_thread(
        [](const AssetTable&) -> std::expected<AppContext, std::string> { throw std::bad_alloc(); }, empty_table());
    ASSERT_FALSE(threw);
    EXPECT_EQ(threw.error(), "failed to create the application context: std::bad_alloc");

    // A stack smaller than the smallest a thread can have: the thread cannot be created.
    auto tiny = build_context_on_new_thread(context::build_context_on_thread, empty_table(), 1);
    ASSERT_FALSE(tiny);
    // The text names 8MiB even though this call asked for a stack of 1 byte.
    EXPECT_EQ(tiny.error(), "unable to create thread with 8MiB stack");
}

TEST(SemanticVersion, ParsesTheVersionTexts) {
    // An empty optional marks a text that must be refused: it needs exactly three numbers, without
    // leading zeros, and a dash must be followed by a pre-release. In the second case the
    // pre-release ends at the plus sign, giving rc.1 and build.5.
    const std::pair<const char*, std::optional<SemanticVersion>> cases[] = {
        {"3.0.1", SemanticVersion{3, 0, 1, "", ""}},
        {"10.20.30-rc.1+build.5", SemanticVersion{10, 20, 30, "rc.1", "build.5"}},
        {"3.0", std::nullopt},
        {"3.0.1.0", std::nullopt},
        {"03.0.1", std::nullopt},
        {"3.0.x", std::nullopt},
        {"3.0.1-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_semantic_version(text);
        if (expected) {
            ASSERT_TRUE(parsed) << text;
            EXPECT_EQ(*parsed, *expected) << text;
        } else {
            ASSERT_FALSE(parsed) << text;
            EXPECT_EQ(parsed.error(), std::string("invalid semantic version: ") + text);
        }
    }
}

}  // namespace
}  // namespace velkora::shell
