#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../server/ws_test_support.hpp"
#include "plugin/core/dirs.hpp"
#include "support/core_process.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/silent_resolver.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using server::test_support::RunningCore;
using server::test_support::WsClient;
using server::test_support::device_view_when;
using server::test_support::wait_for_json;

// Before gtest starts any thread: the control port, the DNS port and the resolver configuration of
// these tests are their own.
const bool kStopPrivateNetwork = test::enter_private_network();
const std::string kResolverNotPointed =
    kStopPrivateNetwork ? test::point_resolver_at_loopback() : std::string("no private network namespace");

// A disable or a shutdown that answers sooner did not wait for the core's stop bound (5 s).
constexpr auto kShortOfTheStopBound = 4s;

// The name that the tests' DNS server takes queries for and never answers.
constexpr const char* kSilentHost = "never.answers.test";

// A test extension that registers the device `port` and then waits in `wait` (Lua statements).
struct Waiter {
    std::string id;
    std::string port;
    std::string wait;
    std::vector<std::string> permissions;
    // The command lines of what it starts, which the test awaits before it stops the extension.
    std::vector<std::string> children;

    std::string thread_name() const { return "ext-" + id; }
    std::string script() const {
        return std::string(test::kExtensionDataFiles) + "return { on_start = function()\n" +
               "  ext.register_device({controller_port = '" + port + "', outputs = {{id = 'strip', leds_count = 3}}})\n" +
               "  write('waiting', '')\n" + wait + "\nend }\n";
    }
};

// The extensions that wait in a name lookup: a TCP connect, a request and a stream.
std::vector<Waiter> lookup_waiters() {
    const std::string url = std::string("http://") + kSilentHost + "/";
    return {
        {"t.tcp", "tcp:1", std::string("ext.net.tcp.connect{host = '") + kSilentHost + "', port = 80}", {"network:tcp"}, {}},
        {"t.http", "http:1", "ext.net.http.request{url = '" + url + "'}", {"network:http"}, {}},
        {"t.stream", "stream:1",
         "local h = ext.net.http.stream{url = '" + url + "'}\nwhile true do ext.net.http.read(h, 1000) end",
         {"network:http"}, {}},
    };
}

// A command that sleeps for `seconds`, told apart by its number from the sleeps of the other
// tests and by its fraction of a second (this process's id) from those of another run of this
// test program beside it.
std::string sleep_command(int seconds) { return "sleep " + std::to_string(seconds) + "." + std::to_string(::getpid()); }

// The extensions that wait for a child process: in a pipe's read, in os.execute, and (through
// ext.sleep) beside a spawned shell that started two children of its own. `base` keeps the
// sleeps of one test apart from another's.
std::vector<Waiter> child_waiters(int base) {
    const auto sleep = [&](int n) { return sleep_command(base + n); };
    return {
        {"t.popen", "popen:1", "io.popen('" + sleep(1) + "'):read('a')", {}, {sleep(1)}},
        {"t.exec", "exec:1", "os.execute('" + sleep(2) + "')", {}, {sleep(2)}},
        {"t.spawn", "spawn:1",
         "ext.spawn_process('sh', {'-c', '" + sleep(3) + " & " + sleep(4) + "'})\nwhile true do ext.sleep(1000) end",
         {"process"}, {sleep(3), sleep(4)}},
    };
}

void install(const fs::path& root, const std::vector<Waiter>& waiters) {
    for (const Waiter& w : waiters)
        test::install_lua_plugin(root / "config", w.id, w.id, "extension", w.script(), w.permissions);
}

// Installs an extension that can block in native code (require('velkora_native_fixture')).
void install_native(const fs::path& root, const Waiter& waiter) {
    const fs::path folder =
        test::install_lua_plugin(root / "config", waiter.id, waiter.id, "extension", waiter.script(), waiter.permissions);
    fs::create_directories(folder / "lib");
    fs::copy_file(test::native_fixture_path(), folder / "lib/velkora_native_fixture.so");
}

// The processes the extensions started, once they all run; empty (and a failure) at the deadline.
std::vector<pid_t> started_children(const std::vector<Waiter>& waiters) {
    std::vector<pid_t> pids;
    for (const Waiter& w : waiters)
        for (const std::string& command : w.children) {
            std::vector<pid_t> found;
            (void)test::eventually([&] { return !(found = test::live_processes(command)).empty(); }, 30s);
            EXPECT_FALSE(found.empty()) << command << " never ran";
            pids.insert(pids.end(), found.begin(), found.end());
        }
    return pids;
}

