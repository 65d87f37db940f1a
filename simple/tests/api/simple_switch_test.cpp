// Closing and the switch to the full interface through the simple shell's commands, against a fake
// control server on the control port (these tests hold the lock on that port), a fake `velkora`
// script and the real launch helper beside a path of the shell.

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <optional>

#include "api/app_config.hpp"
#include "host/page_bridge.hpp"
#include "platform/spawn.hpp"
#include "simple/shell/api/commands.hpp"
#include "support/fake_control_server.hpp"
#include "support/fake_core.hpp"
#include "support/test_files.hpp"

namespace velkora::simple::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::testing::FakeCoreServer;
using shell::testing::read_text;
using shell::testing::start_stand_in_process;
using shell::testing::wait_for_file;
using SimpleSwitchDir = shell::testing::TempFolder;

class SimpleSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder whose name holds quotes, with the real helper and a fake `velkora` that writes
        // its working folder and argument count into "marker".
        folder_ = dir_.path() / "it's ’quoted’ folder";
        fs::create_directories(folder_);
        fs::copy_file(VELKORA_LAUNCH_HELPER_BIN, folder_ / "velkora-launch-after");
        shell::testing::write_text(folder_ / "velkora", "#!/bin/sh\n{ pwd; echo \"$#\"; } > marker.tmp && mv marker.tmp marker\n");
        fs::permissions(folder_ / "velkora", fs::perms::owner_all);

        context_ = std::make_shared<SimpleCommandContext>();
        context_->config_dir = dir_.path() / "config";
        fs::create_directories(context_->config_dir);
        context_->core_process = std::make_shared<shell::CoreProcess>();
        context_->cache = &cache_;
        context_->autostart.is_enabled = []() -> std::expected<bool, std::string> { return false; };
        context_->autostart.enable = []() -> std::expected<void, std::string> { return {}; };
        context_->autostart.disable = []() -> std::expected<void, std::string> { return {}; };
        context_->exe_path = folder_ / "velkora-simple";
        context_->exit_app = [this](int status) { exit_status_ = status; };
        for (auto& [name, handler] : simple_commands(context_)) handlers_.emplace(name, handler);
    }

    shell::CallResult call(const std::string& name, const json& args = json::object()) {
        std::optional<shell::CallResult> answer;
        handlers_.at(name)(args, [&](shell::CallResult result) { answer = std::move(result); });
        EXPECT_TRUE(answer) << name;
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    SimpleSwitchDir dir_;
    fs::path folder_;
    shell::AppConfigCache cache_;
    std::shared_ptr<SimpleCommandContext> context_;
    std::map<std::string, shell::Handler> handlers_;
    std::optional<int> exit_status_;
};

TEST_F(SimpleSwitchTest, StartsTheFullInterfaceOnlyOnceTheShellHasEnded) {
    FakeCoreServer core_server("{\"ok\":true}\n", true);
    ASSERT_EQ(core_server.error(), "");
    auto shell = start_stand_in_process();
    context_->wait_pid = static_cast<std::uint32_t>(shell.pid());

    const auto answer = call("switch_to_advanced_ui");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(exit_status_, 0);
    EXPECT_EQ(core_server.shutdowns(), 1);
    EXPECT_EQ(shell::load_app_config_file(context_->config_dir).frontend_path, (folder_ / "velkora").string());
    EXPECT_EQ(cache_.cached_frontend_path(), (folder_ / "velkora").string());

    EXPECT_FALSE(wait_for_file(folder_ / "marker", 300ms));  // the shell still runs
    shell.kill_and_wait();
    ASSERT_TRUE(wait_for_file(folder_ / "marker", 5s));
    EXPECT_EQ(read_text(folder_ / "marker"), folder_.string() + "\n0\n");
}

TEST_F(SimpleSwitchTest, ACoreThatStaysUndoesTheSwitch) {
    FakeCoreServer core_server("{\"ok\":false,\"message\":\"core refused\"}\n", false);
    ASSERT_EQ(core_server.error(), "");
    auto shell = start_stand_in_process();
    context_->wait_pid = static_cast<std::uint32_t>(shell.pid());

    EXPECT_EQ(call("switch_to_advanced_ui").error(), "core refused");
    EXPECT_FALSE(exit_status_);
    EXPECT_EQ(shell::load_app_config_file(context_->config_dir).frontend_path, (folder_ / "velkora-simple").string());
    shell.kill_and_wait();
    EXPECT_FALSE(wait_for_file(folder_ / "marker", 1s));  // the helper was ended with the switch
}

TEST_F(SimpleSwitchTest, ClosingEndsTheShellAndAnOwnedCoreOnlyWhenAsked) {
    // Nothing answers on the control port: "exit_app" ends the core this shell started.
    auto owned = start_stand_in_process();
    const int pid = owned.pid();
    context_->core_process->set(std::move(owned));
    ASSERT_TRUE(call("execute_window_close_action", {{"action", "exit_app"}}));
    EXPECT_EQ(exit_status_, 0);
    EXPECT_FALSE(context_->core_process->holds());
    EXPECT_NE(::kill(pid, 0), 0);

    // "close_to_tray" leaves it running.
    exit_status_.reset();
    context_->core_process->set(start_stand_in_process());
    ASSERT_TRUE(call("execute_window_close_action", {{"action", "close_to_tray"}}));
    EXPECT_EQ(exit_status_, 0);
    ASSERT_TRUE(context_->core_process->holds());
    context_->core_process->take()->kill_and_wait();

    // A core that accepts the shutdown is not waited for.
    FakeCoreServer core_server("{\"ok\":true}\n", true);
    ASSERT_EQ(core_server.error(), "");
    exit_status_.reset();
    context_->core_process->set(start_stand_in_process());
    ASSERT_TRUE(call("execute_window_close_action", {{"action", "exit_app"}}));
    EXPECT_EQ(exit_status_, 0);
    EXPECT_EQ(core_server.shutdowns(), 1);
    ASSERT_TRUE(context_->core_process->holds());
    context_->core_process->take()->kill_and_wait();
}

}  // namespace
}  // namespace velkora::simple::api
