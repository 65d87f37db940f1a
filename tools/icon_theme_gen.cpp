// icon_theme_gen: writes the product logo as the program icons of the desktop's icon theme.
//
//   icon_theme_gen <folder> <name> <size>...
//
// For each size N it writes <folder>/NxN/apps/<name>.png, the logo N pixels square in RGBA, as
// the icon theme's folder layout (share/icons/hicolor) has them. A file whose content would not
// change is left alone, so a rebuild installs nothing new.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_WINDOWS_UTF8 0
#include <stb_image_write.h>

#include "context/window_icon.hpp"
#include "platform/atomic_file.hpp"

namespace fs = std::filesystem;

namespace {

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: icon_theme_gen <folder> <name> <size>...\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string name = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string_view text = argv[i];
        unsigned size = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (error != std::errc() || end != text.data() + text.size() || size < 16 || size > 1024) {
            std::fprintf(stderr, "icon_theme_gen: not an icon size: %s\n", argv[i]);
            return 2;
        }
        const auto image = velkora::shell::context::product_icon(size);
        std::vector<unsigned char> png;
        if (stbi_write_png_to_func(append_bytes, &png, static_cast<int>(size), static_cast<int>(size), 4,
                                   image.pixels.data(), static_cast<int>(size) * 4) == 0) {
            std::fprintf(stderr, "icon_theme_gen: cannot encode the %u pixel icon\n", size);
            return 1;
        }
        const std::string label = std::to_string(size) + "x" + std::to_string(size);
        const fs::path target = folder / label / "apps" / (name + ".png");
        const std::string bytes(png.begin(), png.end());
        if (fs::exists(target) && read_all(target) == bytes) continue;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            std::fprintf(stderr, "icon_theme_gen: cannot create %s: %s\n", target.parent_path().c_str(), ec.message().c_str());
            return 1;
        }
        if (auto written = velkora::platform::write_file_atomic(target, bytes); !written) {
            std::fprintf(stderr, "icon_theme_gen: cannot write %s: %s\n", target.c_str(), written.error().message.c_str());
            return 1;
        }
    }
    return 0;
}
