#pragma once
// Small file-tree helpers for the plugin tests: a temporary folder removed at the end of the test,
// and one-line writers for files and plugin manifests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velkora::plugin::test {

namespace fs = std::filesystem;

class TempTree {
public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "velkora-plugin-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~TempTree() {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& path() const { return root_; }
    fs::path operator/(std::string_view rel) const { return root_ / rel; }

private:
    fs::path root_;
};

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `root`, relative and "/" separated, folders with a trailing "/".
inline std::set<std::string> list_tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

// A manifest of the given kind with the seven required keys; `extra` is added inside the object
// (for example R"("params": [])").
inline std::string manifest_json(std::string_view id, std::string_view type = "effect",
                                 std::string_view extra = "", std::string_view entry = "main.lua") {
    std::ostringstream out;
    out << "{\"id\":\"" << id << "\",\"version\":\"1.0.0\",\"name\":\"" << id
        << " name\",\"publisher\":\"Acme\",\"type\":\"" << type << "\",\"language\":\"lua\",\"entry\":\""
        << entry << "\"";
    if (!extra.empty()) out << "," << extra;
    out << "}";
    return out.str();
}

// A plugin folder with manifest.json and its entry script.
inline void write_plugin(const fs::path& dir, std::string_view id, std::string_view type = "effect",
                         std::string_view extra = "") {
    write_file(dir / "manifest.json", manifest_json(id, type, extra));
    write_file(dir / "main.lua", "return {}\n");
}

}  // namespace velkora::plugin::test
