// The system inventory: the cleaning and mapping rules, the collection from a fixture machine,
// and its JSON and Lua forms.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "platform/text_file.hpp"
#include "resource/system_inventory.hpp"
#include "resource/system_inventory_forms.hpp"
#include "support/core_process.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace velkora::resource {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks how a machine's inventory is gathered from files below a root directory and a kernel
// identity, and how it is written as JSON and Lua tables. The rule tests call the mapping
// functions directly; the collection tests run the collector on a fixture tree, an empty directory
// or small trees written on the spot. The form tests read the Lua tables back as JSON and compare
// them with the JSON form after its keys are turned to snake case. The last test alone uses the
// real machine, whose inventory is collected once per process.
const fs::path kMachine = velkora::test::fixtures_dir() + "/resource/machine";
// Passed in explicitly, so the results do not depend on the machine running the tests. In order,
// the values come out as platform, hostname, build and arch.
const platform::KernelIdentity kKernel{"Linux", "velkora-test", "6.1.0-18-amd64", "x86_64"};

// Collects anew on every call, unlike system_inventory(), which hands out one shared object.
SystemInventory fixture_inventory() { return collect_system_inventory({kMachine, kKernel}); }

TEST(InventoryRules, PlaceholderTextsBecomeAbsent) {
    // Surrounding blanks, the no-break space included, are removed before the comparison, which
    // ignores ASCII case. Text that is blank throughout counts as absent.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\u00a0", std::nullopt},
        {"To Be Filled By O.E.M.", std::nullopt},
        {"  SYSTEM PRODUCT NAME \n", std::nullopt},
        {"Default string", std::nullopt},
        {"to be filled by oem", std::nullopt},
        {"None", std::nullopt},
        {"NULL", std::nullopt},
        {"Unknown", std::nullopt},
        {"Not Applicable", std::nullopt},
        {"System Manufacturer", std::nullopt},
        {"  ROG STRIX B550-F  ", "ROG STRIX B550-F"},
        {"Unknown Board", "Unknown Board"},  // compared as a whole
        {"Ünknown", "Ünknown"},              // only ASCII letters fold
    };
    for (const auto& [text, cleaned] : cases) EXPECT_EQ(clean_wmi_string(text), cleaned) << text.value_or("(none)");
}

TEST(InventoryRules, DatesMapsAndTheAdapterFilter) {
    // Eight leading digits are read as year, month and day: 20190704 becomes 07/04/2019. Text
    // without them, such as 2019 alone, comes back unchanged.
    const std::pair<std::string_view, std::string_view> dates[] = {
        {"20190704000000.000000+000", "07/04/2019"}, {"20230515", "05/15/2023"}, {"2019", "2019"},
        {"04/27/2022", "04/27/2022"},  // the firmware's own form stays
        {"", ""},
    };
    for (auto [text, date] : dates) EXPECT_EQ(bios_release_date(text), date) << text;

    // A machine name without a mapping is kept inside unknown(...), so the original text is not
    // lost.
    const std::pair<std::string_view, std::string_view> machines[] = {
        {"x86_64", "x64"}, {"i686", "x86"},   {"aarch64", "ARM64"},
        {"armv7l", "ARM"}, {"riscv64", "unknown(riscv64)"},
    };
    for (auto [machine, name] : machines) EXPECT_EQ(cpu_architecture_name(machine), name) << machine;

    const std::pair<std::uint16_t, std::string_view> codes[] = {{8, "DIMM"}, {12, "SO-DIMM"}, {9, "Other(9)"}, {0, "Other(0)"}};
    for (auto [code, name] : codes) EXPECT_EQ(memory_form_factor_name(code), name) << code;
    // SMBIOS numbers its form factors differently.
    const std::pair<std::uint8_t, std::uint16_t> smbios[] = {{0x09, 8}, {0x0D, 12}, {0x02, 0}, {0x03, 7}, {0xEE, 0}};
    // The two mappings chain: SMBIOS 0x09 gives code 8, which is named DIMM, and 0x0D gives 12,
    // SO-DIMM. A form without a counterpart, such as 0xEE, gives 0. The cast makes the message
    // print a number instead of a character.
    for (auto [form, code] : smbios) EXPECT_EQ(memory_form_factor_code(form), code) << int(form);

    // The word virtual in lower case does not exclude an adapter, and neither does an empty name.
    const std::pair<std::string_view, bool> adapters[] = {
        {"Microsoft Basic Display Adapter", false}, {"Microsoft Remote Display Adapter", false},
        {"VirtualBox Graphics Adapter", false},     {"QXL paravirtual graphic card", true},
        {"virtual adapter", true},                   {"", true},
    };
    for (auto [name, listed] : adapters) EXPECT_EQ(is_listed_gpu(name), listed) << name;
}

