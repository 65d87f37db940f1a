#include <gtest/gtest.h>

#include "plugin/core/dirs.hpp"
#include "runtime/control.hpp"
#include "support/core_process.hpp"

namespace velkora::plugin::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kExtensionRuntimePrivateNetwork = test::enter_private_network();

// Writes a file into its data folder when it starts, then sleeps for days; the shutdown has to
// end the sleep for `on_stop` to write the second file.
constexpr const char* kSleepyScript = R"(
local function write(name, text)
  local file = assert(io.open(ext.data_dir .. '/' .. name, 'w'))
  file:write(text)
  file:close()
end
return {
  on_start = function() write('started', ext.plugin.id) ext.sleep(10^9) end,
  on_stop = function() write('stopped', 'bye') end,
}
)";

TEST(ExtensionRuntimeProcess, StartsAnEnabledExtensionAtStartUpAndStopsItAtShutdown) {
    if (!kExtensionRuntimePrivateNetwork) std::fprintf(stderr, "no private network namespace: using the shared control port\n");
    test::TempDir tmp;
    test::install_lua_plugin(tmp.path() / "config", "acme.sleepy", "Sleepy", "extension", kSleepyScript);
    const fs::path data_dir = core::plugin_data_dir(tmp.path() / "config", "acme.sleepy");

    test::CoreUnderTest core(tmp.path());
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    // The script creates the file before it writes to it: wait for the text, not the name.
    ASSERT_EQ(test::wait_for_file_text(data_dir / "started", "acme.sleepy", 20s), "acme.sleepy") << core.core_log();
    EXPECT_FALSE(fs::exists(data_dir / "stopped"));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(velkora::runtime::send_control_command(velkora::runtime::ControlCommand::shutdown, 1s),
              (velkora::runtime::ControlResponse{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(core.process.wait(10s), 0) << core.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);  // the stop did not wait for its bound
    EXPECT_EQ(test::read_file(data_dir / "stopped"), "bye");

    const std::string log = core.core_log();
    EXPECT_EQ(test::count_of(log, "starting extension"), 1u) << log;
    EXPECT_EQ(test::count_of(log, "extension stopped"), 1u) << log;
    EXPECT_EQ(test::count_of(log, "did not stop in time"), 0u) << log;
    EXPECT_LT(log.find("extension stopped"), log.find("core shutdown complete")) << log;
}

}  // namespace
}  // namespace velkora::plugin::extension
