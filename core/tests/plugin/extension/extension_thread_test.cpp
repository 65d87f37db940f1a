/*
 * Runs extension scripts on real threads and checks what such a thread takes in and which native
 * libraries it loads. The first test builds the queues and the stop control itself and hands them
 * to run_extension_thread; the other two start their extensions through ExtensionRuntime. Scripts
 * report back with ext.page_emit, and the tests wait on the world's sink for a number of events
 * before they go on. The extensions and their files have to be in place before world.load(), and
 * loading comes before any start.
 */
#include "plugin/extension/runtime/extension_thread.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::extension::test {
namespace {

using namespace runtime;

// Whether the process has a file of this path mapped (a loaded shared library).
bool mapped(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    // The kernel lists resolved paths, so links in the given one are resolved first; the weak form
    // also accepts a file that does not exist. The space in the comparison below marks where the
    // path column starts: without it, a mapping of /tmp/x/a.so would also match a search for
    // /x/a.so.
    const std::string path = std::filesystem::weakly_canonical(file).string();
    for (std::string line; std::getline(maps, line);)
        if (line.ends_with(" " + path)) return true;
    return false;
}

TEST(ExtensionThread, DeliversFramesOnlyWhileItWaits) {
    ExtensionWorld world;
    world.add_extension("frames", R"(
local gate = ext.data_dir .. '/go'
return {
  on_start = function()
    ext.page_emit('busy')
    repeat ext.sleep(2) until io.open(gate)
    ext.page_emit('free')
  end,
  on_device_frame = function(port, frame) ext.page_emit({port = port, frame = frame, n = #frame.a}) end,
})");
    world.load();
    auto queues = make_extension_queues();
    auto control = std::make_shared<ExtensionStopControl>();
    // The frame sender is copied because the thread's start takes the original by move; the test
    // needs its own to send before, during and after the run.
    ExtensionFrameSender device = queues.frames;
    ExtensionEventSender events = std::move(queues.events);
    std::thread thread([start = ExtensionThreadStart{world.descriptor("frames"), std::move(queues.receiver),
                                                     std::move(queues.frames), world.manager, world.sink,
                                                     world.manager->led_locks, control}]() mutable {
        run_extension_thread(std::move(start));
    });

    const ExtensionFrame frame{"ext:lamp", {{"a", {1, 2, 3, 4, 5, 6}}, {"b", {}}}};
    // The busy event proves that on_start is running, so the send below meets a script that is not
    // waiting for frames.
    ASSERT_EQ(world.sink->wait_for(page_event("frames")).size(), 1u);
    EXPECT_EQ(device.try_send(frame).error(), util::SendError::full);  // the script is busy: dropped
    write_file(core::plugin_data_dir(world.tree / "config", "frames") / "go", "");
    ASSERT_EQ(world.sink->wait_for(page_event("frames"), 2).size(), 2u);
    // The script emits 'free' before on_start returns, so the thread may not be waiting yet. The
    // send is retried until one frame is taken, which also means that exactly one frame reaches
    // the script.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!device.try_send(frame) && std::chrono::steady_clock::now() < until) std::this_thread::yield();

    const auto sent = world.sink->wait_for(page_event("frames"), 3);
    ASSERT_EQ(sent.size(), 3u);
    // The third event follows 'busy' and 'free'. The empty list b comes back as {} because an
    // empty Lua table encodes as an object, and n is 6 for the six numbers of a.
    EXPECT_EQ(sent[2], nlohmann::json::parse(R"({"port":"ext:lamp","frame":{"a":[1,2,3,4,5,6],"b":{}},"n":6})"));

    EXPECT_FALSE(control->finished());
    ASSERT_TRUE(events.try_send(StopMessage{}));
    thread.join();
    EXPECT_TRUE(control->finished());
    // With the thread over, a send reports closed, no longer full.
    EXPECT_EQ(device.try_send(frame).error(), util::SendError::closed);
}

TEST(ExtensionThread, LoadsNativeModulesOnlyWithTheNativePermission) {
    velkora::test::LogCapture logs;
    ExtensionWorld world;
    const std::string script = R"(
return { on_start = function()
  local ok, module = pcall(require, 'velkora_native_fixture')
  ext.page_emit(ok and module.answer() or module)
end })";
    // The module is preloaded too (one library loaded twice under two paths would be two copies
    // of the same symbols): the load by `require` then shares the preloaded one.
    const std::string native = R"("native":{"module_dirs":["bin"],"preload_dlls":["bin/velkora_native_fixture.so"]})";
    // Both extensions have the same script and the same native section and differ only in the
    // permission, so a different outcome can only come from that.
    world.add_extension("native.ext", script, R"(["native"])", native);
    world.add_extension("safe.ext", script, "[]", native);
    for (const char* id : {"native.ext", "safe.ext"}) {
        std::filesystem::create_directories(world.plugin_dir(id) / "bin");
        // Each plugin gets its own copy, which lets mapped() tell by path whose library was
        // loaded.
        std::filesystem::copy_file(velkora::test::native_fixture_path(), world.plugin_dir(id) / "bin/velkora_native_fixture.so");
    }
    world.load();
    ExtensionRuntime extensions(world.manager, world.sink, world.manager->led_locks);
    start_extension(extensions, "native.ext");
    start_extension(extensions, "safe.ext");

    EXPECT_EQ(world.sink->wait_for(page_event("native.ext")), std::vector<nlohmann::json>{42});
    const auto refused = world.sink->wait_for(page_event("safe.ext"));
    ASSERT_EQ(refused.size(), 1u);
    // When require fails, pcall hands back the error text as module, and the script emits that
    // text in place of the answer.
    EXPECT_NE(refused[0].get<std::string>().find("can't load C modules in safe mode"), std::string::npos);
    EXPECT_TRUE(mapped(world.plugin_dir("native.ext") / "bin/velkora_native_fixture.so"));
    EXPECT_FALSE(mapped(world.plugin_dir("safe.ext") / "bin/velkora_native_fixture.so"));

    stop_all_extensions(extensions);
    // Stopping the extensions must also unload the library, not just end the script.
    EXPECT_FALSE(mapped(world.plugin_dir("native.ext") / "bin/velkora_native_fixture.so"));
    EXPECT_EQ(logs.with_message("creating Lua VM with native C module support").size(), 1u);
}

TEST(ExtensionThread, RefusesNativePathsThatLeaveThePluginFolder) {
    velkora::test::LogCapture logs;
    ExtensionWorld world;
    TempTree outside;
    std::filesystem::copy_file(velkora::test::native_fixture_path(), outside / "evil.so");
    // One path leaves by its '..', one through a linked directory and one through a linked file.
    // The last two look harmless as text, so only resolving the links can show that they lead
    // outside.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"dll_dirs":["../elsewhere"]})", "Native library path '../elsewhere' cannot escape the plugin directory"},
        {R"({"module_dirs":["mods"]})", "Native module path 'mods' cannot escape the plugin directory"},
        {R"({"preload_dlls":["lib/evil.so"]})", "Native preload library path 'lib/evil.so' cannot escape the plugin directory"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "escape" + std::to_string(i);
        world.add_extension(id, "return { on_start = function() ext.page_emit('ran') end }", R"(["native"])",
                            "\"native\":" + cases[i].first);
        std::filesystem::create_directories(world.plugin_dir(id) / "lib");
        std::filesystem::create_directory_symlink(outside.path(), world.plugin_dir(id) / "mods");
        std::filesystem::create_symlink(outside / "evil.so", world.plugin_dir(id) / "lib/evil.so");
    }
    world.load();
    ExtensionRuntime extensions(world.manager, world.sink, world.manager->led_locks);
    for (std::size_t i = 0; i < std::size(cases); ++i) start_extension(extensions, "escape" + std::to_string(i));
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         logs.with_message("failed to prepare Lua runtime").size() < std::size(cases) &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // Keyed by extension, since the three threads may log their failures in any order.
    std::map<std::string, std::string> errors;
    for (const auto& record : logs.with_message("failed to prepare Lua runtime"))
        errors[record.value("extension_id", "")] = record.value("err", "");
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(errors["escape" + std::to_string(i)], cases[i].second);
    // An on_start that ran would have emitted 'ran', so an empty sink shows that the refusal came
    // before the script.
    EXPECT_TRUE(world.sink->events().empty());
    EXPECT_FALSE(mapped(outside / "evil.so"));
}

}  // namespace
}  // namespace velkora::plugin::extension::test