TEST(InventoryCollection, ReadsTheFixtureMachine) {
    // Compares parsed values, so the order of keys does not matter here; a separate test covers
    // it. What could not be found appears as an empty text or 0, never as a missing key. The
    // memory total is the sum of the two modules, 2 × 8192 = 16384.
    EXPECT_EQ(system_inventory_to_json(fixture_inventory()), json::parse(R"J({
        "os": {"platform": "Linux", "version": "Debian GNU/Linux 12 (bookworm)", "build": "6.1.0-18-amd64",
               "arch": "x86_64", "hostname": "velkora-test"},
        "motherboard": {"manufacturer": "ASUSTeK COMPUTER INC.", "model": "ROG STRIX B550-F GAMING",
                        "product": "ROG STRIX B550-F GAMING", "serialNumber": ""},
        "bios": {"vendor": "American Megatrends Inc.", "version": "2803", "date": "04/27/2022"},
        "cpu": {"name": "AMD Ryzen 7 5800X 8-Core Processor", "manufacturer": "AuthenticAMD", "cores": 8,
                "threads": 16, "baseClockMhz": 3800, "architecture": "x64"},
        "gpu": [
            {"name": "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "manufacturer": "Advanced Micro Devices, Inc. [AMD/ATI]",
             "driverVersion": "", "vramMb": 16368},
            {"name": "AD102 [GeForce RTX 4090]", "manufacturer": "NVIDIA Corporation", "driverVersion": "535.104.05",
             "vramMb": 0}],
        "ram": {"totalMemoryMb": 16384, "modules": [
            {"manufacturer": "Kingston", "partNumber": "KF3200C16D4/8GX", "capacityMb": 8192, "speedMhz": 3200,
             "formFactor": "DIMM"},
            {"manufacturer": "Kingston", "partNumber": "KF3200C16D4/8GX", "capacityMb": 8192, "speedMhz": 3200,
             "formFactor": "DIMM"}]}
    })J"));
}

TEST(InventoryCollection, AnEmptyMachineKeepsOnlyWhatTheKernelSays) {
    test::TempDir empty;
    // The kernel's machine name fills os.arch only; cpu.architecture stays empty when there is no
    // processor information.
    EXPECT_EQ(system_inventory_to_json(collect_system_inventory({empty.path(), kKernel})), json::parse(R"({
        "os": {"platform": "Linux", "version": "", "build": "6.1.0-18-amd64", "arch": "x86_64", "hostname": "velkora-test"},
        "motherboard": {"manufacturer": "", "model": "", "product": "", "serialNumber": ""},
        "bios": {"vendor": "", "version": "", "date": ""},
        "cpu": {"name": "", "manufacturer": "", "cores": 0, "threads": 0, "baseClockMhz": 0, "architecture": ""},
        "gpu": [],
        "ram": {"totalMemoryMb": 0, "modules": []}
    })"));
    // A host name that is not UTF-8 is left out.
    EXPECT_EQ(collect_system_inventory({empty.path(), {"Linux", "bad\xff", "", ""}}).os.hostname, "");
}

