#pragma once
// Unpacking a plugin package: a ZIP archive held in memory, written into a folder entry by entry.
// Only stored and deflated entries without encryption are read; only files and folders are
// written (never links); every entry name is confined to the folder; and the archive is bounded
// while it streams (entry count and unpacked bytes), so a crafted package cannot fill the disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora::plugin::core {

struct ArchiveLimits {
    std::uint64_t max_entries = 20'000;
    std::uint64_t max_unpacked_bytes = 1ULL << 30;  // 1 GiB
};

// The path below the extraction folder for a stored entry name ("/" and "\" both separate): a
// leading drive, share or root is dropped, "." ignored, ".." removes the last kept component.
// None when the name holds a NUL or a ".." would climb out. May be empty (the folder itself).
std::optional<std::filesystem::path> enclosed_archive_path(std::string_view name);

// Writes every entry of the archive below `dest` (which must exist). The first problem ends the
// extraction with its message; what was written stays (the caller removes the folder).
std::expected<void, std::string> extract_archive(std::span<const std::byte> bytes, const std::filesystem::path& dest,
                                                 const ArchiveLimits& limits = {});

}  // namespace velkora::plugin::core
