// Layout preset files: the strict reader and the writer against golden files, the scan of a
// layouts folder (nesting, names, sort, link cycles) and saves with their checks and names.

#include "api/layout_presets.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;

using PresetTempDir = testing::TempFolder;

// Callers rely on missing parent folders being created, as they name nested paths in a fresh
// temporary folder.
void put(const fs::path& path, std::string_view bytes) { testing::write_text(path, bytes); }

std::string slurp(const fs::path& path) { return testing::read_text(path); }

const fs::path fixtures = fs::path(VELKORA_SHELL_TEST_FIXTURES) / "layout_presets";

// Builds a preset with just the required keys. `extra` goes in before the closing brace and so
// must begin with a comma. Nothing is escaped, which lets a test slip in a raw byte that is not
// valid UTF-8.
std::string preset_text(std::string_view brand, std::string_view display, std::string_view extra = "") {
    return "{\"ProductName\":\"P\",\"DisplayName\":\"" + std::string(display) + "\",\"Brand\":\"" + std::string(brand) +
           "\",\"LedCount\":1,\"Width\":1,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0]]" + std::string(extra) + "}";
}

TEST(LayoutPresetFiles, GoldenFilesReadAndWrite) {
    const std::string golden = slurp(fixtures / "strip.json");
    auto strip = parse_layout_preset_file(golden);
    ASSERT_TRUE(strip) << strip.error();
    // The mapping is indexed by matrix cell and holds an LED number, or -1 for an empty cell. The
    // coordinates run the other way: indexed by LED, each a column and a row. LED 0 is in the last
    // of six cells, hence {2, 1}.
    EXPECT_EQ(strip->led_mapping, (std::vector<std::int32_t>{1, -1, -1, -1, -1, 0}));
    EXPECT_EQ(strip->led_coordinates, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 1}, {0, 0}}));
    // The comparison is byte for byte, so key order, indentation and the missing newline at the
    // end are all part of the format.
    EXPECT_EQ(write_layout_preset_file(*strip), golden);

    // Optional keys missing, unknown keys ignored; the optional ones are written all the same.
    auto minimal = parse_layout_preset_file(slurp(fixtures / "minimal.json"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->type, "");
    EXPECT_EQ(minimal->image_url, "");
    EXPECT_TRUE(write_layout_preset_file(*minimal).ends_with("\"LedNames\": [],\n  \"ImageUrl\": \"\"\n}"));
}

TEST(LayoutPresetFiles, UnreadableTexts) {
    const std::string good = preset_text("B", "D");
    ASSERT_TRUE(parse_layout_preset_file(good));
    // JSON whitespace after the object is allowed; the cases below show that other trailing text
    // is not.
    ASSERT_TRUE(parse_layout_preset_file(good + " \r\n\t"));
    // Each text spoils one thing: a byte order mark, trailing text, null for an optional key, a
    // repeated key, a wrong element type, a missing required key, integers written as 1.0 or 1e0,
    // a negative count, 2147483648 as one more than a signed 32-bit value holds, and a coordinate
    // with three numbers.
    const std::string cases[] = {
        "\xEF\xBB\xBF" + good,
        good + " x",
        preset_text("B", "D", ",\"ImageUrl\":null"),
        preset_text("B", "D", ",\"Type\":null"),
        preset_text("B", "D", ",\"Brand\":\"again\""),
        preset_text("B", "D", ",\"LedNames\":[1]"),
        "{\"ProductName\":\"P\",\"Brand\":\"B\",\"LedCount\":1,\"Width\":1,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0]]}",
        "{\"ProductName\":\"P\",\"DisplayName\":\"D\",\"Brand\":\"B\",\"LedCount\":1.0,\"Width\":1,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0]]}",
        "{\"ProductName\":\"P\",\"DisplayName\":\"D\",\"Brand\":\"B\",\"LedCount\":1e0,\"Width\":1,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0]]}",
        "{\"ProductName\":\"P\",\"DisplayName\":\"D\",\"Brand\":\"B\",\"LedCount\":-1,\"Width\":1,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0]]}",
        "{\"ProductName\":\"P\",\"DisplayName\":\"D\",\"Brand\":\"B\",\"LedCount\":1,\"Width\":1,\"Height\":1,\"LedMapping\":[2147483648],\"LedCoordinates\":[[0,0]]}",
        "{\"ProductName\":\"P\",\"DisplayName\":\"D\",\"Brand\":\"B\",\"LedCount\":1,\"Width\":1,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0,0]]}",
        // A grid far beyond any matrix is not taken.
        "{\"ProductName\":\"P\",\"DisplayName\":\"D\",\"Brand\":\"B\",\"LedCount\":1,\"Width\":4294967295,\"Height\":1,\"LedMapping\":[0],\"LedCoordinates\":[[0,0]]}",
    };
    for (const std::string& text : cases) EXPECT_FALSE(parse_layout_preset_file(text)) << text;
    // The parser stops at a NUL byte as at the end of the input: one after the object is text after it.
    EXPECT_EQ(parse_layout_preset_file(good + std::string(" \n\0x", 4)).error(),
              "parse error at line 2, column 1: syntax error while parsing value - unexpected NUL byte; expected end of input");
}

