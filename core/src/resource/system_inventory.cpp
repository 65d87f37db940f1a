/*
 * Collects a description of the machine (system, board, BIOS, processor, graphics, memory) from
 * text files and tables under a root directory plus the kernel's identity.
 * collect_system_inventory drives the readers, and each looks below sources.root, so another
 * directory tree can stand in for the real one. A source that cannot be read leaves its fields
 * empty or at a fallback; nothing here reports an error. The helpers turn raw numbers and strings
 * into the names shown. system_inventory runs the collection once, on first use, and hands out the
 * same result from then on.
 */
#include "resource/system_inventory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "logging/log.hpp"
#include "platform/pci_names.hpp"
#include "platform/text_file.hpp"
#include "util/text.hpp"

namespace velkora::resource {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemInventoryTarget = "core_lib::resource::system_info";
constexpr std::uint64_t kMebibyte = 1024 * 1024;

// ---- small readers ---------------------------------------------------------------------------------

// A one-value file of sysfs or proc: its text without the final line feed; none when it cannot
// be read or is not UTF-8.
std::optional<std::string> read_value(const fs::path& path) {
    auto text = platform::read_utf8_file(path);
    if (!text) return std::nullopt;
    // Only one line feed is removed; other surrounding whitespace stays, and parse_number trims it
    // where a number is wanted.
    if (text->ends_with('\n')) text->pop_back();
    return std::move(*text);
}

// Accepts the text only if all of it, after trimming, is one number that fits N; empty text,
// trailing characters and overflow give none. std::from_chars knows no 0x prefix, so it is removed
// first for base 16: "0x1002" gives 4098.
template <class N>
std::optional<N> parse_number(std::string_view text, int base = 10) {
    text = util::trim_unicode_whitespace(text);
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    N value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Caps instead of wrapping: 5000000000 becomes 4294967295, not a small, plausible number.
std::uint32_t to_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

// ---- os-release --------------------------------------------------------------------------------------

// KEY=value lines; values may be quoted with " or ' and use backslash escapes.
std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = util::trim_unicode_whitespace(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto eq = line.find('=');
        // Comments, blank lines and lines without an equals sign are skipped rather than ending
        // the parse.
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
        std::string_view raw = line.substr(eq + 1);
        std::string value;
        char quote = 0;
        // Quotes are dropped and only switch the mode, so they may open or close anywhere in the
        // value. A backslash takes the next character literally, except inside single quotes,
        // where it is an ordinary character: "a\"b" in double quotes gives a"b. A backslash at the
        // very end is kept, and an unclosed quote ends with the line.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                value += raw[++i];
            } else {
                value += c;
            }
        }
        // A key that occurs twice keeps its last value.
        out[std::string(line.substr(0, eq))] = std::move(value);
    }
    return out;
}

// ---- proc/cpuinfo ------------------------------------------------------------------------------------

using CpuBlock = std::map<std::string, std::string, std::less<>>;

// The blocks of cpuinfo that describe a processor, in order.
std::vector<CpuBlock> parse_cpuinfo(std::string_view text) {
    std::vector<CpuBlock> blocks;
    CpuBlock block;
    auto finish = [&] {
        // A block without a processor line, such as a trailing one about the board, is dropped, so
        // the number of blocks equals the number of logical processors listed. Repeated blank
        // lines make empty blocks, which are dropped the same way.
        if (block.contains("processor")) blocks.push_back(std::move(block));
        block.clear();
    };
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        if (util::trim_unicode_whitespace(line).empty()) {
            finish();
        } else if (colon != std::string_view::npos) {
            // The split is at the first colon, so a value may contain more of them.
            block[std::string(util::trim_unicode_whitespace(line.substr(0, colon)))] =
                std::string(util::trim_unicode_whitespace(line.substr(colon + 1)));
        }
    }
    // The text may end without a blank line; without this call the last processor would be lost.
    finish();
    return blocks;
}