// Whether the core lists a device on `port`.
bool listed(RunningCore& core, const std::string& port) {
    const json devices = core.call("get_devices");
    for (const json& device : devices)
        if (device.is_object() && device.value("port", "") == port) return true;
    return false;
}

// Waits until the core has `count` threads of that name (a left lookup, an extension's thread).
bool threads_become(pid_t core, const std::string& name, std::size_t count) {
    return test::eventually([&] { return test::threads_named(core, name) == count; }, 30s);
}

// Every waiter is inside its wait: its device is listed and what it waits on has begun (the
// resolver has the queries of `lookups` lookups).
void await_waiting(RunningCore& core, const std::vector<Waiter>& waiters, const test::SilentResolver* resolver,
                   std::size_t lookups) {
    for (const Waiter& w : waiters)
        ASSERT_TRUE(device_view_when(core, w.port).is_object()) << w.id << "\n" << core.core.core_log();
    if (lookups == 0) return;
    // Each lookup asks for both address families at once.
    ASSERT_TRUE(resolver->await_queries(2 * lookups)) << resolver->queries() << " queries\n" << core.core.core_log();
}

// Disables each waiter in turn: the answer comes at once, and with it the device, the thread and
// what the extension started are gone.
void disable_each(RunningCore& core, const std::vector<Waiter>& waiters, const std::vector<pid_t>& children) {
    const pid_t pid = core.core.process.pid();
    for (const Waiter& w : waiters) {
        EXPECT_EQ(test::threads_named(pid, w.thread_name()), 1u) << w.id;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(core.call("set_extension_plugins_enabled", {{"pluginIds", {w.id}}, {"enabled", false}}), nullptr)
            << w.id;
        const auto answered = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(answered, kShortOfTheStopBound) << w.id;
        EXPECT_FALSE(listed(core, w.port)) << w.id << " keeps its device after its disable";
        EXPECT_EQ(test::threads_named(pid, w.thread_name()), 0u) << w.id << " keeps running after its disable";
    }
    EXPECT_EQ(test::threads_named(pid, "ext-http-1"), 0u) << "the stream's worker is gone too";
    for (const pid_t child : children) EXPECT_TRUE(test::process_ends(child)) << child;
}

TEST(ExtensionStopProcess, AnExtensionWaitingForAChildProcessStopsAtOnceWhenDisabledAndEndsWhatItStarted) {
    test::TempDir tmp;
    const auto waiters = child_waiters(60710);
    install(tmp.path(), waiters);
    RunningCore core(tmp.path());
    ASSERT_NO_FATAL_FAILURE(await_waiting(core, waiters, nullptr, 0));
    const auto children = started_children(waiters);
    ASSERT_EQ(children.size(), 4u);
    disable_each(core, waiters, children);
}

TEST(ExtensionStopProcess, AnExtensionInANameLookupStopsAtOnceWhenDisabled) {
    if (!kResolverNotPointed.empty()) GTEST_SKIP() << kResolverNotPointed;
    test::SilentResolver resolver;
    if (!resolver.available()) GTEST_SKIP() << resolver.why_not();
    test::TempDir tmp;
    const auto waiters = lookup_waiters();
    install(tmp.path(), waiters);
    RunningCore core(tmp.path());
    ASSERT_NO_FATAL_FAILURE(await_waiting(core, waiters, &resolver, waiters.size()));
    disable_each(core, waiters, {});
    EXPECT_EQ(test::count_of(core.core.core_log(), "extension stopped\n"), waiters.size());
}