TEST(LayoutPresetScan, FindsSortsAndSkips) {
    PresetTempDir dir;
    // A missing layouts folder means an empty list, not an error, and scanning does not create it.
    EXPECT_TRUE(scan_layout_presets(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "layouts"));

    const fs::path layouts = dir.path() / "layouts";
    put(layouts / "acme" / "b.json", preset_text("acme", "Strip"));
    put(layouts / "Zeta" / "deep" / "er" / "a.json", preset_text("Zeta", "Fan"));
    put(layouts / "Zeta" / "b.json", preset_text("Zeta", "Fan 2"));
    put(layouts / "Zeta" / "c.json", preset_text("Zeta", "Fa"));
    put(layouts / "Acme" / "x.json", preset_text("Acme", "Ring", ",\"ImageUrl\":\"img.png\""));
    // None of the files under `skip` is listed and none stops the scan. The extension must be
    // lower case and come last, a bare `.json` counts as a name without extension, and the last
    // two have the right name but are cut-off JSON and a byte that is not UTF-8.
    put(layouts / "skip" / "upper.JSON", preset_text("S", "upper"));
    put(layouts / "skip" / "second.json.bak", preset_text("S", "bak"));
    put(layouts / "skip" / ".json", preset_text("S", "dot"));
    put(layouts / "skip" / "broken.json", "{");
    put(layouts / "skip" / "latin1.json", preset_text("S", "\xe9"));
    // A link back up the tree is walked once.
    fs::create_symlink(layouts, layouts / "Zeta" / "loop");

    std::vector<std::string> seen;
    for (const auto& preset : scan_layout_presets(dir.path()))
        seen.push_back(preset.file.brand + "|" + preset.file.display_name + "|" + preset.file_path);
    // Sorted by brand, then display name, comparing bytes: capitals come before small letters, so
    // `acme` follows `Zeta`, and a shorter name precedes a longer one that starts with it. The
    // path does not decide, as c.json comes before b.json. Paths are relative to the layouts
    // folder.
    EXPECT_EQ(seen, (std::vector<std::string>{"Acme|Ring|Acme/x.json", "Zeta|Fa|Zeta/c.json", "Zeta|Fan|Zeta/deep/er/a.json",
                                              "Zeta|Fan 2|Zeta/b.json", "acme|Strip|acme/b.json"}));

    const auto presets = scan_layout_presets(dir.path());
    // The first preset is the Acme one, the only one with an image. The page record uses its own
    // key names, turns the absent type into an empty string and leaves the LED names out.
    const nlohmann::json page = layout_preset_json(presets.front());
    EXPECT_EQ(page["imageUrl"], "img.png");
    EXPECT_EQ(page["deviceType"], "");
    EXPECT_EQ(page["ledCoordinates"], nlohmann::json::parse("[[0,0]]"));
    EXPECT_FALSE(page.contains("ledNames"));
}

