// The process topic: counting by normalised name, the comparison of two counts, publishing, and
// the poller on the fixture tree and on real processes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_list.hpp"
#include "resource/process_watcher.hpp"
#include "support/test_paths.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::resource {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The sink has to be declared before the state: members are initialised in declaration order, and
// the state's callback copies the sink pointer. Tests read through one pointer what the state
// sends through the other.
struct WatchedProcesses {
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    SystemState state{[sink = sink] { return sink; }};
};

// The text is trimmed first, then reduced to its last path component, then lowered. A trailing
// slash is skipped, so dir/ gives dir, while a last component of .. or bytes that aren't valid
// UTF-8 give an empty name, which the counting leaves out.
TEST(ProcessNames, AreFileNamesInLowerCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"Code.exe", "code.exe"},
        {"  /usr/bin/Firefox-ESR \n", "firefox-esr"},
        {"/opt/ /", ""},  // the last component is only white space
        {"dir/", "dir"},
        {"\u3000VelkoraCore\u00a0", "velkoracore"},
        {"Ünïcode", "Ünïcode"},  // only ASCII letters change
        {"/usr/bin/..", ""},
        {"bad\xff", ""},
        {"   ", ""},
    };
    for (const auto& [raw, name] : cases) EXPECT_EQ(process_file_name(raw), name) << raw;
}

// The three spellings of sleep fall under one key, as do the two of bash. A blank and a lone slash
// have no file name and are skipped instead of being counted under an empty key.
TEST(ProcessCounts, FoldAsciiCaseAndSkipEmptyNames) {
    const std::vector<std::string> names = {"Sleep", "sleep", "SLEEP", "bash", " ", "/", "Bash"};
    EXPECT_EQ(count_process_names(names), (ProcessCounts{{"bash", 2}, {"sleep", 3}}));
}

// A name missing on one side counts as 0 there, so a start reads 0 to 1 and an end 1 to 0. Equal
// counts, such as code here, are left out.
TEST(ProcessCounts, ChangesListEveryDifferenceInByteOrder) {
    using C = ProcessChange;
    const ProcessCounts before = {{"b", 1}, {"code", 1}, {"sleep", 1}, {"zsh", 3}};
    const ProcessCounts now = {{"a", 1}, {"code", 1}, {"sleep", 2}, {"zsh", 2}};
    EXPECT_EQ(process_count_changes(before, now),
              (std::vector<C>{{"a", 0, 1}, {"b", 1, 0}, {"sleep", 1, 2}, {"zsh", 3, 2}}));
    EXPECT_TRUE(process_count_changes(now, now).empty());
}

// Counts whose names become equal are added, 1 + 2 = 3 for sleep, and the result is sorted by the
// normalised name: Z comes before a in the input but z ends up last.
TEST(ProcessApps, MergeNamesThatNormaliseAlikeAndDropZeroCounts) {
    const ProcessCounts counts = {{" Sleep", 1}, {"sleep", 2}, {"gone", 0}, {"  ", 4}, {"Z", 1}, {"a", 1}};
    EXPECT_EQ(apps_from_counts(counts), (std::vector<ProcessApp>{{"a", 1}, {"sleep", 3}, {"z", 1}}));
}

TEST(ProcessPublishing, SendsTheAppsAndTheSortedChangesOnlyWhenSomethingChanged) {
    WatchedProcesses w;
    EXPECT_EQ(system_state_topic(w.state, "process"), json::parse(R"({"supported":true,"apps":[]})"));
    // Storing a first snapshot is silent; only publishing sends events.
    store_process_snapshot(w.state, {{"bash", 1}});
    EXPECT_TRUE(w.sink->events().empty());

    publish_process_changes(w.state, {{"bash", 1}}, {});  // the stored apps, no change: nothing
    EXPECT_TRUE(w.sink->events().empty());

    // The changes are taken from the caller, not worked out from the stored apps: code appears in
    // the event although it was never stored. Names are normalised, the blank one is dropped and
    // the entries are sorted by name, but the two for code stay separate.
    publish_process_changes(w.state, {{"bash", 1}, {"sleep", 2}},
                            {{"Sleep", 1, 2}, {"  ", 0, 1}, {"code", 1, 0}, {"code", 2, 1}});
    ASSERT_EQ(w.sink->events().size(), 1u);
    const auto event = w.sink->events()[0];
    EXPECT_EQ(event.name, "system.process.changed");
    EXPECT_EQ(event.data, json::parse(R"({"supported":true,
        "apps":[{"name":"bash","instance_count":1},{"name":"sleep","instance_count":2}],
        "changes":[{"name":"code","previous_instance_count":1,"current_instance_count":0},
                   {"name":"code","previous_instance_count":2,"current_instance_count":1},
                   {"name":"sleep","previous_instance_count":1,"current_instance_count":2}]})"));
    // The topic keeps the new apps only. The changes belong to the event, so someone who asks
    // later sees the counts without them.
    EXPECT_EQ(system_state_topic(w.state, "process"),
              json::parse(R"({"supported":true,"apps":[{"name":"bash","instance_count":1},
                                                      {"name":"sleep","instance_count":2}]})"));
}

