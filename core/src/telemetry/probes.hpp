#pragma once
// The background probes of a telemetry session: one "system_hardware_info" event with what the
// machine is, one "competitor_detected" event when another RGB lighting program is installed or
// running, and a "performance_heartbeat" with the core's own processor and memory use every
// 60 seconds. Their slow reading runs on the blocking pool; a failed reading gives a smaller
// event or none, never an error.
//
// The hardware facts are read here from /proc, /sys and /etc below a root folder; `HardwareFacts`
// is the seam where a fuller system inventory can take their place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/process_info.hpp"
#include "resource/effect_services.hpp"
#include "util/ticker.hpp"

namespace velkora::telemetry {

// ---- hardware ----------------------------------------------------------------------------------

struct HardwareFacts {
    std::string cpu_model;
    std::string cpu_vendor;
    std::uint32_t cpu_cores = 0;    // physical cores
    std::uint32_t cpu_threads = 0;  // logical processors
    std::vector<std::string> gpu_models;
    std::string motherboard_manufacturer;
    std::string motherboard_model;
    std::uint64_t ram_total_mb = 0;
    std::string os_platform;  // "Linux"
    std::string os_version;   // the distribution, such as "Debian GNU/Linux 12 (bookworm)"
    std::string os_build;     // the kernel release
    std::string arch;         // the machine type, such as "x86_64"
};

// Reads proc/cpuinfo, proc/meminfo, sys/class/dmi/id, sys/class/drm (graphics cards, named from
// the PCI ID database: the system's for the root "/", else usr/share/misc/pci.ids or
// usr/share/hwdata/pci.ids below `root`) and etc/os-release below `root`; what cannot be read
// stays empty or 0.
HardwareFacts read_hardware_facts(const std::filesystem::path& root, const platform::MachineInfo& machine);

// The "system_hardware_info" properties; a display list that failed counts no screens.
nlohmann::json system_hardware_properties(const HardwareFacts& facts,
                                          const std::expected<std::vector<resource::DisplayInfo>, std::string>& displays);
// The same for this machine and its screen service.
nlohmann::json system_hardware_properties();

// ---- other lighting programs -----------------------------------------------------------------

struct CompetitorReport {
    std::vector<std::string> installed;  // in product order
    std::vector<std::string> running;    // in the order of their first process
    bool operator==(const CompetitorReport&) const = default;
};

struct CompetitorSources {
    std::filesystem::path proc_root = "/proc";
    std::vector<std::filesystem::path> application_dirs;  // folders of desktop entries, searched below
    std::vector<std::filesystem::path> program_dirs;      // the folders of PATH
};

// The XDG application folders (data home, data dirs, the Flatpak exports) and PATH.
CompetitorSources machine_competitor_sources();

// Products: "signalrgb" (no Linux program: found running, also under Wine, or through a desktop
// entry) and "openrgb" (also found as the program "openrgb" on PATH). A product is running when a
// process name holds its identifier (ASCII case ignored), installed when a desktop entry's file
// name or Name holds its product name (case ignored) or its program is on PATH.
CompetitorReport detect_competitor_software(const CompetitorSources& sources);

// {"detected_competitors", "installed_competitors", "running_competitors"}; none when nothing was found.
std::optional<nlohmann::json> competitor_properties(const CompetitorReport& report);

// ---- heartbeat ---------------------------------------------------------------------------------

// The "performance_heartbeat" properties for the time between two samples.
nlohmann::json heartbeat_properties(const platform::ProcessSample& previous, const platform::ProcessSample& current);

// ---- the probe tasks ---------------------------------------------------------------------------

// What the probes read; empty members take the machine's.
struct ProbeSources {
    std::function<nlohmann::json()> hardware;
    std::function<CompetitorReport()> competitors;
    std::function<std::optional<platform::ProcessSample>()> sample;
    util::TickerFactory heartbeat_ticker;  // none: every 60 seconds
};

// Each sends through `track_event`; `blocking` runs the slow reading. A cancelled task sends
// nothing more.
boost::asio::awaitable<void> report_system_hardware(boost::asio::any_io_executor blocking, ProbeSources sources);
boost::asio::awaitable<void> report_competitors(boost::asio::any_io_executor blocking, ProbeSources sources);
boost::asio::awaitable<void> performance_heartbeat_loop(ProbeSources sources);

}  // namespace velkora::telemetry