// Takes the descriptive fields from the first processor block and falls back step by step where
// one is missing. An unreadable or empty cpuinfo returns the default record, without an
// architecture.
CpuInfo read_cpu(const InventorySources& sources) {
    CpuInfo cpu;
    const auto text = platform::read_utf8_file(sources.root / "proc/cpuinfo");
    if (!text) return cpu;
    const auto blocks = parse_cpuinfo(*text);
    if (blocks.empty()) return cpu;
    const CpuBlock& first = blocks.front();
    auto field = [&](std::string_view key) -> std::string {
        const auto it = first.find(key);
        return it == first.end() ? std::string() : it->second;
    };
    const auto count = static_cast<std::uint32_t>(blocks.size());
    cpu.name = field("model name");
    cpu.manufacturer = field("vendor_id");
    // When a count is missing or not a number, the number of processor blocks stands in for it,
    // for cores and threads alike.
    cpu.cores = parse_number<std::uint32_t>(field("cpu cores")).value_or(count);
    cpu.threads = parse_number<std::uint32_t>(field("siblings")).value_or(count);
    const fs::path cpufreq = sources.root / "sys/devices/system/cpu/cpu0/cpufreq";
    // The clock is tried in three places: the base frequency, then the highest frequency, then the
    // current speed in cpuinfo. The first two files hold kHz, so 2900000 becomes 2900 MHz.
    if (auto khz = parse_number<std::uint64_t>(read_value(cpufreq / "base_frequency").value_or(""))) {
        cpu.base_clock_mhz = to_u32(*khz / 1000);
    } else if (auto max_khz = parse_number<std::uint64_t>(read_value(cpufreq / "cpuinfo_max_freq").value_or(""))) {
        cpu.base_clock_mhz = to_u32(*max_khz / 1000);
    } else {
        const std::string mhz = field("cpu MHz");
        // Only the part before the decimal point is parsed: "2893.202" gives 2893. Without a point
        // find returns npos and the whole text is used; a missing field gives 0.
        cpu.base_clock_mhz = parse_number<std::uint32_t>(std::string_view(mhz).substr(0, mhz.find('.'))).value_or(0);
    }
    cpu.architecture = cpu_architecture_name(sources.kernel.machine);
    return cpu;
}

// ---- graphics adapters -------------------------------------------------------------------------------

