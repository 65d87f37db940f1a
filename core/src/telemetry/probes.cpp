/*
 * Collects what the telemetry probes send and runs the probe coroutines. The helpers parse small
 * text files below a given root and turn a missing file into empty text, so each fact fails alone.
 * Plain functions turn the facts, the competitor report or two process samples into JSON. The
 * coroutines at the end run the slow reading on the blocking executor, check for cancellation and
 * only then call `track_event`. Sources passed in by the caller take precedence over those of the
 * machine.
 */
#include "telemetry/probes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/known_folders.hpp"
#include "platform/pci_names.hpp"
#include "platform/program.hpp"
#include "platform/text_file.hpp"
#include "telemetry/client.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace velkora::telemetry {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// An unreadable file and an empty one look the same to the callers, which take both as "nothing
// known".
std::string read_text(const fs::path& path) {
    auto bytes = platform::read_file_bytes(path);
    return bytes ? std::move(*bytes) : std::string();
}

std::string first_line(const fs::path& path) {
    // Without a newline `find` gives npos, and `substr` then takes the whole text.
    const std::string text = read_text(path);
    return std::string(util::trim_unicode_whitespace(std::string_view(text).substr(0, text.find('\n'))));
}

// The views point into the caller's text, so that string must outlive them; callers keep it in a
// named local for this reason. "a\n\nb\n" gives "a", "" and "b": empty lines inside are kept, but
// a final newline adds none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// "key : value" of a cpuinfo line.
std::pair<std::string_view, std::string_view> key_value(std::string_view line, char separator) {
    // Splits at the first separator, so the value may hold further ones. A line without a
    // separator gives two empty views, which match no key.
    const std::size_t at = line.find(separator);
    if (at == std::string_view::npos) return {};
    return {util::trim_unicode_whitespace(line.substr(0, at)), util::trim_unicode_whitespace(line.substr(at + 1))};
}

