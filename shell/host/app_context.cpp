/*
 * Parses version texts and runs a context builder on a thread with a chosen stack size. The
 * builder, its asset table and its result travel in one BuildJob on the caller's stack; the new
 * thread fills in the result, and the caller reads it only after joining. Failures of either part
 * come back as error texts, including exceptions thrown by the builder.
 */
#include "host/app_context.hpp"

#include <pthread.h>

#include <charconv>
#include <exception>
#include <memory>
#include <new>

namespace velkora::shell {

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& config : windows)
        if (config.label == label) return &config;
    return nullptr;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    const auto fail = [&] { return std::unexpected("invalid semantic version: " + std::string(text)); };
    SemanticVersion version;
    std::string_view rest = text;
    // The build part is cut off first because it may itself contain "-": "1.2.3+a-b" has build
    // "a-b" and no pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (version.build.empty()) return fail();
        rest = rest.substr(0, plus);
    }
    // Only the first "-" separates, so later ones stay in the pre-release text. "1.2.3-rc.1+5"
    // leaves "1.2.3" here for the numbers.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (version.pre_release.empty()) return fail();
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        const std::string_view number = i < 2 ? rest.substr(0, dot) : rest;
        if (i < 2 && dot == std::string_view::npos) return fail();
        if (number.empty() || (number.size() > 1 && number.front() == '0')) return fail();
        // A number too large for 64 bits is reported through `error`; comparing `end` rejects
        // trailing characters such as the "x" of "3x".
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        if (error != std::errc{} || end != number.data() + number.size()) return fail();
        if (i < 2) rest = rest.substr(dot + 1);
    }
    return version;
}

namespace {

struct BuildJob {
    ContextBuilder build;
    const AssetTable* assets;
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
};

void* run_build_job(void* argument) {
    auto* job = static_cast<BuildJob*>(argument);
    // An exception leaving a thread's start function would end the process, so both handlers turn
    // it into a result.
    try {
        job->result = job->build(*job->assets);
    } catch (const std::exception& failure) {
        job->result = std::unexpected(std::string(failure.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_context_on_new_thread(
    ContextBuilder build, const AssetTable& assets, std::size_t stack_size) {
    BuildJob job{build, &assets};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_t thread;
    // If setting the stack size fails, the second call is skipped and there is no thread to join.
    const bool created = pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                         pthread_create(&thread, &attributes, run_build_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    // The join must come before any return from here on: the thread writes into `job`, a local
    // variable of this function.
    pthread_join(thread, nullptr);
    if (!job.result) return std::unexpected("failed to create the application context: " + job.result.error());
    // A member of a local variable is not moved implicitly, so without std::move the whole context
    // would be copied.
    return std::move(job.result);
}

}  // namespace velkora::shell