std::vector<GpuInfo> read_gpus(const InventorySources& sources) {
    // Lists the cards first, then describes each one from its device directory. A missing drm
    // directory sets ec, the loop does not start, and the list stays empty.
    std::vector<std::pair<unsigned, fs::path>> cards;
    std::error_code ec;
    for (fs::directory_iterator it(sources.root / "sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("card")) continue;
        // The rest of the name must be a number, which keeps card0 but drops connector entries
        // such as card0-HDMI-A-1.
        if (auto number = parse_number<unsigned>(std::string_view(name).substr(4)))
            cards.emplace_back(*number, it->path() / "device");
    }
    // Directory order is arbitrary. Sorting by number gives a stable order and puts card10 after
    // card2, which sorting by name would not.
    std::sort(cards.begin(), cards.end());

    std::optional<fs::path> ids_file;
    // Under another root the PCI names come from that tree too; for the real root no path is
    // given.
    if (sources.root != fs::path("/")) ids_file = sources.root / "usr/share/misc/pci.ids";
    platform::PciNames names(ids_file);
    std::vector<GpuInfo> gpus;
    for (const auto& [number, device] : cards) {
        // Display controllers on the PCI bus only (not a firmware frame buffer, not a render-only
        // device of another class).
        if (!read_value(device / "class").value_or("").starts_with("0x03")) continue;
        const auto vendor = parse_number<std::uint16_t>(read_value(device / "vendor").value_or(""), 16);
        const auto id = parse_number<std::uint16_t>(read_value(device / "device").value_or(""), 16);
        // Both ids are needed to look up the names, so a device lacking either is left out.
        if (!vendor || !id) continue;
        GpuInfo gpu;
        gpu.name = names.device(*vendor, *id).value_or("");
        gpu.manufacturer = names.vendor(*vendor).value_or("");
        // The driver link's last component is the module name, under which the version is looked
        // up. A missing link, or a module that publishes no version, leaves the field empty.
        const fs::path driver = fs::read_symlink(device / "driver", ec).filename();
        if (!ec && !driver.empty())
            gpu.driver_version = read_value(sources.root / "sys/module" / driver / "version").value_or("");
        // The file holds bytes: 8589934592 gives 8192 MB. A driver that does not offer it leaves
        // vram_mb at its default.
        if (auto bytes = parse_number<std::uint64_t>(read_value(device / "mem_info_vram_total").value_or("")))
            gpu.vram_mb = *bytes / kMebibyte;
        // The filter works on the name that was looked up, so a card whose name is not found has
        // an empty name and stays in the list.
        if (is_listed_gpu(gpu.name)) gpus.push_back(std::move(gpu));
    }
    return gpus;
}

// ---- memory ----------------------------------------------------------------------------------------

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    // Builds the value from the highest byte down: the bytes 10 27 (hex) give 0x2710, or 10000.
    // The access is unchecked, so the caller must make sure that at + width lies within the bytes,
    // and width must not exceed 8.
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// String `index` (from 1) of a structure's string set; empty for 0 or one that is not there.
std::string smbios_string(std::string_view strings, std::size_t index) {
    for (std::size_t i = 1; index != 0 && !strings.empty(); ++i) {
        const auto end = strings.find('\0');
        const std::string_view s = strings.substr(0, end);
        // An empty string marks the end of the set, so an index beyond the last string gives an
        // empty result.
        if (s.empty()) break;
        if (i == index) return std::string(util::trim_unicode_whitespace(s));
        if (end == std::string_view::npos) break;
        strings.remove_prefix(end + 1);
    }
    return {};
}

// A memory device structure (type 17): the module and its size in bytes; none for an empty slot.
std::optional<std::pair<MemoryModuleInfo, std::uint64_t>> smbios_memory_device(std::string_view formatted,
                                                                               std::string_view strings) {
    const std::size_t length = formatted.size();
    // Structures from older firmware are shorter, so each field is checked against the actual
    // length before it is read.
    auto has = [&](std::size_t offset, std::size_t width) { return offset + width <= length; };
    if (!has(0x0C, 2)) return std::nullopt;
    const auto size = little_endian(formatted, 0x0C, 2);
    if (size == 0) return std::nullopt;
    std::uint64_t bytes = 0;
    // 0x7FFF says that the size did not fit and stands in the 32-bit field at 0x1C, in MiB, with
    // the top bit reserved.
    if (size == 0x7FFF && has(0x1C, 4)) {
        bytes = (little_endian(formatted, 0x1C, 4) & 0x7FFFFFFF) * kMebibyte;
    } else if (size != 0xFFFF) {
        // The top bit selects KiB instead of MiB: 0x4000 is 16384 MiB, while 0x8400 is 1024 KiB,
        // or 1 MiB. A size of 0xFFFF means unknown; it skips this branch, so the module is listed
        // with capacity 0.
        bytes = (size & 0x8000) != 0 ? (size & 0x7FFF) * 1024 : size * kMebibyte;
    }
    MemoryModuleInfo module;
    module.capacity_mb = bytes / kMebibyte;
    // A missing byte counts as 2, the SMBIOS value for unknown, which ends up as "Other(0)".
    const auto form = has(0x0E, 1) ? static_cast<std::uint8_t>(formatted[0x0E]) : std::uint8_t{2};
    module.form_factor = memory_form_factor_name(memory_form_factor_code(form));
    if (has(0x15, 2)) {
        const auto speed = little_endian(formatted, 0x15, 2);
        // 0xFFFF refers to the 32-bit speed at 0x54. When the structure is too short to have it,
        // 65535 stays.
        module.speed_mhz = speed == 0xFFFF && has(0x54, 4) ? to_u32(little_endian(formatted, 0x54, 4))
                                                           : static_cast<std::uint32_t>(speed);
    }
    // The cast to unsigned char matters: string numbers from 128 up could otherwise turn negative
    // and then into huge indexes.
    if (has(0x17, 1)) module.manufacturer = smbios_string(strings, static_cast<unsigned char>(formatted[0x17]));
    if (has(0x1A, 1)) module.part_number = smbios_string(strings, static_cast<unsigned char>(formatted[0x1A]));
    // The exact bytes go along with the rounded capacity, so that the total is rounded only once,
    // after adding up.
    return std::pair{std::move(module), bytes};
}

std::uint64_t meminfo_total_mb(const fs::path& root) {
    const auto text = platform::read_utf8_file(root / "proc/meminfo");
    if (!text) return 0;
    const auto at = text->find("MemTotal:");
    if (at == std::string::npos) return 0;
    std::string_view rest = std::string_view(*text).substr(at + 9);
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.ends_with("kB")) return 0;
    rest.remove_suffix(2);
    // Multiplies before dividing, so only the final result is rounded down: 16314668 kB gives
    // 15932 MB. The spaces around the number are trimmed by parse_number.
    return parse_number<std::uint64_t>(rest).value_or(0) * 1024 / kMebibyte;
}