// Counts logical processors by their "processor" lines and physical cores by distinct (physical
// id, core id) pairs. Two packages of four cores with two threads each give 16 blocks but 8 pairs,
// hence 16 threads and 8 cores.
void read_cpu(const fs::path& root, HardwareFacts& facts) {
    const std::string cpuinfo = read_text(root / "proc" / "cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
    std::set<std::string> packages;
    std::uint32_t cores_per_package = 0;
    std::string physical;
    for (const auto line : lines_of(cpuinfo)) {
        const auto [key, value] = key_value(line, ':');
        if (key == "processor") {
            ++facts.cpu_threads;
            // A new processor block starts here; one without a "physical id" must not inherit the
            // package of the block before.
            physical.clear();
        } else if (key == "model name" && facts.cpu_model.empty()) {
            facts.cpu_model = value;
        } else if (key == "vendor_id" && facts.cpu_vendor.empty()) {
            facts.cpu_vendor = value;
        } else if (key == "physical id") {
            physical = value;
            packages.insert(physical);
        } else if (key == "core id") {
            // Core ids repeat from package to package, so the package is part of the key. This
            // relies on "physical id" standing before "core id" in each block.
            cores.emplace(physical, value);
        } else if (key == "cpu cores" && cores_per_package == 0) {
            cores_per_package = static_cast<std::uint32_t>(std::strtoul(std::string(value).c_str(), nullptr, 10));
        }
    }
    // Without core ids, the "cpu cores" value is multiplied by the packages seen: 4 cores and 2
    // packages make 8. If no package was named, one is assumed. With neither figure, each thread
    // counts as a core.
    if (!cores.empty())
        facts.cpu_cores = static_cast<std::uint32_t>(cores.size());
    else if (cores_per_package != 0)
        facts.cpu_cores = cores_per_package * static_cast<std::uint32_t>(std::max<std::size_t>(packages.size(), 1));
    else
        facts.cpu_cores = facts.cpu_threads;
}

// "Vendor Device" from the PCI ID database, "Vendor device dddd" for a device it does not
// name, else "PCI device vvvv:dddd".
std::string gpu_model(platform::PciNames& names, std::uint16_t vendor, std::uint16_t device) {
    const auto vendor_name = names.vendor(vendor);
    if (!vendor_name) return fmt::format("PCI device {:04x}:{:04x}", vendor, device);
    if (auto device_name = names.device(vendor, device)) return *vendor_name + " " + *device_name;
    return fmt::format("{} device {:04x}", *vendor_name, device);
}

void read_gpus(const fs::path& root, HardwareFacts& facts) {
    // Keyed by number, because directory order is unspecified and a sort by name would put card10
    // before card2.
    std::map<unsigned long, fs::path> cards;
    std::error_code ec;
    // A missing folder sets `ec` at once and leaves the map empty; an error on the way ends the
    // walk but keeps the cards found so far.
    for (fs::directory_iterator it(root / "sys" / "class" / "drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Keeps "card0" but drops a bare "card" here and connector entries such as
        // "card0-HDMI-A-1" in the digit check below.
        if (!name.starts_with("card") || name.size() == 4) continue;
        if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        cards.emplace(std::strtoul(name.c_str() + 4, nullptr, 10), it->path());
    }
    if (cards.empty()) return;
    // The machine's own database; below another root, the ids file found there.
    std::optional<fs::path> ids_file;
    if (root != fs::path("/")) {
        ids_file = root / "usr" / "share" / "misc" / "pci.ids";
        if (!fs::exists(*ids_file, ec)) ids_file = root / "usr" / "share" / "hwdata" / "pci.ids";
    }
    platform::PciNames names(ids_file);
    // Four hexadecimal digits, with or without "0x".
    auto hex_id = [](const fs::path& file) -> std::optional<std::uint16_t> {
        std::string id = util::ascii_lower(first_line(file));
        if (id.starts_with("0x")) id.erase(0, 2);
        std::uint16_t value = 0;
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value, 16);
        // `from_chars` takes no "0x" prefix and would accept fewer digits or stop early at a bad
        // one, so length and end are checked as well. "0x10DE" becomes "10de" and then 4318;
        // "10dg" is refused.
        if (id.size() != 4 || error != std::errc{} || end != id.data() + id.size()) return std::nullopt;
        return value;
    };
    for (const auto& [number, card] : cards) {
        const auto vendor = hex_id(card / "device" / "vendor");
        const auto device = hex_id(card / "device" / "device");
        // A card without both ids is left out, so it is missing from the GPU count too.
        if (!vendor || !device) continue;
        facts.gpu_models.push_back(gpu_model(names, *vendor, *device));
    }
}

// Prefers PRETTY_NAME; if that is missing or empty, joins NAME and VERSION_ID, so "Debian" and
// "12" give "Debian 12". Either of them alone is used without a blank, and with none the result is
// empty.
std::string os_release_name(const fs::path& root) {
    std::string text = read_text(root / "etc" / "os-release");
    if (text.empty()) text = read_text(root / "usr" / "lib" / "os-release");
    std::map<std::string, std::string, std::less<>> values;
    for (const auto line : lines_of(text)) {
        auto [key, value] = key_value(line, '=');
        // Removes one pair of equal quotes. The length test keeps a value that is a single quote
        // character from being taken as both ends of a pair. Escapes inside the value stay as they
        // are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!key.empty()) values.emplace(std::string(key), std::string(value));
    }
    if (auto pretty = values.find("PRETTY_NAME"); pretty != values.end() && !pretty->second.empty()) return pretty->second;
    std::string name = values.contains("NAME") ? values["NAME"] : std::string();
    if (values.contains("VERSION_ID")) name += (name.empty() ? "" : " ") + values["VERSION_ID"];
    return name;
}

// Reads the cancellation state of the coroutine that awaits it, so each probe can ask about
// itself.
asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

double round2(double value) { return std::round(value * 100.0) / 100.0; }

struct Product {
    std::string_view id;
    std::string_view product_name;  // searched in desktop entries
    std::vector<std::string_view> programs;
};

const std::vector<Product>& products() {
    // The ids must be lower case, since they are searched in lower-cased process names. An empty
    // program list means that PATH cannot show the product as installed.
    static const std::vector<Product> table = {
        {"signalrgb", "SignalRGB", {}},
        {"openrgb", "OpenRGB", {"openrgb"}},
    };
    return table;
}

// The lower-case file names and Name values of the desktop entries below the folders.
std::vector<std::string> desktop_entry_texts(const std::vector<fs::path>& dirs) {
    constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;
    std::vector<std::string> texts;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Entries directly in the folder have depth 0. Folders at depth 5 are still listed but
            // not entered, which bounds the walk.
            if (it.depth() > 4) it.disable_recursion_pending();
            const auto& path = it->path();
            // Errors of a single file have their own code; in `ec` they would end the whole walk.
            std::error_code file_ec;
            if (path.extension() != ".desktop" || !it->is_regular_file(file_ec)) continue;
            texts.push_back(util::ascii_lower(path.filename().string()));
            // An entry that is too large, or whose size cannot be read, still counts with its file
            // name, which was added above.
            if (it->file_size(file_ec) > kMaxEntryBytes || file_ec) continue;
            const std::string entry = read_text(path);
            for (const auto line : lines_of(entry))
                if (line.starts_with("Name=") || line.starts_with("Name["))
                    texts.push_back(util::ascii_lower(key_value(line, '=').second));
        }
    }
    return texts;
}

