/*
 * Unpacks a ZIP archive held in memory below a destination folder and maps each stored name to a
 * relative path inside it. extract_archive opens the bytes through libzip, checks the entry count,
 * then takes the entries in index order: compression and encryption, opening, name, file type and
 * last the write in chunks. enclosed_archive_path supplies the relative path, and one byte total
 * runs across all entries. The first failure returns a message, while the owning pointers release
 * the libzip and file handles.
 */
#include "plugin/core/package_archive.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "plugin/core/dirs.hpp"

namespace velkora::plugin::core {
namespace {

// File-type bits of a Unix mode as ZIP archives store them in the external attributes.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeDir = 0040000;

// The message belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string libzip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Reads the calling thread's errno, so it has to run before another call can overwrite the value.
std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

// zip_discard closes the archive without writing anything back, which suits an archive opened
// read-only.
struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Works on name components alone and never looks at the disk. "a/./b/../c.txt" keeps a, then b,
// drops b at the ".." and gives "a/c.txt"; "a/../../x" fails at the second ".." because nothing is
// left to remove.
std::optional<std::filesystem::path> enclosed_archive_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const SplitPath split = split_plugin_path(name);  // prefix and root are dropped
    std::vector<std::string_view> kept;
    for (std::string_view c : split.components) {
        if (c == ".") continue;
        if (c == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(c);
    }
    return join_components(kept);
}

std::expected<void, std::string> extract_archive(std::span<const std::byte> bytes, const std::filesystem::path& dest,
                                                 const ArchiveLimits& limits) {
    namespace fs = std::filesystem;
    if (bytes.empty()) return std::unexpected("Invalid .velplugin archive: " + libzip_text(ZIP_ER_NOZIP));
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer; it reads from the caller's bytes without a copy,
    // so they must stay valid until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("Invalid .velplugin archive: " + text);
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // libzip takes over the source only when the open succeeds, so after a failure it must be
        // freed here.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("Invalid .velplugin archive: " + text);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // An archive with exactly max_entries entries still passes.
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
        return std::unexpected(fmt::format("Archive contains more than {} entries", limits.max_entries));

    // Declared outside the loop so that the limit covers the whole archive, not each entry.
    std::uint64_t unpacked = 0;
    std::vector<char> buffer(64 * 1024);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const auto entry_error = [&](std::string_view text) {
            return std::unexpected(fmt::format("Failed to read archive entry {}: {}", i, text));
        };
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), i, 0, &st) != 0) return entry_error(zip_strerror(archive.get()));
        // A zip_stat_t field has meaning only when its bit in valid is set, so each check tests
        // the bit first.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return entry_error(libzip_text(ZIP_ER_ENCRNOTSUPP));
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            return entry_error(libzip_text(ZIP_ER_COMPNOTSUPP));
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
        if (!entry) return entry_error(zip_strerror(archive.get()));

        const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        const std::optional<fs::path> enclosed = enclosed_archive_path(name);
        if (!enclosed) return std::unexpected(fmt::format("Archive contains an unsafe path: {}", name));

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // The upper 16 bits hold the Unix mode. A mode of 0100644 masks to 0100000 and passes,
            // while a symbolic link, 0120777, masks to 0120000 and is refused. Zero means that no
            // type was stored.
            const std::uint32_t type = (attributes >> 16) & kTypeMask;
            if (type != 0 && type != kTypeRegular && type != kTypeDir)
                return std::unexpected(fmt::format("Archive contains an entry that is not a file or folder: {}", name));
        }

        const fs::path target = enclosed->empty() ? dest : dest / *enclosed;
        std::error_code ec;
        // A trailing separator alone marks a folder here; the type bits above do not choose
        // between folder and file.
        if (!name.empty() && is_separator(name.back())) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(fmt::format("Failed to create dir {}: {}", target.string(), ec.message()));
            continue;
        }
        const fs::path parent = target.parent_path();
        // An archive may list a file without an entry for its folder, or before it; a folder that
        // already exists is no error.
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(fmt::format("Failed to create dir {}: {}", parent.string(), ec.message()));
        std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wb"));
        if (!out) return std::unexpected(fmt::format("Failed to create file {}: {}", target.string(), errno_text()));
        const auto extract_error = [&](std::string_view text) {
            return std::unexpected(fmt::format("Failed to extract file {}: {}", target.string(), text));
        };
        while (true) {
            const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0) return extract_error(zip_file_strerror(entry.get()));
            if (n == 0) break;
            // Counts the bytes really produced, not the size the entry declares, and checks before
            // the write, so the chunk that crosses the limit never reaches the file.
            unpacked += static_cast<std::uint64_t>(n);
            if (unpacked > limits.max_unpacked_bytes)
                return extract_error(fmt::format("the archive unpacks to more than {} bytes", limits.max_unpacked_bytes));
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
                return extract_error(errno_text());
        }
        // Closing flushes buffered data, so a full disk may show up only here. release() hands
        // over the pointer first, so that FileCloser does not close the file again.
        if (std::fclose(out.release()) != 0) return extract_error(errno_text());
    }
    return {};
}

}  // namespace velkora::plugin::core
