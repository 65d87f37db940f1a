/*
 * Checks how the tray picks its menu language, what the menu says and what the embedded icon
 * decodes to. A language tag selects a menu language, and that language selects four labels whose
 * positions matter. The icon bytes go through the PNG decoder, which yields either width, height
 * and RGBA bytes or an error text.
 */
#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include "tray/tray_image.hpp"

namespace velkora::tray {
namespace {

TEST(TrayMenuLanguage, ChoosesByWholeTagThenByLanguage) {
    // Matching is case-sensitive and accepts both - and _ as separator. zh-TW and zh_TW match as
    // whole tags and give traditional Chinese, while zh-Hant-TW falls back to its language zh and
    // gives simplified. ZH-CN matches neither way and ends at English, as does the empty tag.
    const std::pair<std::string_view, MenuLanguage> cases[] = {
        {"en-US", MenuLanguage::english},
        {"zh-CN", MenuLanguage::simplified_chinese},
        {"zh-TW", MenuLanguage::traditional_chinese},
        {"zh_TW", MenuLanguage::traditional_chinese},
        {"zh-HK", MenuLanguage::simplified_chinese},
        {"zh-Hant-TW", MenuLanguage::simplified_chinese},
        {"zh", MenuLanguage::simplified_chinese},
        {"ZH-CN", MenuLanguage::english},
        {"fr-CA", MenuLanguage::french},
        {"de-AT", MenuLanguage::german},
        {"de", MenuLanguage::german},
        {"es-ES", MenuLanguage::spanish},
        {"es_MX", MenuLanguage::spanish},
        {"pt-BR", MenuLanguage::english},
        {"en-GB", MenuLanguage::english},
        {"", MenuLanguage::english},
    };
    for (auto [tag, language] : cases) EXPECT_EQ(choose_menu_language(tag), language) << tag;
}

TEST(TrayMenuLanguage, LabelsFollowTheItemOrder) {
    using Labels = std::array<std::string_view, 4>;
    EXPECT_EQ(menu_labels(MenuLanguage::english), (Labels{"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"}));
    EXPECT_EQ(menu_labels(choose_menu_language("fr-CA")),
              (Labels{"Ouvrir l'interface", "Allumer toutes les lumières", "Éteindre toutes les lumières", "Quitter"}));
    EXPECT_EQ(menu_labels(MenuLanguage::simplified_chinese), (Labels{"打开界面", "开启所有灯光", "关闭所有灯光", "退出"}));
    EXPECT_EQ(menu_labels(MenuLanguage::traditional_chinese), (Labels{"打開介面", "開啟所有燈光", "關閉所有燈光", "退出"}));
    EXPECT_EQ(menu_labels(MenuLanguage::german),
              (Labels{"Oberfläche öffnen", "Alle Lichter einschalten", "Alle Lichter ausschalten", "Beenden"}));
    EXPECT_EQ(menu_labels(MenuLanguage::spanish),
              (Labels{"Abrir interfaz", "Encender todas las luces", "Apagar todas las luces", "Salir"}));
}

TEST(TrayImage, EmbeddedIconIsA32By32RgbaImageWithTransparentCorners) {
    auto image = decode_png_rgba(embedded_icon_png());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 32u);
    EXPECT_EQ(image->height, 32u);
    // Fatal, because the reads below index the buffer: pixel (16, 16) starts at byte (16 * 32 +
    // 16) * 4 = 2112 of 4096, and + 3 reaches its alpha.
    ASSERT_EQ(image->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(image->rgba[3], 0);                       // top-left corner: rounded off
    EXPECT_EQ(image->rgba[(16 * 32 + 16) * 4 + 3], 255);  // centre: opaque
}

TEST(TrayImage, BrokenPngIsReportedWithTheDecodersText) {
    auto png = embedded_icon_png();
    // The PNG signature and IHDR chunk take 8 + 25 = 33 bytes, so 40 bytes keep a whole header and
    // break off inside the next chunk.
    std::vector<unsigned char> truncated(png.begin(), png.begin() + 40);
    std::vector<unsigned char> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    for (const auto& bytes : {truncated, not_png, std::vector<unsigned char>{}}) {
        auto image = decode_png_rgba(bytes);
        ASSERT_FALSE(image);
        EXPECT_FALSE(image.error().empty());
    }
}

}  // namespace
}  // namespace velkora::tray
