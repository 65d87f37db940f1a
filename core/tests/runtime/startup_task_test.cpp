/*
 * Runs the plugin initialization task with fake jobs and checks the events it publishes and the
 * status it leaves. A TaskRun supplies working jobs, a test replaces the one it wants to fail, and
 * run() returns when the task has ended, so the results can be read without waiting. The phases
 * are plugins, device discovery and extensions, in that order, and the tests show that a failure
 * in one leaves the later ones pending.
 */
#include "runtime/startup_task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::runtime {
namespace {

namespace asio = boost::asio;

// Runs the task to its end: the task on one context, its blocking jobs on another thread.
struct TaskRun {
    // Sink and status are shared with the task's context, so the test can still read them after
    // the task has gone.
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<api::SharedStartupStatus> status = std::make_shared<api::SharedStartupStatus>();
    // Plain integers are enough for the counters: the jobs change them on the blocking thread, and
    // the tests read them after run() has joined it.
    int inventory_reports = 0;
    int discovery_runs = 0;
    int extension_runs = 0;

    // The jobs hold a pointer to this TaskRun, so it must stay in place until run() returns. A
    // test may overwrite single jobs in the returned set before passing it on.
    StartupJobs working_jobs() {
        StartupJobs jobs;
        jobs.bootstrap_plugins = [this]() -> std::expected<void, std::string> {
            api::StartupProgress progress;
            progress.total = 1;
            api::report_import_progress(*status, *sink, progress);
            progress.completed = 1;
            progress.failed = 1;
            progress.last_error = "bad manifest";
            api::report_import_progress(*status, *sink, progress);
            // A plugin that failed to import does not fail the job. The phase still ends as
            // complete, and the failure shows only in the progress numbers and the last error.
            return {};
        };
        jobs.report_plugin_inventory = [this] { ++inventory_reports; };
        jobs.start_device_discovery = [this] {
            ++discovery_runs;
            (void)sink->emit("devices-changed", nlohmann::json::array());
        };
        jobs.start_enabled_extensions = [this]() -> std::expected<void, std::string> {
            ++extension_runs;
            return {};
        };
        return jobs;
    }

    void run(StartupJobs jobs) {
        asio::io_context task_context;
        asio::io_context blocking;
        // Without the guard blocking.run() could find no work and return before the task hands
        // over its first job, and that job would then never run.
        auto guard = asio::make_work_guard(blocking);
        std::thread pool([&] { blocking.run(); });
        StartupContext context{"/tmp/cfg", "All", sink, status, std::move(jobs)};
        // With detached, an exception that leaves the task is dropped, so the tests can see
        // failures only through the events and the status.
        asio::co_spawn(task_context, run_plugin_initialization(std::move(context), blocking.get_executor()),
                       asio::detached);
        // This returns once the task is done. Only then may the guard go, which lets the thread
        // run out of work and be joined; joining before the reset would wait forever.
        task_context.run();
        guard.reset();
        pool.join();
    }

    std::vector<std::string> plugin_states() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events())
            if (e.name == "startup-status-changed") out.push_back(e.data["plugins"]["state"].get<std::string>());
        return out;
    }
};

TEST(StartupTask, AFreshStatusHasThreePendingPhases) {
    api::SharedStartupStatus status;
    // Parsed values are compared, not texts, so the order of the members does not matter.
    EXPECT_EQ(api::startup_status_to_value(status.snapshot()), nlohmann::json::parse(R"({
        "deviceDiscovery":{"state":"pending"},"extensions":{"state":"pending"},"plugins":{"state":"pending"}})"));
}

TEST(StartupTask, RunsThePhasesInOrderAndPublishesEveryStep) {
    TaskRun run;
    run.run(run.working_jobs());
    // The whole list is compared, so an additional or missing event fails the test as well as a
    // wrong order. The two changes that the interfaces must hear of, plugins-changed and
    // devices-changed, lie between the status events of their phases.
    EXPECT_EQ(run.sink->names(), (std::vector<std::string>{
                                     "startup-status-changed",  // plugins running
                                     "startup-status-changed",  // import progress
                                     "startup-status-changed",  // import progress
                                     "startup-status-changed",  // plugins complete
                                     "plugins-changed",
                                     "startup-status-changed",  // discovery running
                                     "devices-changed",
                                     "startup-status-changed",  // discovery complete
                                     "startup-status-changed",  // extensions running
                                     "startup-status-changed",  // extensions complete
                                 }));
    const auto events = run.sink->events();
    EXPECT_EQ(events[4].data, nullptr);
    // Every event carries the whole status; the last progress report stays after the phase.
    EXPECT_EQ(events.back().data, nlohmann::json::parse(R"({
        "deviceDiscovery":{"state":"complete"},"extensions":{"state":"complete"},
        "plugins":{"state":"complete","progress":{"total":1,"completed":1,"succeeded":0,"failed":1,
                   "supportsRetry":false,"lastError":"bad manifest"}}})"));
    EXPECT_EQ(events[0].data["deviceDiscovery"]["state"], "pending");
    // The progress member is absent until the first import report, rather than present with zeros.
    EXPECT_FALSE(events[0].data["plugins"].contains("progress"));
    EXPECT_EQ(run.inventory_reports, 1);
    EXPECT_EQ(run.discovery_runs, 1);
    EXPECT_EQ(run.extension_runs, 1);
}