// Directory order is not specified, so the test takes the expected order from `collect_json_files`
// instead of assuming that one.json comes first. Presets with the same brand and display name must
// keep that order, which calls for a stable sort.
TEST(LayoutPresetScan, EqualKeysKeepTheWalkOrder) {
    PresetTempDir dir;
    const fs::path layouts = dir.path() / "layouts";
    put(layouts / "B" / "one.json", preset_text("B", "Same"));
    put(layouts / "B" / "two.json", preset_text("B", "Same"));
    const auto walk = collect_json_files(layouts);
    ASSERT_EQ(walk.size(), 2u);
    const auto presets = scan_layout_presets(dir.path());
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[0].file_path, walk[0].lexically_relative(layouts).string());
    EXPECT_EQ(presets[1].file_path, walk[1].lexically_relative(layouts).string());
}

// The default matrix is 3 by 2, so valid indices run from 0 to 5. The position of an index in the
// list is the number of its LED.
SaveLayoutPresetRequest request_for(std::string brand, std::string display, std::vector<std::uint32_t> indices,
                                    std::uint32_t width = 3, std::uint32_t height = 2) {
    SaveLayoutPresetRequest request;
    request.product_name = "Fan";
    request.brand = std::move(brand);
    request.display_name = std::move(display);
    request.width = width;
    request.height = height;
    request.indices = std::move(indices);
    return request;
}

TEST(LayoutPresetSave, WritesNumberedFiles) {
    PresetTempDir dir;
    auto first = save_layout_preset(dir.path(), request_for(" Acme ", "Strip 60", {5, 0}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->file_path, "Acme/Strip-60.json");
    // LED 0 was given cell 5: column 5 % 3 = 2, row 5 / 3 = 1. LED 1 was given cell 0. The mapping
    // therefore holds 0 at cell 5, 1 at cell 0 and -1 between them.
    EXPECT_EQ(first->file.led_mapping, (std::vector<std::int32_t>{1, -1, -1, -1, -1, 0}));
    EXPECT_EQ(first->file.led_coordinates, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 1}, {0, 0}}));
    EXPECT_EQ(first->file.led_count, 2u);
    auto second = save_layout_preset(dir.path(), request_for("Acme", "Strip 60", {1}));
    ASSERT_TRUE(second) << second.error();
    // A taken name gets a number, starting at 2, and the earlier file is not overwritten.
    EXPECT_EQ(second->file_path, "Acme/Strip-60-2.json");
    EXPECT_EQ(slurp(dir.path() / "layouts" / "Acme" / "Strip-60.json"), write_layout_preset_file(first->file));

    auto unnamed = save_layout_preset(dir.path(), request_for("Acme", "  ", {0, 1, 2}));
    ASSERT_TRUE(unnamed) << unnamed.error();
    // A blank display name is replaced by one made from the product name and the LED count. In the
    // file name the run " - " shrinks to a single hyphen.
    EXPECT_EQ(unnamed->file.display_name, "Fan - 3 LED");
    EXPECT_EQ(unnamed->file_path, "Acme/Fan-3-LED.json");

    // Saves at the same moment never take one name twice.
    std::vector<std::string> names(8);
    std::vector<std::thread> savers;
    for (auto& name : names)
        savers.emplace_back([&dir, &name] { name = save_layout_preset(dir.path(), request_for("Race", "Same", {0})).value().file_path; });
    for (auto& saver : savers) saver.join();
    std::sort(names.begin(), names.end());
    // `unique` only drops equal neighbours, hence the sort before it. If it returns the end, all
    // names differ.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    // Counting every entry, not just presets, would also show a temporary file left behind by a
    // save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "layouts" / "Race"), fs::directory_iterator()), 8);
}