TEST(InventoryCollection, FallsBackWhereTheBetterSourceIsMissing) {
    struct Case {
        // Pairs of a path relative to the root and the text to write there.
        std::vector<std::pair<std::string, std::string>> files;
        std::string version;
        std::uint64_t total_memory_mb;
    };
    // The kernel's total is in kB and is divided down to whole MB: 32792720 / 1024 is 32024.1, so
    // 32024. An amount that is not a number gives 0, and an os-release with neither a pretty name
    // nor a version id gives an empty version.
    const Case cases[] = {
        // A placeholder for the pretty name: the version id; no SMBIOS table: the kernel's total.
        {{{"etc/os-release", "PRETTY_NAME='To Be Filled By O.E.M.'\nVERSION_ID=\"12\"\n"},
          {"proc/meminfo", "MemTotal:       32792720 kB\n"}},
         "12", 32024},
        {{{"usr/lib/os-release", "PRETTY_NAME=\"Arch \\\"Linux\\\"\" # rolling\n"}}, "Arch \"Linux\" # rolling", 0},
        {{{"etc/os-release", "NAME=x\n"}, {"proc/meminfo", "MemTotal: lots\n"}}, "", 0},
    };
    for (const auto& c : cases) {
        // A new root for each case, so that files of one case cannot fill the gaps of another.
        test::TempDir root;
        for (const auto& [path, text] : c.files) {
            // The file's directory has to exist before the file can be written.
            fs::create_directories((root.path() / path).parent_path());
            test::write_file(root.path() / path, text);
        }
        const auto inventory = collect_system_inventory({root.path(), kKernel});
        EXPECT_EQ(inventory.os.version, c.version) << c.files[0].second;
        EXPECT_EQ(inventory.ram.total_memory_mb, c.total_memory_mb) << c.files[0].second;
    }
}

TEST(InventoryCollection, ACutSmbiosTableGivesTheModulesItStillHolds) {
    const auto table = platform::read_file_bytes(kMachine / "sys/firmware/dmi/tables/DMI");
    ASSERT_TRUE(table);
    // The uncut table is checked first, so that the loop below is known to start from two readable
    // modules.
    EXPECT_EQ(smbios_ram(*table).modules.size(), 2u);
    // Cuts the table at every length from 0 up to one byte short of the whole, so each entry is
    // broken at each of its bytes.
    for (std::size_t size = 0; size < table->size(); ++size) {
        const RamInfo ram = smbios_ram(std::string_view(*table).substr(0, size));
        EXPECT_LE(ram.modules.size(), 2u);
        // A module cut in half must count in neither place: one module left means a total of 8192,
        // none means 0.
        EXPECT_EQ(ram.total_memory_mb, 8192 * ram.modules.size()) << size;
    }
}

// The keys of every object of a form, in the order of writing, one line per object.
template <class J>
void collect_key_order(const J& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        // Only the first element is followed, so a list of two modules adds one line and an empty
        // list adds none.
        if (!value.empty()) collect_key_order(value.front(), out);
    } else if (value.is_object()) {
        std::string line;
        for (auto it = value.begin(); it != value.end(); ++it) line += (line.empty() ? "" : " ") + it.key();
        out.push_back(line);
        // A second pass, so that an object's own line comes before those of the objects inside it.
        for (auto it = value.begin(); it != value.end(); ++it) collect_key_order(it.value(), out);
    }
}

TEST(InventoryForms, TheJsonFormIsWrittenInTheOrderOfTheFields) {
    std::vector<std::string> order;
    // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide
    // the order of writing.
    collect_key_order(nlohmann::ordered_json::parse(velkora::json::to_pretty(fixture_inventory())), order);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "os motherboard bios cpu gpu ram",
                         "platform version build arch hostname",
                         "manufacturer model product serialNumber",
                         "vendor version date",
                         "name manufacturer cores threads baseClockMhz architecture",
                         "name manufacturer driverVersion vramMb",
                         "totalMemoryMb modules",
                         "manufacturer partNumber capacityMb speedMhz formFactor",
                     }));
}

// ---- the Lua form ------------------------------------------------------------------------------------

struct LuaState {
    // The libraries are opened because the script in the last test calls assert.
    LuaState() : L(luaL_newstate()) { luaL_openlibs(L); }
    ~LuaState() { lua_close(L); }
    lua_State* L;
};