// The core ends promptly, and cleanly, with extensions inside lookups and beside child processes,
// and no child of theirs outlives it.
TEST(ExtensionStopProcess, TheCoreEndsPromptlyWithExtensionsInEveryWaitAndLeavesNoChildOfTheirs) {
    test::TempDir tmp;
    auto waiters = child_waiters(60720);
    std::optional<test::SilentResolver> resolver;
    std::size_t lookups = 0;
    if (kResolverNotPointed.empty()) resolver.emplace();
    if (resolver && resolver->available()) {
        const auto more = lookup_waiters();
        waiters.insert(waiters.end(), more.begin(), more.end());
        lookups = more.size();
    } else {
        std::fprintf(stderr, "no DNS server of the test's own: no extension waits in a lookup\n");
    }
    install(tmp.path(), waiters);
    RunningCore core(tmp.path());
    ASSERT_NO_FATAL_FAILURE(await_waiting(core, waiters, resolver ? &*resolver : nullptr, lookups));
    const auto children = started_children(waiters);
    ASSERT_EQ(children.size(), 4u);

    const auto asked = std::chrono::steady_clock::now();
    core.client->close();
    core.core.process.signal(SIGINT);
    EXPECT_EQ(core.core.process.wait(30s), 0) << core.core.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kShortOfTheStopBound + 1s);
    for (const pid_t child : children) EXPECT_TRUE(test::process_ends(child)) << child;
}

// The core ends cleanly, after its stop bound, also with an extension that it has to leave stuck in
// native code, and what that extension started (a spawned shell with its child, a command of
// io.popen) does not outlive the core.
TEST(ExtensionStopProcess, TheCoreEndsWhatAnExtensionLeftStuckStarted) {
    test::TempDir tmp;
    const auto sleep = [](int n) { return sleep_command(60730 + n); };
    const Waiter stuck{"t.left", "left:1",
                       "ext.spawn_process('sh', {'-c', '" + sleep(1) + " & " + sleep(2) + "'})\n" +
                           "local kept = io.popen('" + sleep(3) + "')\n" +
                           "require('velkora_native_fixture').block_until('" + (tmp.path() / "never").string() +
                           "', 120000)",
                       {"native", "process"},
                       {sleep(1), sleep(2), sleep(3)}};
    install_native(tmp.path(), stuck);
    RunningCore core(tmp.path());
    ASSERT_NO_FATAL_FAILURE(await_waiting(core, {stuck}, nullptr, 0));
    const auto children = started_children({stuck});
    ASSERT_EQ(children.size(), 3u);

    core.client->close();
    core.core.process.signal(SIGINT);
    EXPECT_EQ(core.core.process.wait(30s), 0) << core.core.stderr_text();
    EXPECT_NE(core.core.core_log().find("extension did not stop in time"), std::string::npos) << core.core.core_log();
    for (const pid_t child : children) EXPECT_TRUE(test::process_ends(child)) << child;
}

// Disabled while inside a lookup and at once enabled again, the extension runs anew, and its new
// device stays when the first run's lookup ends.
TEST(ExtensionStopProcess, AnExtensionEnabledAgainWhileItsFirstRunWasInALookupKeepsItsNewDevice) {
    if (!kResolverNotPointed.empty()) GTEST_SKIP() << kResolverNotPointed;
    test::SilentResolver resolver;
    if (!resolver.available()) GTEST_SKIP() << resolver.why_not();
    test::TempDir tmp;
    // Each run names itself with the first number not yet taken, and says when its lookup failed.
    const Waiter waiter{"t.again", "again:1", std::string(R"(
  local run = 1
  while exists('run' .. run) do run = run + 1 end
  write('run' .. run, '')
  local ok, err = pcall(ext.net.tcp.connect, {host = ')") + kSilentHost + R"(', port = 80})
  write('failed' .. run, ext.json_encode(tostring(err)))
  while true do ext.sleep(100) end)",
                        {"network:tcp"}, {}};
    install(tmp.path(), {waiter});
    const fs::path data = plugin::core::plugin_data_dir(tmp.path() / "config", waiter.id);
    RunningCore core(tmp.path());
    ASSERT_NO_FATAL_FAILURE(await_waiting(core, {waiter}, &resolver, 1));
    ASSERT_TRUE(fs::exists(data / "run1"));

    for (const bool enabled : {false, true})
        ASSERT_EQ(core.call("set_extension_plugins_enabled", {{"pluginIds", {waiter.id}}, {"enabled", enabled}}), nullptr);
    ASSERT_TRUE(test::wait_for_file(data / "run2", 20s)) << core.core.core_log();
    ASSERT_TRUE(device_view_when(core, waiter.port).is_object()) << core.core.core_log();
    ASSERT_TRUE(resolver.await_queries(4)) << "the second run is in its lookup too";

    // Both lookups end; the first run had ended long before, the second goes on.
    resolver.answer();
    const auto failed = wait_for_json(data / "failed2", 30s);
    ASSERT_TRUE(failed) << core.core.core_log();
    const std::string target = std::string("Failed to resolve '") + kSilentHost + ":80': ";
    EXPECT_EQ(*failed, target + "failed to lookup address information: Name or service not known");
    // The first run heard its stop in the lookup (and may have said so before its call ended).
    if (const auto first = wait_for_json(data / "failed1", 0ms)) {
        EXPECT_EQ(*first, target + "interrupted because the extension is stopping");
    }
    ASSERT_TRUE(threads_become(core.core.process.pid(), "name-lookup", 0));
    ASSERT_TRUE(threads_become(core.core.process.pid(), waiter.thread_name(), 1));
    EXPECT_TRUE(listed(core, waiter.port)) << "the new run's device went\n" << core.core.core_log();
    EXPECT_EQ(test::count_of(core.core.core_log(), "extension stopped\n"), 1u);
}

