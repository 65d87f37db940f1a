// The real core with the lighting engine installed: it starts, asks every device for a runner
// once the plugins are loaded, and shuts down cleanly (no device is attached on these machines;
// the runners themselves are driven in process over a fake controller).

#include <csignal>

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;

TEST(CoreLightingEngine, StartsAndStopsCleanlyWithTheEngineInstalled) {
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::manager::engine=debug");
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir tmp;
    test::CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();

    const std::string log = core.wait_for_log("device runners restarted after plugin reload");
    ASSERT_NE(log.find("device runners restarted after plugin reload"), std::string::npos) << log;

    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    const std::string final_log = core.core_log();
    EXPECT_NE(final_log.find("core shutdown complete"), std::string::npos) << final_log;
    EXPECT_EQ(final_log.find("device runner ended by an internal error"), std::string::npos) << final_log;
}

}  // namespace
}  // namespace velkora::manager::engine