// ---- the rest ----------------------------------------------------------------------------------------

std::string dmi(const InventorySources& sources, std::string_view name) {
    // Returns the value as the firmware wrote it, filler texts included; cleaned_dmi below removes
    // those. An unreadable file gives an empty string in both.
    return read_value(sources.root / "sys/class/dmi/id" / name).value_or("");
}

std::string cleaned_dmi(const InventorySources& sources, std::string_view name) {
    const auto value = read_value(sources.root / "sys/class/dmi/id" / name);
    return clean_wmi_string(value ? std::optional<std::string_view>(*value) : std::nullopt).value_or("");
}

}  // namespace

std::optional<std::string> clean_wmi_string(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    static constexpr std::array<std::string_view, 9> placeholders = {
        "none", "null", "unknown", "default string", "not applicable", "to be filled by oem",
        "system product name", "system manufacturer", "to be filled by o.e.m."};
    // The whole trimmed text must match, in any ASCII case: "Default String" is dropped, "Default
    // String 2" is kept. Entries in the list must therefore be lower case. The result keeps its
    // original case.
    const std::string lower = util::ascii_lower(trimmed);
    if (std::find(placeholders.begin(), placeholders.end(), lower) != placeholders.end()) return std::nullopt;
    return std::string(trimmed);
}

