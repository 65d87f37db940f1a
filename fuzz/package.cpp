// A plugin package (.velplugin, a ZIP archive) as the "import_plugin_package" and
// "install_plugins" methods take it: unpacked into a private temporary folder, scanned for
// plugins, and the plugins installed into the plugin storage (their ignore rules applied).
#include <set>
#include <vector>

#include "plugin/import_package.hpp"
#include "support.hpp"

using namespace velkora;
namespace fs = std::filesystem;

namespace {

// Small bounds, so that an archive that claims much is refused quickly.
constexpr plugin::core::ArchiveLimits kLimits{.max_entries = 256, .max_unpacked_bytes = 1 << 20};

// Every entry below `dir`, links not followed.
std::vector<fs::path> entries_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
        out.push_back(it->path());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = fuzz::scratch_dir();
    const fs::path temp = root / "tmp";
    const fs::path base = root / "config";
    fuzz::clear_dir(temp);
    fs::remove_all(base);
    fs::create_directories(base);
    const auto before = entries_below(root);

    const std::span bytes(reinterpret_cast<const std::byte*>(data), size);
    const auto session = plugin::create_import_session("fuzz.velplugin", bytes, kLimits);
    if (!session) {
        fuzz::require(!session.error().empty(), "a package refused without a reason");
        fuzz::require(entries_below(temp).empty(), "a refused package left files behind");
    } else {
        std::vector<std::string> ids;
        for (const auto& candidate : session->candidates) ids.push_back(candidate.id);
        (void)plugin::install_import_session(session->session_id, ids, base);
        fuzz::require(entries_below(temp).empty(), "an import session left its folder behind");
    }

    // Whatever the archive says, nothing is written outside the plugin storage, and no link is.
    const std::set<fs::path> known(before.begin(), before.end());
    for (const fs::path& path : entries_below(root)) {
        const auto relative = path.lexically_relative(base);
        const bool in_base = !relative.empty() && *relative.begin() != "..";
        fuzz::require(in_base || known.contains(path), "a package wrote outside the plugin storage", path.string());
        fuzz::require(!fs::is_symlink(path), "a package wrote a link", path.string());
    }
    return 0;
}