TEST(LayoutPresetSave, RefusedRequests) {
    PresetTempDir dir;
    // The first request lacks both product and brand, and the product is reported. An ideographic
    // space counts as blank. 65536 times 65536 would wrap to 0 in 32 bits, while 65535 times 65537
    // is 4294967295, which just fits and must still be refused. A 2 by 2 matrix ends at index 3,
    // so 4 is out of range.
    const std::pair<SaveLayoutPresetRequest, std::string> cases[] = {
        {[] { auto r = request_for("", "", {0}); r.product_name = " "; return r; }(), "Product name is required"},
        {request_for("\u3000", "", {0}), "Brand is required"},
        {request_for("B", "", {0}, 0, 2), "Matrix width and height must be greater than 0"},
        {request_for("B", "", {}), "At least one matrix cell must be selected"},
        {request_for("B", "", {0}, 65536, 65536), "Matrix dimensions are too large"},
        {request_for("B", "", {0}, 65535, 65537), "Matrix dimensions are too large"},
        {request_for("B", "", {3, 3}), "Duplicate matrix cell index 3"},
        {request_for("B", "", {4}, 2, 2), "Matrix cell index 4 is out of range"},
    };
    for (const auto& [request, error] : cases) EXPECT_EQ(save_layout_preset(dir.path(), request).error(), error);
    // The checks run before any folder is made, so a refused save leaves no trace of the brand.
    EXPECT_FALSE(fs::exists(dir.path() / "layouts" / "B"));
}

TEST(LayoutPresetSave, BrandsBecomeOneSafeFolder) {
    // Each run of other characters becomes one hyphen, and none is left at either end. If nothing
    // remains, the name falls back to `preset`, so a folder name cannot be empty or consist of
    // dots.
    EXPECT_EQ(preset_slug("  Acme RGB!!  "), "Acme-RGB");
    EXPECT_EQ(preset_slug("Café / Ünö"), "Café-Ünö");
    EXPECT_EQ(preset_slug("a--b"), "a-b");
    EXPECT_EQ(preset_slug("???"), "preset");
    EXPECT_EQ(preset_slug("../.."), "preset");
    // The literal is split so that the `d` is not read as another digit of the hex escape.
    EXPECT_EQ(preset_slug("a\\b/c\x01" "d"), "a-b-c-d");
    EXPECT_EQ(preset_slug("Ⅻ ²"), "Ⅻ-²");
    // Vowel signs and other marks with the Alphabetic property stay; other marks do not.
    EXPECT_EQ(preset_slug("สวัสดี"), "สวัสดี");
    EXPECT_EQ(preset_slug("हिंदी RGB"), "हिंदी-RGB");
    // The combining accent is replaced by a hyphen while the precomposed letter stays, so the same
    // visible text can give two different slugs.
    EXPECT_EQ(preset_slug("e\u0301t\u00e9"), "e-t\u00e9");
    // The limit counts bytes, not characters; each x is one byte, so the cut falls exactly on it.
    EXPECT_EQ(preset_slug(std::string(300, 'x')).size(), max_preset_slug_bytes);

    PresetTempDir dir;
    auto saved = save_layout_preset(dir.path(), request_for("../../etc", "../x", {0}));
    ASSERT_TRUE(saved) << saved.error();
    // Brand and display name are both turned into slugs, so the leading dots and slashes are gone
    // before a path is built.
    EXPECT_EQ(saved->file_path, "etc/x.json");
    EXPECT_TRUE(fs::exists(dir.path() / "layouts" / "etc" / "x.json"));
    // This brand is not blank, so it passes the required check and only its slug falls back.
    auto punctuation = save_layout_preset(dir.path(), request_for("!!!", "S", {0}));
    EXPECT_EQ(punctuation->file_path, "preset/S.json");

    // A brand folder that is a link out of the layouts folder is not written through.
    fs::create_directories(dir.path() / "elsewhere");
    // The link is named after the slug of the brand, so the save below would land in it.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "layouts" / "Out");
    EXPECT_EQ(save_layout_preset(dir.path(), request_for("Out", "S", {0})).error(), "Failed to resolve preset directory");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(LayoutPresetSave, WhatTheSaveWritesTheReaderTakes) {
    PresetTempDir dir;
    // The largest matrix the save takes, one LED in its last cell: written, and read back.
    const std::uint32_t cells = static_cast<std::uint32_t>(max_preset_cells);
    // A single row as wide as the cell limit puts the last cell at column `cells - 1`, row 0.
    auto widest = save_layout_preset(dir.path(), request_for("Wide", "", {cells - 1}, cells, 1));
    ASSERT_TRUE(widest) << widest.error();
    EXPECT_EQ(widest->file.led_coordinates,
              (std::vector<std::pair<std::int32_t, std::int32_t>>{{static_cast<std::int32_t>(cells - 1), 0}}));
    // The mapping has an entry for each cell, even with one LED, so the widest matrix makes a long
    // file. The size limit has to leave room for it, or a save could produce a preset that the
    // scan then drops.
    EXPECT_LE(fs::file_size(dir.path() / "layouts" / widest->file_path), max_preset_file_bytes);
    const auto scanned = scan_layout_presets(dir.path());
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].file.width, cells);
    // One cell more is refused by both.
    EXPECT_EQ(save_layout_preset(dir.path(), request_for("Wide", "", {0}, cells + 1, 1)).error(),
              "Matrix dimensions are too large");
    put(dir.path() / "layouts" / "Big" / "big.json",
        R"({"ProductName":"P","DisplayName":"D","Brand":"B","LedCount":0,"Width":1048577,"Height":1,"LedMapping":[],"LedCoordinates":[]})");
    // Still one: the oversized file is left out and the valid preset beside it stays listed.
    EXPECT_EQ(scan_layout_presets(dir.path()).size(), 1u);
}

