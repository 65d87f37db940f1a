#pragma once
// The description of the machine the core runs on: operating system, mainboard, BIOS, processor,
// graphics adapters and memory modules. It is collected once, on first use, and then shared
// read-only; nothing after that is seen until the core restarts. Every text is empty and every
// number 0 when it cannot be read (fields that only root may read, such as the board's serial
// number, stay empty for other users).
//
// Sources, all below one root folder: etc/os-release (else usr/lib/os-release), the kernel's
// uname, sys/class/dmi/id, proc/cpuinfo and the cpufreq folder of the first processor,
// sys/class/drm with names from the PCI ID database, the SMBIOS table sys/firmware/dmi/tables/DMI
// and proc/meminfo.
//
// Log target: core_lib::resource::system_info.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "platform/kernel_identity.hpp"

namespace velkora::resource {

struct OsInfo {
    std::string platform;  // "Linux"
    std::string version;   // the distribution's name and version
    std::string build;     // the kernel release
    std::string arch;      // the machine type ("x86_64")
    std::string hostname;
};

struct MotherboardInfo {
    std::string manufacturer;
    std::string model;
    std::string product;  // the same text as model
    std::string serial_number;
};

struct BiosInfo {
    std::string vendor;
    std::string version;
    std::string date;  // month/day/year
};

struct CpuInfo {
    std::string name;
    std::string manufacturer;
    std::uint32_t cores = 0;    // of the first socket
    std::uint32_t threads = 0;  // of the first socket
    std::uint32_t base_clock_mhz = 0;
    std::string architecture;  // "x64", "x86", "ARM64", "ARM" or "unknown(<machine>)"
};

struct GpuInfo {
    std::string name;
    std::string manufacturer;
    std::string driver_version;
    std::uint64_t vram_mb = 0;
};

struct MemoryModuleInfo {
    std::string manufacturer;
    std::string part_number;
    std::uint64_t capacity_mb = 0;
    std::uint32_t speed_mhz = 0;
    std::string form_factor;  // "DIMM", "SO-DIMM" or "Other(<n>)"
};

struct RamInfo {
    std::uint64_t total_memory_mb = 0;
    std::vector<MemoryModuleInfo> modules;
};

struct SystemInventory {
    OsInfo os;
    MotherboardInfo motherboard;
    BiosInfo bios;
    CpuInfo cpu;
    std::vector<GpuInfo> gpu;
    RamInfo ram;
};

// Where an inventory is read from.
struct InventorySources {
    std::filesystem::path root = "/";
    platform::KernelIdentity kernel;
};

// This machine: the root folder and the running kernel.
InventorySources this_machine();

// Never fails; what cannot be read stays empty or 0.
SystemInventory collect_system_inventory(const InventorySources& sources);

// This machine's inventory, collected by the first caller (concurrent first callers wait for
// it) and logged as "system info collected".
const SystemInventory& system_inventory();

// ---- rules of the collection ---------------------------------------------------------------------

// Firmware fills unknown texts with placeholders: the trimmed text, or none when it is empty or
// (in any ASCII letter case) "none", "null", "unknown", "default string", "not applicable",
// "to be filled by oem", "system product name", "system manufacturer" or "to be filled by o.e.m.".
std::optional<std::string> clean_wmi_string(std::optional<std::string_view> text);

// A date that begins with yyyymmdd becomes mm/dd/yyyy; any other text is kept as it is.
std::string bios_release_date(std::string_view text);

// The processor architecture of a machine type from uname.
std::string cpu_architecture_name(std::string_view machine);

// The form factor of a memory module from its code in the CIM numbering: 8 "DIMM", 12 "SO-DIMM",
// any other "Other(<n>)".
std::string memory_form_factor_name(std::uint16_t code);

// The CIM code of an SMBIOS memory device form factor.
std::uint16_t memory_form_factor_code(std::uint8_t smbios_form_factor);

// Whether an adapter is listed: not when its name holds "Remote", "Virtual" or "Basic" (letter
// case as written).
bool is_listed_gpu(std::string_view name);

// The memory modules of an SMBIOS structure table (the memory devices that hold one), in table
// order, and their total size.
RamInfo smbios_ram(std::string_view table);

}  // namespace velkora::resource

namespace velkora::json {
template <>
inline constexpr auto schema<resource::OsInfo> = record(
    "OsInfo", required("platform", &resource::OsInfo::platform), required("version", &resource::OsInfo::version),
    required("build", &resource::OsInfo::build), required("arch", &resource::OsInfo::arch),
    required("hostname", &resource::OsInfo::hostname));
template <>
inline constexpr auto schema<resource::MotherboardInfo> =
    record("MotherboardInfo", required("manufacturer", &resource::MotherboardInfo::manufacturer),
           required("model", &resource::MotherboardInfo::model),
           required("product", &resource::MotherboardInfo::product),
           required("serialNumber", &resource::MotherboardInfo::serial_number));
template <>
inline constexpr auto schema<resource::BiosInfo> =
    record("BiosInfo", required("vendor", &resource::BiosInfo::vendor),
           required("version", &resource::BiosInfo::version), required("date", &resource::BiosInfo::date));
template <>
inline constexpr auto schema<resource::CpuInfo> = record(
    "CpuInfo", required("name", &resource::CpuInfo::name), required("manufacturer", &resource::CpuInfo::manufacturer),
    required("cores", &resource::CpuInfo::cores), required("threads", &resource::CpuInfo::threads),
    required("baseClockMhz", &resource::CpuInfo::base_clock_mhz),
    required("architecture", &resource::CpuInfo::architecture));
template <>
inline constexpr auto schema<resource::GpuInfo> =
    record("GpuInfo", required("name", &resource::GpuInfo::name),
           required("manufacturer", &resource::GpuInfo::manufacturer),
           required("driverVersion", &resource::GpuInfo::driver_version),
           required("vramMb", &resource::GpuInfo::vram_mb));
template <>
inline constexpr auto schema<resource::MemoryModuleInfo> =
    record("MemoryModuleInfo", required("manufacturer", &resource::MemoryModuleInfo::manufacturer),
           required("partNumber", &resource::MemoryModuleInfo::part_number),
           required("capacityMb", &resource::MemoryModuleInfo::capacity_mb),
           required("speedMhz", &resource::MemoryModuleInfo::speed_mhz),
           required("formFactor", &resource::MemoryModuleInfo::form_factor));
template <>
inline constexpr auto schema<resource::RamInfo> =
    record("RamInfo", required("totalMemoryMb", &resource::RamInfo::total_memory_mb),
           required("modules", &resource::RamInfo::modules));
template <>
inline constexpr auto schema<resource::SystemInventory> = record(
    "SystemInventory", required("os", &resource::SystemInventory::os),
    required("motherboard", &resource::SystemInventory::motherboard),
    required("bios", &resource::SystemInventory::bios), required("cpu", &resource::SystemInventory::cpu),
    required("gpu", &resource::SystemInventory::gpu), required("ram", &resource::SystemInventory::ram));
}  // namespace velkora::json