// An extension stuck in native code holds up only its own disable (for the stop bound): another
// plugin change answers meanwhile, and when the stuck thread is left its device goes. Enabled
// again, the extension keeps its new device when the old thread ends at last.
TEST(ExtensionStopProcess, AStuckExtensionHoldsUpNoOtherPluginChangeAndItsLateEndSparesItsNextRun) {
    test::TempDir tmp;
    // The first run stays in native code until the test lets it go.
    const fs::path release = tmp.path() / "release";
    const Waiter stuck{"t.stuck", "stuck:1", R"(
  if not exists('again') then
    write('blocking', '')
    require('velkora_native_fixture').block_until(')" + release.string() + R"(', 120000)
  end
  while true do ext.sleep(100) end)",
                       {"native"}, {}};
    const Waiter other{"t.other", "other:1", "while true do ext.sleep(100) end", {}, {}};
    install(tmp.path(), {other});
    install_native(tmp.path(), stuck);
    const fs::path data = plugin::core::plugin_data_dir(tmp.path() / "config", stuck.id);
    RunningCore core(tmp.path());
    ASSERT_NO_FATAL_FAILURE(await_waiting(core, {stuck, other}, nullptr, 0));
    ASSERT_TRUE(test::wait_for_file(data / "blocking", 20s)) << core.core.core_log();

    // The disable waits the stop bound on a connection of its own.
    auto second = WsClient::connect(core.port);
    ASSERT_TRUE(second) << second.error();
    std::atomic<bool> disabled{false};
    std::string disable_reply;
    std::thread disabling([&] {
        auto reply = (*second)->call(server::test_support::request_text(
            1, "set_extension_plugins_enabled", {{"pluginIds", {stuck.id}}, {"enabled", false}}));
        disable_reply = reply ? *reply : reply.error();
        disabled = true;
    });
    // Once the disable has been saved, it holds the plugin change or waits for the thread.
    const auto stuck_enabled = [&] {
        const json plugins = core.call("get_plugins");
        for (const json& item : plugins["extensions"])
            if (item["id"] == stuck.id) return item["enabled"] == true;
        return true;
    };
    EXPECT_TRUE(test::eventually([&] { return !stuck_enabled(); }));
    EXPECT_EQ(core.call("set_extension_plugins_enabled", {{"pluginIds", {other.id}}, {"enabled", false}}), nullptr);
    EXPECT_FALSE(disabled) << "the other change waited for the stuck extension";
    EXPECT_FALSE(listed(core, other.port));
    disabling.join();
    EXPECT_EQ(server::test_support::result_or_error(disable_reply), nullptr) << disable_reply;
    EXPECT_FALSE(listed(core, stuck.port)) << "the device of the thread that was left";

    test::write_file(data / "again", "");
    ASSERT_EQ(core.call("set_extension_plugins_enabled", {{"pluginIds", {stuck.id}}, {"enabled", true}}), nullptr);
    ASSERT_TRUE(device_view_when(core, stuck.port).is_object()) << core.core.core_log();
    const pid_t pid = core.core.process.pid();
    EXPECT_EQ(test::threads_named(pid, stuck.thread_name()), 2u) << "the old thread is still stuck";
    test::write_file(release, "");
    ASSERT_TRUE(threads_become(pid, stuck.thread_name(), 1)) << "the old thread ends with its native call";
    EXPECT_TRUE(listed(core, stuck.port)) << "the new run's device went with the old thread\n" << core.core.core_log();
    (*second)->close();
}

}  // namespace
}  // namespace velkora::plugin::extension
