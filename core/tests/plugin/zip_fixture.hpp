/*
 * Turns a list of entry descriptions into the bytes of a real zip archive. The small builders make
 * or adjust one ZipEntry and can be nested, as in zencrypted(zfile(...)); make_zip then writes the
 * entries with libzip to a scratch file and reads the result back. Failures to open, add, encrypt
 * or close throw, so a test does not go on with a half-built package.
 */
#pragma once
// Plugin packages made by the tests themselves with libzip: each entry with its own compression,
// encryption or Unix file type.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

#include "logging/log_line.hpp"
#include "tree_fixture.hpp"

namespace velkora::plugin::test {

// For a directory entry make_zip ignores data and method; encryption and mode are applied to both
// kinds.
struct ZipEntry {
    std::string name;
    std::string data;
    std::int32_t method = ZIP_CM_DEFLATE;
    bool encrypted = false;
    std::optional<std::uint32_t> unix_mode;  // full st_mode, e.g. 0120777 for a link
    bool dir = false;
};

inline ZipEntry zfile(std::string name, std::string data, std::int32_t method = ZIP_CM_DEFLATE) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}
inline ZipEntry zdir(std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    e.dir = true;
    return e;
}
// Takes the entry by value and returns the changed copy, so calls can be wrapped around each
// other.
inline ZipEntry zmode(ZipEntry e, std::uint32_t mode) {
    e.unix_mode = mode;
    return e;
}
inline ZipEntry zencrypted(ZipEntry e) {
    e.encrypted = true;
    return e;
}

// The scratch folder is deleted on return, so the archive is read into memory before that.
inline std::vector<std::byte> make_zip(const std::vector<ZipEntry>& entries) {
    TempTree scratch;
    const std::filesystem::path file = scratch / "package.zip";
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const ZipEntry& e : entries) {
        zip_int64_t index;
        if (e.dir) {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller. libzip reads it only in
            // zip_close, so the entries must stay alive and unchanged until then; the reference
            // parameter guarantees that here.
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            // Overwriting means that of two files with the same name the later one remains in the
            // package.
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), e.method, 0);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
        const auto i = static_cast<zip_uint64_t>(index);
        if (e.encrypted && zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error(std::string("zip encryption failed: ") + zip_strerror(za));
        // The upper 16 bits of the external attributes hold the Unix mode: 0120777 is 0xA1FF and
        // is stored as 0xA1FF0000.
        if (e.unix_mode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    }
    // The archive is compressed, encrypted and written here, so read_file must come after it.
    if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
    const std::string bytes = read_file(file);
    std::vector<std::byte> out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::byte>(bytes[i]);
    return out;
}

// The package as the UI API takes it: the base64 text of its bytes.
inline std::string package_base64(const std::vector<ZipEntry>& entries) {
    const auto bytes = make_zip(entries);
    return logging::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One byte for each character, with embedded zeros kept because the length comes from the view.
inline std::vector<std::byte> to_bytes(std::string_view text) {
    std::vector<std::byte> out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
    return out;
}

}  // namespace velkora::plugin::test
