/*
 * Checks the JSON text that startup status and startup progress turn into, and that a cloned
 * progress keeps its own strings. A struct goes through a converter to a json::Value and then
 * through compact_status to one string, so a single comparison covers key names, nesting and
 * absent keys. The expected texts list keys in byte order, not in the order of the struct's
 * members.
 */
#include "api/startup_status.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace velkora::api {
namespace {

std::string compact_status(const json::Value& v) { return json::write_compact(v); }

TEST(StartupStatusWriter, FreshStatusHasOnlyPendingStates) {
    EXPECT_EQ(compact_status(startup_status_to_value(StartupStatus{})),
              R"({"deviceDiscovery":{"state":"pending"},"extensions":{"state":"pending"},"plugins":{"state":"pending"}})");
}

TEST(StartupStatusWriter, WritesDetailAndProgressOnlyWhenPresent) {
    StartupStatus status;
    // Plugins get progress without detail and device discovery gets detail without progress, so an
    // unset part written as null would break the match.
    status.plugins = {StartupPhaseState::Running, std::nullopt,
                      StartupProgress{3, 1, 1, 0, false, "com.acme.wave", std::nullopt}};
    status.device_discovery = {StartupPhaseState::Failed, "Device scan failed", std::nullopt};
    status.extensions = {StartupPhaseState::Complete, std::nullopt, std::nullopt};
    EXPECT_EQ(compact_status(startup_status_to_value(status)),
              R"({"deviceDiscovery":{"detail":"Device scan failed","state":"failed"},)"
              R"("extensions":{"state":"complete"},)"
              R"("plugins":{"progress":{"completed":1,"currentPluginId":"com.acme.wave","failed":0,"succeeded":1,)"
              R"("supportsRetry":false,"total":3},"state":"running"}})");
}

TEST(StartupProgressWriter, WritesExactlyTheCountsWhenNoTextIsSet) {
    const auto value = startup_progress_to_value(StartupProgress{5, 2, 1, 1, true, std::nullopt, std::nullopt});
    EXPECT_EQ(compact_status(value), R"({"completed":2,"failed":1,"succeeded":1,"supportsRetry":true,"total":5})");
    // The compact text shows 5 alike for signed and unsigned numbers, so the number kind has to be
    // checked on the value itself.
    for (const auto& key : {"total", "completed", "succeeded", "failed"}) EXPECT_TRUE(value.at(key).is_number_unsigned()) << key;

    const StartupProgress with_texts{5, 5, 4, 1, false, "p", "Import failed: bad manifest"};
    EXPECT_EQ(compact_status(startup_progress_to_value(with_texts)),
              R"({"completed":5,"currentPluginId":"p","failed":1,"lastError":"Import failed: bad manifest",)"
              R"("succeeded":4,"supportsRetry":false,"total":5})");
}

TEST(StartupProgressCopy, OwnsItsTexts) {
    // Strings of 64 characters do not fit the inline buffer of the usual std::string, so a clone
    // that shared heap storage would show the changes made below.
    StartupProgress original{1, 0, 0, 0, false, std::string(64, 'p'), std::string(64, 'e')};
    const StartupProgress copy = clone_startup_progress(original);
    original.current_plugin_id->assign("changed");
    original.last_error.reset();
    EXPECT_EQ(copy.current_plugin_id, std::string(64, 'p'));
    EXPECT_EQ(copy.last_error, std::string(64, 'e'));
}

}  // namespace
}  // namespace velkora::api