void add_once(std::vector<std::string>& list, std::string_view id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.emplace_back(id);
}

}  // namespace

// Each source fills its own fields, so a failed one does not affect the others. System name,
// kernel release and machine type come from `machine`, not from files below `root`.
HardwareFacts read_hardware_facts(const fs::path& root, const platform::MachineInfo& machine) {
    HardwareFacts facts;
    read_cpu(root, facts);
    read_gpus(root, facts);
    const fs::path dmi = root / "sys" / "class" / "dmi" / "id";
    facts.motherboard_manufacturer = first_line(dmi / "board_vendor");
    facts.motherboard_model = first_line(dmi / "board_name");
    const std::string meminfo = read_text(root / "proc" / "meminfo");
    for (const auto line : lines_of(meminfo)) {
        const auto [key, value] = key_value(line, ':');
        // The value looks like "16384000 kB"; `strtoull` stops at the blank, and the division
        // gives 16000, rounded down.
        if (key == "MemTotal") facts.ram_total_mb = std::strtoull(std::string(value).c_str(), nullptr, 10) / 1024;
    }
    facts.os_platform = machine.system;
    facts.os_version = os_release_name(root);
    facts.os_build = machine.kernel_release;
    facts.arch = machine.machine;
    return facts;
}

json system_hardware_properties(const HardwareFacts& facts,
                                const std::expected<std::vector<resource::DisplayInfo>, std::string>& displays) {
    json resolutions = json::array();
    if (displays)
        for (const auto& display : *displays)
            resolutions.push_back(std::to_string(display.width) + "x" + std::to_string(display.height));
    // Every inner list is a pair that starts with a string, which makes nlohmann build an object
    // here, not an array.
    return {{"cpu_model", facts.cpu_model},
            {"cpu_vendor", facts.cpu_vendor},
            {"cpu_cores", facts.cpu_cores},
            {"cpu_threads", facts.cpu_threads},
            {"gpu_models", facts.gpu_models},
            {"gpu_count", facts.gpu_models.size()},
            {"motherboard_manufacturer", facts.motherboard_manufacturer},
            {"motherboard_model", facts.motherboard_model},
            {"ram_total_mb", facts.ram_total_mb},
            {"screen_count", resolutions.size()},
            {"screen_resolutions", resolutions},
            {"os_platform", facts.os_platform},
            {"os_version", facts.os_version},
            {"os_build", facts.os_build},
            {"arch", facts.arch}};
}

json system_hardware_properties() {
    return system_hardware_properties(read_hardware_facts("/", platform::machine_info()),
                                      resource::screen_service()->enumerate_displays());
}

// Takes the folders from the environment and leaves `proc_root` at its default.
CompetitorSources machine_competitor_sources() {
    CompetitorSources sources;
    auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    };
    auto split = [](const std::string& list) {
        std::vector<fs::path> parts;
        std::stringstream in(list);
        for (std::string part; std::getline(in, part, ':');)
            if (!part.empty() && fs::path(part).is_absolute()) parts.emplace_back(part);
        return parts;
    };
    if (auto data_home = platform::local_app_data_dir()) {
        sources.application_dirs.push_back(*data_home / "applications");
        sources.application_dirs.push_back(*data_home / "flatpak" / "exports" / "share" / "applications");
    }
    std::string data_dirs = env("XDG_DATA_DIRS");
    // An unset variable and an empty one both lead to these defaults.
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    for (const auto& dir : split(data_dirs)) sources.application_dirs.push_back(dir / "applications");
    sources.application_dirs.emplace_back("/var/lib/flatpak/exports/share/applications");
    // `unique` removes only neighbours, so the list is sorted first. The Flatpak folder may
    // already come from XDG_DATA_DIRS and would be walked twice. The order is free to change, as
    // the search asks only whether some entry matches.
    std::sort(sources.application_dirs.begin(), sources.application_dirs.end());
    sources.application_dirs.erase(std::unique(sources.application_dirs.begin(), sources.application_dirs.end()),
                                   sources.application_dirs.end());
    sources.program_dirs = split(env("PATH"));
    return sources;
}

