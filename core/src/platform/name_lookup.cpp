#include "platform/name_lookup.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "platform/stop_signal.hpp"
#include "platform/thread_name.hpp"

namespace velkora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait without a descriptor to poll (a queued lookup, a stop signal without one)
// sleeps before it asks again.
constexpr std::chrono::milliseconds kSlice{20};

}  // namespace

// The slots of the whole process and of every budget, under one mutex. Never destroyed: a left
// lookup may give its slot back while the process ends.
struct LookupSlots {
    std::mutex mutex;
    std::size_t in_flight = 0;

    static LookupSlots& instance() {
        static LookupSlots* const slots = new LookupSlots;
        return *slots;
    }

    bool try_take(LookupBudget* budget) {
        std::lock_guard lock(mutex);
        if (in_flight >= kProcessLookupLimit) return false;
        if (budget != nullptr && budget->in_flight_ >= budget->limit_) return false;
        ++in_flight;
        if (budget != nullptr) ++budget->in_flight_;
        return true;
    }

    void give_back(LookupBudget* budget) {
        std::lock_guard lock(mutex);
        --in_flight;
        if (budget != nullptr) --budget->in_flight_;
    }
};

std::size_t LookupBudget::in_flight() const {
    auto& slots = LookupSlots::instance();
    std::lock_guard lock(slots.mutex);
    return in_flight_;
}

std::size_t lookups_in_flight() {
    auto& slots = LookupSlots::instance();
    std::lock_guard lock(slots.mutex);
    return slots.in_flight;
}

// Shared by the asker and the lookup's thread.
struct NameLookup::State {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<LookupBudget> budget;
    NameResolver resolve;
    OwnedFd answered{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once the answer is in

    // Touched by the asker only.
    bool started = false;
    bool taken = false;

    std::mutex mutex;
    bool done = false;
    LookupAnswer answer;

    void finish(LookupAnswer result) {
        std::lock_guard lock(mutex);
        answer = std::move(result);
        done = true;
        if (answered.valid()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(answered.get(), &one, sizeof one);
        }
    }

    bool is_done() {
        std::lock_guard lock(mutex);
        return done;
    }

    // Starts the thread once a slot is free.
    void try_start(const std::shared_ptr<State>& self) {
        if (started || !LookupSlots::instance().try_take(budget.get())) return;
        started = true;
        auto thread = spawn_named_thread("name-lookup", [self] {
            LookupAnswer result = self->resolve ? self->resolve(self->host, self->port) : resolve_tcp(self->host, self->port);
            // The slot is free by the time the answer is in: an asker that has its answer can
            // start its next lookup at once, and a count taken then no longer holds this one.
            LookupSlots::instance().give_back(self->budget.get());
            self->finish(std::move(result));
        });
        if (thread) {
            thread->detach();
            return;
        }
        LookupSlots::instance().give_back(budget.get());
        finish(std::unexpected("failed to start a name lookup: " + thread.error()));
    }
};

NameLookup::NameLookup(std::string host, std::uint16_t port, std::shared_ptr<LookupBudget> budget,
                       NameResolver resolve)
    : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
    state_->port = port;
    state_->budget = std::move(budget);
    state_->resolve = std::move(resolve);
    state_->try_start(state_);
}

NameLookup::~NameLookup() = default;
NameLookup::NameLookup(NameLookup&&) noexcept = default;
NameLookup& NameLookup::operator=(NameLookup&&) noexcept = default;

bool NameLookup::ready() {
    state_->try_start(state_);
    return state_->started && state_->is_done();
}

int NameLookup::fd() const { return state_->started ? state_->answered.get() : -1; }

LookupAnswer NameLookup::take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done || state_->taken) return std::unexpected(std::string("no answer"));
    state_->taken = true;
    return std::move(state_->answer);
}

std::optional<LookupAnswer> NameLookup::wait(const StopSignal* stop, std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (ready()) return take();
        if (stop != nullptr && stop->requested()) return std::nullopt;
        std::chrono::milliseconds wait(INT_MAX);
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) return std::nullopt;
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        const int answer_fd = fd();
        const int stop_fd = stop != nullptr ? stop->fd() : -1;
        if (answer_fd < 0 || (stop != nullptr && stop_fd < 0)) wait = std::min(wait, kSlice);
        pollfd fds[2] = {{answer_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            // Nothing to poll on: fall back to a slice.
            ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kSlice).count()));
        }
    }
}

}  // namespace velkora::platform