std::string bios_release_date(std::string_view text) {
    // Eight leading digits are taken as year, month, day and rearranged without a range check:
    // "12345678" becomes "56/78/1234", and anything after them is dropped. Other text, including a
    // date already written with slashes, is returned unchanged.
    const bool dated = text.size() >= 8 && std::all_of(text.begin(), text.begin() + 8, [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!dated) return std::string(text);
    return std::string(text.substr(4, 2)) + "/" + std::string(text.substr(6, 2)) + "/" + std::string(text.substr(0, 4));
}

std::string cpu_architecture_name(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "x64";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" || machine == "x86")
        return "x86";
    if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return "ARM64";
    // Must come after the 64-bit test, because "arm64" has the same prefix. This line catches
    // names such as "armv7l".
    if (machine.starts_with("arm")) return "ARM";
    return "unknown(" + std::string(machine) + ")";
}

// Only two codes have a name; the rest stay visible as numbers, for example "Other(7)".
std::string memory_form_factor_name(std::uint16_t code) {
    if (code == 8) return "DIMM";
    if (code == 12) return "SO-DIMM";
    return "Other(" + std::to_string(code) + ")";
}

// Translates the SMBIOS form factor into the numbering that memory_form_factor_name expects: 0x0D
// becomes 12 and then "SO-DIMM". FB-DIMM shares code 8 and so is shown as "DIMM". Value 2 and
// values outside the list give 0.
std::uint16_t memory_form_factor_code(std::uint8_t smbios_form_factor) {
    switch (smbios_form_factor) {
    case 0x01: return 1;   // Other
    case 0x03: return 7;   // SIMM
    case 0x04: return 2;   // SIP
    case 0x05: return 1;   // Chip
    case 0x06: return 3;   // DIP
    case 0x07: return 4;   // ZIP
    case 0x08: return 6;   // Proprietary card
    case 0x09: return 8;   // DIMM
    case 0x0A: return 9;   // TSOP
    case 0x0B: return 1;   // Row of chips
    case 0x0C: return 11;  // RIMM
    case 0x0D: return 12;  // SODIMM
    case 0x0E: return 13;  // SRIMM
    case 0x0F: return 8;   // FB-DIMM
    case 0x10: return 1;   // Die
    default: return 0;     // Unknown
    }
}

bool is_listed_gpu(std::string_view name) {
    // The match is case-sensitive and finds the words anywhere in the name; an empty name passes.
    return !name.contains("Remote") && !name.contains("Virtual") && !name.contains("Basic");
}

// Walks the structures of the table one after another and collects those of type 17. A malformed
// or cut-off structure ends the walk, and the modules found before it are kept.
RamInfo smbios_ram(std::string_view table) {
    RamInfo ram;
    std::uint64_t total_bytes = 0;
    std::size_t at = 0;
    while (at + 4 <= table.size()) {
        const auto type = static_cast<unsigned char>(table[at]);
        const auto length = static_cast<unsigned char>(table[at + 1]);
        // The length covers the four header bytes, so a smaller value is invalid, and one that
        // runs past the table would make the reads below leave it.
        if (length < 4 || at + length > table.size()) break;
        // The string set ends with two zero bytes (a structure without strings has just those).
        const auto strings_end = table.find(std::string_view("\0\0", 2), at + length);
        if (strings_end == std::string_view::npos) break;
        // The string set is passed with the zero that ends its last string but without the closing
        // one. For a formatted part of 40 bytes at 0 followed by A, 0, B, 0, 0, strings_end is 43,
        // four bytes are passed, and the next structure starts at 45.
        if (type == 17) {
            if (auto device = smbios_memory_device(table.substr(at, length),
                                                   table.substr(at + length, strings_end - at - length + 1))) {
                total_bytes += device->second;
                ram.modules.push_back(std::move(device->first));
            }
        }
        // Type 127 marks the end of the table; bytes after it are not structures.
        if (type == 127) break;
        at = strings_end + 2;
    }
    ram.total_memory_mb = total_bytes / kMebibyte;
    return ram;
}

InventorySources this_machine() { return {"/", platform::kernel_identity()}; }

SystemInventory collect_system_inventory(const InventorySources& sources) {
    SystemInventory inventory;
    OsInfo& os = inventory.os;
    os.platform = "Linux";
    os.arch = sources.kernel.machine;
    // A host name that is not valid UTF-8 is left empty instead of being passed on.
    os.hostname = util::is_valid_utf8(sources.kernel.host_name) ? sources.kernel.host_name : std::string();
    auto release = platform::read_utf8_file(sources.root / "etc/os-release");
    if (!release) release = platform::read_utf8_file(sources.root / "usr/lib/os-release");
    const auto fields = parse_os_release(release.value_or(""));
    // The views point into fields, which must stay alive and unchanged while they are used.
    auto field = [&](const char* key) -> std::optional<std::string_view> {
        const auto it = fields.find(key);
        if (it == fields.end()) return std::nullopt;
        return std::string_view(it->second);
    };
    // The full name wins; if it is missing, blank or a filler text, the plain version number is
    // used, and failing that an empty string.
    os.version = clean_wmi_string(field("PRETTY_NAME")).value_or(std::string(field("VERSION_ID").value_or("")));
    os.build = sources.kernel.release;

    inventory.motherboard.manufacturer = cleaned_dmi(sources, "board_vendor");
    inventory.motherboard.model = cleaned_dmi(sources, "board_name");
    inventory.motherboard.product = inventory.motherboard.model;
    inventory.motherboard.serial_number = cleaned_dmi(sources, "board_serial");

    inventory.bios.vendor = dmi(sources, "bios_vendor");
    inventory.bios.version = dmi(sources, "bios_version");
    inventory.bios.date = bios_release_date(dmi(sources, "bios_date"));

    inventory.cpu = read_cpu(sources);
    inventory.gpu = read_gpus(sources);

    // Has to run before the fallback below, which looks only at the total. That fallback therefore
    // also applies when the table exists but no module states a size; it fills in the total and
    // adds no modules.
    if (auto table = platform::read_file_bytes(sources.root / "sys/firmware/dmi/tables/DMI"))
        inventory.ram = smbios_ram(*table);
    // Without the SMBIOS table (only root may read it) the kernel's count of usable memory stands in.
    if (inventory.ram.total_memory_mb == 0) inventory.ram.total_memory_mb = meminfo_total_mb(sources.root);
    return inventory;
}

const SystemInventory& system_inventory() {
    // Kept for the whole process; threads may still read it while the process ends.
    static const SystemInventory* const inventory = [] {
        // The initialiser of a local static runs exactly once, even when several threads arrive
        // together; the others wait for it. Collecting and logging thus happen once, and later
        // changes to the machine are not seen.
        auto* collected = new SystemInventory(collect_system_inventory(this_machine()));
        VLOG_INFO(kSystemInventoryTarget, "system info collected",
                  {{"os", collected->os.platform},
                   {"arch", collected->os.arch},
                   {"motherboard", collected->motherboard.model},
                   {"cpu", collected->cpu.name}});
        return collected;
    }();
    return *inventory;
}

}  // namespace velkora::resource