TEST(LayoutPresetSave, AFailedWriteNamesTheSystemsErrorAndLeavesNoFile) {
    PresetTempDir dir;
    ASSERT_TRUE(save_layout_preset(dir.path(), request_for("Acme", "Small", {0})));
    // Files may not grow past 64 bytes in this process for a moment: the next preset cannot be written.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead, error 27.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so nothing but the save runs under it. Its result is
    // checked only after limit and handler are restored, since a failed assertion here would
    // return early and leave both changed for later tests.
    auto failed = save_layout_preset(dir.path(), request_for("Acme", "Large", {0, 1, 2, 3, 4, 5}));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to write preset file: File too large (os error 27)");
    // Nothing half-written is left, and the other preset is as it was.
    std::vector<std::string> names;
    // The folder itself is listed because a scan skips broken files and would hide a partial one.
    for (const auto& entry : fs::directory_iterator(dir.path() / "layouts" / "Acme")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Small.json"});
    EXPECT_EQ(scan_layout_presets(dir.path()).size(), 1u);
}

TEST(LayoutPresetSave, RequestRecord) {
    // The display name and image may be absent and an unknown key is ignored, even when it is
    // null. The indices keep their order, which later decides the LED numbers.
    auto parsed = parse_save_layout_preset_request(nlohmann::json::parse(
        R"({"productName":"P","brand":"B","width":2,"height":1,"indices":[1,0],"other":null})"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->indices, (std::vector<std::uint32_t>{1, 0}));
    // When several fields are missing, one is named: the second text lacks the brand, height and
    // indices, and the error speaks of the brand. Null is not the same as absent, so a null image
    // is refused although the key may be left out.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})", "missing field `productName`"},
        {R"({"productName":"P","width":1})", "missing field `brand`"},
        {R"({"productName":"P","brand":"B","height":1,"indices":[]})", "missing field `width`"},
        {R"({"productName":"P","brand":"B","width":1,"height":1,"indices":[1.5]})",
         "invalid type: a floating point number, expected u32 for `indices`"},
        {R"({"productName":"P","brand":"B","width":1,"height":1,"indices":[],"imageUrl":null})",
         "invalid type: null, expected a string for `imageUrl`"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(parse_save_layout_preset_request(nlohmann::json::parse(text)).error(), error) << text;
}

}  // namespace
}  // namespace velkora::shell