TEST(ProcessPoller, StoresTheFirstCountOfTheTreeWithoutAnEvent) {
    WatchedProcesses w;
    ProcessPoller poller(w.state, velkora::test::fixtures_dir() + "/resource/machine");
    // The counts are already there after construction, before any poll. They are the baseline for
    // the first comparison, so processes that were running beforehand are not announced as
    // started.
    EXPECT_EQ(poller.counts(),
              (ProcessCounts{{"cron", 1}, {"python3.11", 2}, {"sshd", 1}, {"systemd", 1}, {"velkoracore", 1}}));
    poller.poll();
    EXPECT_TRUE(w.sink->events().empty());
    // Five apps for six processes, because the two of python3.11 share one entry.
    EXPECT_EQ(system_state_topic(w.state, "process")->at("apps").size(), 5u);
}

// A proc folder that shows only the processes put into it: links to their real folders.
class ProcView {
public:
    // The folder has to exist before show() can put a link into it.
    ProcView() { fs::create_directories(dir_.path() / "proc"); }
    const fs::path& root() const { return dir_.path(); }
    // The link leads to the live folder, so the poller reads the process's real, current data, and
    // finds nothing behind the link once the process is gone. Showing the same process twice
    // throws, because the link exists already.
    void show(pid_t pid) {
        fs::create_directory_symlink("/proc/" + std::to_string(pid), dir_.path() / "proc" / std::to_string(pid));
    }

private:
    test::TempDir dir_;
};

// One element for each event, in the order sent. An event without changes makes at() throw and so
// fails the test.
std::vector<json> changes_of(const test::RecordingSink& sink) {
    std::vector<json> out;
    for (const auto& e : sink.events()) out.push_back(e.data.at("changes"));
    return out;
}

TEST(ProcessPoller, SeesASecondInstanceStartAndEveryInstanceEnd) {
    auto first = velkora::testing::detail::spawn({"sleep", "30"}, {});
    auto second = velkora::testing::detail::spawn({"sleep", "30"}, {});
    ASSERT_TRUE(first && second);
    velkora::testing::ChildProcess one(*first), two(*second);

    ProcView view;
    // Only the first process is visible when the poller takes its baseline. The second is running
    // already, but for the poller it starts when it is shown.
    view.show(one.pid());
    WatchedProcesses w;
    // `sleep` has run its program by the time its name reads so.
    for (int i = 0; i < 200 && platform::process_name("/", static_cast<std::uint32_t>(one.pid())) != "sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Built only after the wait above: a baseline taken before the child has run its program would
    // count it under another name, and the first poll would then report a change nobody made.
    ProcessPoller poller(w.state, view.root());
    EXPECT_EQ(poller.counts(), (ProcessCounts{{"sleep", 1}}));

    view.show(two.pid());
    poller.poll();
    const json one_to_two = json::parse(R"([{"name":"sleep","previous_instance_count":1,"current_instance_count":2}])");
    ASSERT_EQ(changes_of(*w.sink), std::vector<json>{one_to_two});
    EXPECT_EQ(w.sink->events()[0].data.at("apps"), json::parse(R"([{"name":"sleep","instance_count":2}])"));

    // Both end between two polls, so a single change from 2 to 0 is expected and not one for each
    // process. Their links stay in the view.
    one.stop();
    two.stop();
    poller.poll();
    ASSERT_EQ(changes_of(*w.sink).size(), 2u);
    EXPECT_EQ(changes_of(*w.sink)[1],
              json::parse(R"([{"name":"sleep","previous_instance_count":2,"current_instance_count":0}])"));
    // With no process left the apps are an empty array; the key doesn't disappear.
    EXPECT_EQ(w.sink->events()[1].data.at("apps"), json::array());
}

TEST(ProcessWatcher, PollsAfterEveryWaitAndSaysThatItPolls) {
    test::LogCapture logs;
    WatchedProcesses w;
    ProcView view;
    int waits = 0;
    // The callback takes the place of the pause between polls, so the test needs no real time. It
    // returns true twice and false the third time, which ends the run; the count of 3 shows that
    // it isn't asked again after that.
    run_process_watcher(w.state, view.root(), [&] { return ++waits < 3; });
    EXPECT_EQ(waits, 3);
    // Polling is how it works here, not a fault: an info record that names what it reads, no warning.
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{});
    const auto said = logs.with_message("process watcher polls the process list every 2 seconds");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].value("level", ""), "INFO");
    EXPECT_EQ(said[0].value("source", ""), (view.root() / "proc").string());
}

}  // namespace
}  // namespace velkora::resource