// A table tree as JSON: a table with keys 1..n only (or none) is an array; integers stay integers.
json lua_to_json(lua_State* L, int index) {
    // Made absolute first, because the pushes below would shift what a negative index refers to.
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
    case LUA_TSTRING: return std::string(lua_tostring(L, index));
    case LUA_TNUMBER:
        if (lua_isinteger(L, index)) return static_cast<std::int64_t>(lua_tointeger(L, index));
        // A float becomes a marked text, so 3800.0 where the integer 3800 is expected fails the
        // comparison instead of passing as equal.
        return "float " + std::to_string(lua_tonumber(L, index));
    case LUA_TTABLE: {
        const auto length = static_cast<std::size_t>(lua_rawlen(L, index));
        // Both forms are prepared, since it is not known which applies until every key has been
        // counted.
        json object = json::object();
        json array = json::array();
        std::size_t keys = 0;
        // A nil key starts the traversal; each lua_next replaces the key on the stack with the
        // next one and its value.
        lua_pushnil(L);
        while (lua_next(L, index) != 0) {
            ++keys;
            // The type is checked before the key is read: lua_tostring would turn a number key
            // into a string in place and confuse lua_next.
            if (lua_type(L, -2) == LUA_TSTRING) object[lua_tostring(L, -2)] = lua_to_json(L, -1);
            // Removes the value only; the key stays for the next lua_next.
            lua_pop(L, 1);
        }
        // Two entries at 1 and 2 give keys 2 and length 2, an array. Three named fields give 3 and
        // 0, an object. An empty table gives 0 and 0 and becomes an empty array.
        if (keys == length) {
            for (std::size_t i = 1; i <= length; ++i) {
                lua_rawgeti(L, index, static_cast<lua_Integer>(i));
                array.push_back(lua_to_json(L, -1));
                lua_pop(L, 1);
            }
            return array;
        }
        return object;
    }
    // Types that an inventory should not hold become a text naming the type, which shows up in the
    // failed comparison.
    default: return "type " + std::string(luaL_typename(L, index));
    }
}

// Renames keys at every depth and leaves the values alone, so that the JSON form can serve as the
// expected Lua form.
json snake_case_keys(const json& value) {
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) out.push_back(snake_case_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    json out = json::object();
    for (const auto& [key, item] : value.items()) {
        std::string snake;
        // Each capital becomes an underscore and its small letter: baseClockMhz turns into
        // base_clock_mhz. The cast is needed because isupper is undefined for negative char
        // values.
        for (char c : key) snake += std::isupper(static_cast<unsigned char>(c)) ? std::string("_") + char(c - 'A' + 'a') : std::string(1, c);
        out[snake] = snake_case_keys(item);
    }
    return out;
}

json lua_form_of(const SystemInventory& inventory) {
    LuaState lua;
    // Runs inside lua_pcall, because a Lua error raised outside a protected call would end the
    // process.
    lua_pushcfunction(lua.L, [](lua_State* L) {
        return push_system_inventory(L, *static_cast<const SystemInventory*>(lua_touserdata(L, 1)));
    });
    // Only the address is passed, as a Lua C function cannot capture variables. The const removed
    // here to fit void* is put back by the function that reads the pointer.
    lua_pushlightuserdata(lua.L, const_cast<SystemInventory*>(&inventory));
    // An error is returned as text, so the caller's comparison fails and prints the message.
    if (lua_pcall(lua.L, 1, 1, 0) != LUA_OK) return "error " + std::string(lua_tostring(lua.L, -1));
    return lua_to_json(lua.L, -1);
}

TEST(InventoryForms, TheLuaFormHoldsTheSameFieldsWithSnakeCaseKeys) {
    const SystemInventory full = fixture_inventory();
    const json lua = lua_form_of(full);
    EXPECT_EQ(lua, snake_case_keys(system_inventory_to_json(full)));
    EXPECT_EQ(lua["cpu"]["base_clock_mhz"], 3800);
    // Index 1 counts from 0 in the JSON copy, so this is the second module, entry 2 in Lua.
    EXPECT_EQ(lua["ram"]["modules"][1]["part_number"], "KF3200C16D4/8GX");
    EXPECT_EQ(lua["gpu"].size(), 2u);

    const json empty = lua_form_of(SystemInventory{});
    // An empty list must still be pushed as a table; leaving it nil would drop the key.
    EXPECT_EQ(empty["gpu"], json::array());
    EXPECT_EQ(empty["ram"]["modules"], json::array());
    EXPECT_EQ(empty, snake_case_keys(system_inventory_to_json(SystemInventory{})));
}