// Looks for running products first, process by process, and then for installed ones, product by
// product; this gives the two lists their different orders.
CompetitorReport detect_competitor_software(const CompetitorSources& sources) {
    CompetitorReport report;
    for (const auto& name : platform::running_process_names(sources.proc_root)) {
        const std::string lower = util::ascii_lower(name);
        // A substring match, so "SignalRgb.exe" counts for "signalrgb". Several processes of one
        // product add it once.
        for (const auto& product : products())
            if (lower.find(product.id) != std::string::npos) add_once(report.running, product.id);
    }
    const auto entries = desktop_entry_texts(sources.application_dirs);
    for (const auto& product : products()) {
        // The entry texts are lower case already, so the product name must be too.
        const std::string wanted = util::ascii_lower(product.product_name);
        bool installed = std::any_of(entries.begin(), entries.end(),
                                     [&](const std::string& text) { return text.find(wanted) != std::string::npos; });
        for (const auto& dir : sources.program_dirs)
            for (const auto program : product.programs)
                installed = installed || platform::is_program(dir / program);
        if (installed) report.installed.emplace_back(product.id);
    }
    return report;
}

std::optional<json> competitor_properties(const CompetitorReport& report) {
    if (report.installed.empty() && report.running.empty()) return std::nullopt;
    // The union keeps installed products first: "openrgb" installed, with "signalrgb" and
    // "openrgb" running, gives "openrgb", "signalrgb".
    std::vector<std::string> detected = report.installed;
    for (const auto& id : report.running) add_once(detected, id);
    return json{{"detected_competitors", detected},
                {"installed_competitors", report.installed},
                {"running_competitors", report.running}};
}

// Divides the process ticks by the system ticks of the same span. The plain percentage is relative
// to one processor and can exceed 100; the normalized one is relative to the whole machine. With
// 50 of 800 ticks on 8 processors they are 50 and 6.25.
json heartbeat_properties(const platform::ProcessSample& previous, const platform::ProcessSample& current) {
    // The counters are unsigned: one that went backwards would wrap to a huge difference, so it
    // counts as 0.
    const auto since = [](std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; };
    const double process = static_cast<double>(since(current.process_ticks, previous.process_ticks));
    const double system = static_cast<double>(since(current.system_ticks, previous.system_ticks));
    const double processors = current.logical_processors;
    const double percent = system == 0 ? 0.0 : 100.0 * process / system * processors;
    return {{"process_cpu_percent", round2(percent)},
            {"process_cpu_percent_normalized", round2(percent / (processors == 0 ? 1.0 : processors))},
            {"process_memory_bytes", current.resident_bytes},
            {"process_virtual_memory_bytes", current.private_data_bytes},
            {"process_runtime_secs", current.runtime_secs}};
}

// The parameters are taken by value because the coroutine runs on after the caller's own objects
// may be gone.
asio::awaitable<void> report_system_hardware(asio::any_io_executor blocking, ProbeSources sources) {
    std::function<json()> work = sources.hardware ? sources.hardware : [] { return system_hardware_properties(); };
    auto properties = co_await util::run_blocking(std::move(blocking), std::move(work));
    // Telemetry may have been turned off while the reading ran, so the check stands between
    // reading and sending.
    if (co_await cancelled()) co_return;
    // A failed reading still sends the event, with an empty object.
    track_event("system_hardware_info", properties ? std::move(*properties) : json::object());
}

asio::awaitable<void> report_competitors(asio::any_io_executor blocking, ProbeSources sources) {
    std::function<CompetitorReport()> work =
        sources.competitors ? sources.competitors : [] { return detect_competitor_software(machine_competitor_sources()); };
    const auto report = co_await util::run_blocking(std::move(blocking), std::move(work));
    // Unlike the hardware probe, a failed reading sends nothing here.
    if (!report || co_await cancelled()) co_return;
    if (auto properties = competitor_properties(*report)) track_event("competitor_detected", std::move(*properties));
}

asio::awaitable<void> performance_heartbeat_loop(ProbeSources sources) {
    auto sample = sources.sample ? sources.sample : [] { return platform::sample_own_process(); };
    const auto executor = co_await asio::this_coro::executor;
    const util::TickerFactory make_ticker =
        sources.heartbeat_ticker ? sources.heartbeat_ticker : util::interval_ticker(std::chrono::seconds(60));
    auto ticker = make_ticker(executor);
    // Taken before the first tick, so that the first heartbeat already has a span to measure.
    std::optional<platform::ProcessSample> previous = sample();
    for (;;) {
        co_await ticker->tick();
        if (co_await cancelled()) co_return;
        auto current = sample();
        // `previous` stays as it was, so the next good sample reports over the longer span.
        if (!current) continue;  // this tick is skipped
        // If the sample before the loop failed, the first good one only becomes the starting
        // point.
        if (previous) track_event("performance_heartbeat", heartbeat_properties(*previous, *current));
        previous = std::move(current);
    }
}

}  // namespace velkora::telemetry