TEST(StartupTask, AFailedPluginJobEndsTheTaskWithItsText) {
    TaskRun run;
    auto jobs = run.working_jobs();
    // The returned text becomes the detail as it is. A thrown exception is treated differently and
    // gets a prefix, as the next test shows.
    jobs.bootstrap_plugins = []() -> std::expected<void, std::string> {
        return std::unexpected(std::string("Plugin init failed: no registry"));
    };
    run.run(std::move(jobs));
    // Just plugins running and plugins failed: after a failure plugins-changed is not sent either.
    EXPECT_EQ(run.sink->names(), (std::vector<std::string>{"startup-status-changed", "startup-status-changed"}));
    EXPECT_EQ(run.sink->events().back().data, nlohmann::json::parse(R"({
        "deviceDiscovery":{"state":"pending"},"extensions":{"state":"pending"},
        "plugins":{"state":"failed","detail":"Plugin init failed: no registry"}})"));
    EXPECT_EQ(run.inventory_reports, 0);
    EXPECT_EQ(run.discovery_runs, 0);
}

TEST(StartupTask, AJobThatThrowsFailsItsPhaseWithThePhasePrefix) {
    struct Case {
        int throwing_job;  // 0 plugins, 1 discovery, 2 extensions
        std::string phase;
        std::string detail;
        // The phases after the failing one, which must not have been started.
        std::vector<std::string> pending;
    };
    const Case cases[] = {
        {0, "plugins", "Plugin initialization task failed: job panicked: boom", {"deviceDiscovery", "extensions"}},
        {1, "deviceDiscovery", "Device discovery initialization failed: job panicked: boom", {"extensions"}},
        {2, "extensions", "Extension startup failed: job panicked: boom", {}},
    };
    for (const auto& c : cases) {
        TaskRun run;
        auto jobs = run.working_jobs();
        // It returns nothing, so it fits the discovery job directly. The other two jobs return
        // std::expected and need a wrapper, whose return statement is there for the type and is
        // not reached.
        auto boom = [] { throw std::runtime_error("boom"); };
        if (c.throwing_job == 0) jobs.bootstrap_plugins = [boom]() -> std::expected<void, std::string> { boom(); return {}; };
        if (c.throwing_job == 1) jobs.start_device_discovery = boom;
        if (c.throwing_job == 2)
            jobs.start_enabled_extensions = [boom]() -> std::expected<void, std::string> { boom(); return {}; };
        run.run(std::move(jobs));
        const auto last = run.sink->events().back().data;
        EXPECT_EQ(last[c.phase]["state"], "failed") << c.phase;
        // The detail is built from the phase's prefix, "job panicked: " and the exception's text,
        // here "boom".
        EXPECT_EQ(last[c.phase]["detail"], c.detail) << c.phase;
        for (const auto& p : c.pending) EXPECT_EQ(last[p]["state"], "pending") << c.phase << " " << p;
    }
}

TEST(StartupTask, ExtensionsThatDidNotStartFailTheLastPhaseWithTheirText) {
    test::LogCapture logs;
    TaskRun run;
    auto jobs = run.working_jobs();
    // Unlike the plugin job, an error returned here does get the phase's prefix, as the expected
    // detail below shows.
    jobs.start_enabled_extensions = [&run]() -> std::expected<void, std::string> {
        ++run.extension_runs;
        return std::unexpected(std::string("acme.ext: Failed to spawn extension thread: no threads"));
    };
    run.run(std::move(jobs));
    EXPECT_EQ(run.extension_runs, 1);
    const std::string detail = "Extension startup failed: acme.ext: Failed to spawn extension thread: no threads";
    // The whole object is compared, so the failed phase may carry no member besides state and
    // detail.
    EXPECT_EQ(run.sink->events().back().data["extensions"], (nlohmann::json{{"state", "failed"}, {"detail", detail}}));
    EXPECT_EQ(run.sink->events().back().data["deviceDiscovery"]["state"], "complete");
    // The failure is logged once, with the same full text that the status carries.
    const auto records = logs.with_message("extension startup failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["err"], detail);
    EXPECT_EQ(records[0]["level"], "ERROR");
}

TEST(StartupTask, APhaseStartClearsItsDetailAndThePluginsStartClearsProgress) {
    api::SharedStartupStatus status;
    test::RecordingSink sink;
    // These calls go straight to the status, without a task. After the first two the plugins phase
    // has both a detail and progress; starting it again must leave nothing but the running state.
    // Each call publishes one event, which makes three.
    update_startup_status(status, sink, StartupUpdate::plugins_failed, "first");
    api::report_import_progress(status, sink, api::StartupProgress{});
    update_startup_status(status, sink, StartupUpdate::plugins_started);
    EXPECT_EQ(sink.events().back().data["plugins"], nlohmann::json::parse(R"({"state":"running"})"));
    EXPECT_EQ(sink.events().size(), 3u);
}

}  // namespace
}  // namespace velkora::runtime