// An allocator that fails once `budget` allocations were made.
struct Budget {
    int left;
};
// Follows Lua's allocator contract: size 0 frees the block and returns null, a null block asks for
// a new one, anything else resizes.
void* limited_alloc(void* ud, void* block, std::size_t, std::size_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    auto* budget = static_cast<Budget*>(ud);
    // Only new blocks use up the budget. With left at 2, two succeed and the third returns null,
    // while resizing an existing block is never refused here.
    if (block == nullptr && budget->left-- <= 0) return nullptr;
    return std::realloc(block, size);
}

TEST(InventoryForms, AStateOutOfMemoryGetsALuaErrorAndLosesNothing) {
    const SystemInventory inventory = fixture_inventory();
    int failures = 0;
    int successes = 0;
    // Each round lets one more allocation through than the last, moving the point of failure step
    // by step through the push.
    for (int budget = 0; budget < 300; ++budget) {
        // Plenty for creating the state, so that only the work after the budget is lowered can run
        // out.
        Budget left{1000};
        lua_State* L = lua_newstate(limited_alloc, &left);
        ASSERT_NE(L, nullptr);
        left.left = budget;
        lua_pushcfunction(L, [](lua_State* L) {
            return push_system_inventory(L, *static_cast<const SystemInventory*>(lua_touserdata(L, 1)));
        });
        lua_pushlightuserdata(L, const_cast<SystemInventory*>(&inventory));
        const int status = lua_pcall(L, 1, 1, 0);
        if (status != LUA_OK) {
            ++failures;
            // It must be the memory error itself; another status would mean that the push went
            // wrong in some other way.
            EXPECT_EQ(status, LUA_ERRMEM) << budget;
        } else {
            ++successes;
        }
        // Raised again, so that closing the state does not run under the test's limit.
        left.left = 1000;
        lua_close(L);
    }
    // Both outcomes must occur. Otherwise the range of budgets would miss either the failures or
    // the point from which the push completes.
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
}

// The only test that asks for this machine's inventory, so that it is the first to.
TEST(InventoryForms, ThisMachineIsCollectedOnceAndEveryLuaCallGetsAFreshTable) {
    // In place before the first call, because the record is written during the collection.
    test::LogCapture logs;
    const SystemInventory& first = system_inventory();
    // The same address shows that the second call returned the stored object and collected
    // nothing.
    EXPECT_EQ(&system_inventory(), &first);
    const auto kernel = platform::kernel_identity();
    EXPECT_EQ(first.os.platform, "Linux");
    EXPECT_EQ(first.os.arch, kernel.machine);
    EXPECT_EQ(first.os.hostname, kernel.host_name);
    const auto records = logs.with_message("system info collected");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["target"], "core_lib::resource::system_info");
    EXPECT_EQ(records[0]["os"], "Linux");
    EXPECT_EQ(records[0]["arch"], kernel.machine);
    EXPECT_EQ(records[0]["cpu"], first.cpu.name);

    LuaState lua;
    lua_register(lua.L, "system_info", system_inventory_to_lua);
    // Tables compare by identity in Lua, so ~= between a and b holds only if each call built its
    // own, nested tables included. The changes to a must then show neither in b nor in the later
    // c.
    const char* script = R"(
        local a, b = system_info(), system_info()
        assert(a ~= b and a.os ~= b.os and a.ram.modules ~= b.ram.modules)
        a.os.platform = "changed"
        a.gpu[1] = "changed"
        local c = system_info()
        assert(b.os.platform == "Linux" and c.os.platform == "Linux")
        assert(#c.gpu == #b.gpu and c.gpu[1] ~= "changed")
        return c
    )";
    ASSERT_EQ(luaL_dostring(lua.L, script), LUA_OK) << lua_tostring(lua.L, -1);
    // The script's return value c is on top of the stack, and it still matches the inventory after
    // a was changed.
    EXPECT_EQ(lua_to_json(lua.L, -1), snake_case_keys(system_inventory_to_json(first)));
    // Still one record after two C++ calls and three from Lua.
    EXPECT_EQ(logs.with_message("system info collected").size(), 1u);
}

}  // namespace
}  // namespace velkora::resource
