/*
 * Merges udev events and logind's sleep signal into one blocking stream of notifications. Opening
 * sets up an eventfd, a filtered udev monitor and, if wanted and reachable, a bus subscription;
 * only the sleep part may fail without failing the whole. The consumer's thread then polls all of
 * them in next, which queues what arrived and hands it out one at a time, while close wakes it
 * through the eventfd. A second, in-memory source for tests does the same with a queue, a mutex
 * and a condition variable.
 */
#include "platform/device_change_source.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libudev.h>
#include <sdbus-c++/sdbus-c++.h>

namespace velkora::platform {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

std::string errno_text(int error) { return std::system_category().message(error); }

// The bus library gives its timeouts as absolute times on this same clock, so the two can be
// subtracted. 2 s and 5000 ns give 2000005.
std::uint64_t monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// D-Bus addresses escape bytes as a percent sign and two hex digits: "%2Ftmp" becomes "/tmp". A
// sequence that is cut short or not hex, such as "%2" at the end, is copied unchanged.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end != nullptr && *end == '\0') {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Probes by connecting and closing at once, since a socket file can outlive its server. An
// abstract name starts with a zero byte, already there from the zeroed address.
bool unix_socket_answers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // For an abstract socket every counted byte is part of the name, so no terminator is included;
    // a path counts its final zero. With two bytes before sun_path, path "/a" gives 2+0+2+1 = 5
    // and abstract "ab" gives 2+1+2+0 = 5.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return answers;
}

// Whether some entry of a D-Bus address list can be reached. A failed connection attempt of the
// bus library leaks its bus object, so local sockets that are plainly absent are found here
// first; other transports are left to the library.
bool bus_address_reachable(std::string_view addresses) {
    std::size_t start = 0;
    while (start <= addresses.size()) {
        auto end = addresses.find(';', start);
        if (end == std::string_view::npos) end = addresses.size();
        const std::string_view entry = addresses.substr(start, end - start);
        // For the last entry, end is the text's size, so start moves one past it and the loop
        // ends.
        start = end + 1;
        if (entry.empty()) continue;
        if (!entry.starts_with("unix:")) return true;
        std::string_view rest = entry.substr(5);
        bool unknown_form = true;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            const std::string_view pair = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (pair.starts_with("path=")) {
                unknown_form = false;
                if (unix_socket_answers(percent_decoded(pair.substr(5)), false)) return true;
            } else if (pair.starts_with("abstract=")) {
                unknown_form = false;
                if (unix_socket_answers(percent_decoded(pair.substr(9)), true)) return true;
            }
        }
        // A unix entry with neither key cannot be probed here, so it counts as reachable and the
        // library decides.
        if (unknown_form) return true;
    }
    return false;
}

std::string system_bus_address() {
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return address;
    return "unix:path=/run/dbus/system_bus_socket";
}

// After a successful open, one thread calls next; close may come from another and uses only the
// atomic flag and the eventfd.
class LinuxDeviceChangeSource final : public DeviceChangeSource {
public:
    // The proxy works through the connection and the monitor belongs to the udev context, so each
    // goes before what it depends on. The null checks also cover an open that stopped halfway.
    ~LinuxDeviceChangeSource() override {
        proxy_.reset();
        bus_.reset();
        if (monitor_ != nullptr) udev_monitor_unref(monitor_);
        if (udev_ != nullptr) udev_unref(udev_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    std::expected<void, std::string> open(const DeviceChangeSourceOptions& options) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return std::unexpected("eventfd: " + errno_text(errno));
        udev_ = udev_new();
        if (udev_ == nullptr) return std::unexpected("udev_new failed");
        // Without udevd nothing is sent to the "udev" group and the monitor would stay silent, so
        // the kernel's own events are used then.
        std::string source = options.uevent_source.value_or(
            std::filesystem::exists("/run/udev/control") ? std::string("udev") : std::string("kernel"));
        monitor_ = udev_monitor_new_from_netlink(udev_, source.c_str());
        if (monitor_ == nullptr) return std::unexpected("udev_monitor_new_from_netlink(" + source + ") failed");
        // Filters have to be added before receiving is enabled, which is when they are installed
        // on the socket.
        for (const char* subsystem : {"hidraw", "tty", "usb"}) {
            if (const int r = udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem, nullptr); r < 0)
                return std::unexpected(std::string("udev monitor filter ") + subsystem + ": " + errno_text(-r));
        }
        if (const int r = udev_monitor_enable_receiving(monitor_); r < 0)
            return std::unexpected("udev monitor: " + errno_text(-r));
        if (options.watch_sleep) open_sleep_watch(options.bus_address);
        else
            sleep_error_ = "sleep watch disabled";
        return {};
    }

    std::optional<DeviceChange> next() override {
        for (;;) {
            // Checked before the queue, so closing drops notifications that have not been handed
            // out.
            if (closed_.load()) return std::nullopt;
            if (!pending_.empty()) {
                const DeviceChange change = pending_.front();
                pending_.erase(pending_.begin());
                return change;
            }
            pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {udev_monitor_get_fd(monitor_), POLLIN, 0}, {-1, 0, 0}};
            int timeout_ms = -1;
            if (bus_) {
                // Asked for again on each pass, because the events and the deadline change as the
                // bus does its work. The largest value means no deadline and leaves poll waiting
                // without limit.
                const auto data = bus_->getEventLoopPollData();
                fds[2] = {data.fd, data.events, 0};
                if (data.timeout_usec != std::numeric_limits<std::uint64_t>::max()) {
                    const std::uint64_t now = monotonic_usec();
                    const std::uint64_t wait = data.timeout_usec > now ? data.timeout_usec - now : 0;
                    // Rounded up so that poll does not wake just before the deadline and spin:
                    // 1500 µs gives 2499 / 1000 = 2 ms. The cap keeps the value within int; waking
                    // early only runs the loop again.
                    timeout_ms = static_cast<int>(std::min<std::uint64_t>((wait + 999) / 1000, 60'000));
                }
            }
            const int n = ::poll(fds, bus_ ? 3 : 2, timeout_ms);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            // The eventfd is not read, so it stays readable after a close.
            if (fds[0].revents != 0 || closed_.load()) return std::nullopt;
            if (fds[1].revents & POLLIN) {
                // Drain what has arrived; any number of events counts as one change.
                bool any = false;
                while (udev_device* device = udev_monitor_receive_device(monitor_)) {
                    udev_device_unref(device);
                    any = true;
                }
                if (any) pending_.push_back(DeviceChange::devices_changed);
            }
            // Runs whatever poll reported, since an expired bus deadline needs processing too. A
            // sleep signal found here queues behind a device change from the same pass.
            if (bus_) process_bus();
        }
    }

    void close() override {
        // The flag stops later calls; the write wakes a poll that is already blocked.
        closed_.store(true);
        const std::uint64_t one = 1;
        if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    }

    std::optional<std::string> sleep_watch_error() const override { return sleep_error_; }
    bool sleep_watch_failed() const override { return sleep_failed_.load(); }

private:
    void open_sleep_watch(const std::optional<std::string>& address) {
        const std::string target = address.value_or(system_bus_address());
        if (!bus_address_reachable(target)) {
            // The failed flag stays false here: a machine without a bus is not a fault.
            sleep_error_ = "no D-Bus bus at " + target;
            return;
        }
        try {
            bus_ = address ? sdbus::createSessionBusConnectionWithAddress(*address) : sdbus::createSystemBusConnection();
            proxy_ = sdbus::createProxy(*bus_, kLogindService, kLogindPath);
            // The handler is run by processPendingRequest on the thread in next, which is why the
            // queue needs no lock.
            proxy_->uponSignal("PrepareForSleep").onInterface(kLogindManager).call([this](bool starting) {
                pending_.push_back(starting ? DeviceChange::suspending : DeviceChange::resumed);
            });
            proxy_->finishRegistration();
        } catch (const sdbus::Error& e) {
            proxy_.reset();
            bus_.reset();
            sleep_error_ = e.getMessage().empty() ? e.getName() : e.getMessage();
            sleep_failed_ = true;
        }
    }

    void process_bus() {
        try {
            // Each call handles at most one message and returns false when none is left.
            while (bus_->processPendingRequest()) {
            }
        } catch (const sdbus::Error& e) {
            // The bus went away: device changes go on without sleep and resume.
            proxy_.reset();
            // With the connection gone, next polls only the first two descriptors.
            bus_.reset();
            sleep_error_ = e.getMessage();
            sleep_failed_ = true;
        }
    }

    int wake_fd_ = -1;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::vector<DeviceChange> pending_;  // only touched by the thread in `next`
    std::optional<std::string> sleep_error_;
    std::atomic<bool> sleep_failed_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::unique_ptr<DeviceChangeSource>, std::string> open_device_change_source(
    const DeviceChangeSourceOptions& options) {
    auto source = std::make_unique<LinuxDeviceChangeSource>();
    // On failure the source's destructor releases whatever was already opened.
    if (auto opened = source->open(options); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<DeviceChangeSource>(std::move(source));
}

void FakeDeviceChangeSource::push(DeviceChange change) {
    std::lock_guard lock(mutex_);
    queue_.push_back(change);
    changed_.notify_all();
}

bool FakeDeviceChangeSource::wait_until_waiting(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The flag alone is not enough: just after a push it is still true until the consumer wakes,
    // so the queue must be empty as well. Closing also ends the wait with true; a timeout gives
    // false.
    return changed_.wait_for(lock, timeout, [&] { return closed_ || (waiting_ && queue_.empty()); });
}

std::optional<DeviceChange> FakeDeviceChangeSource::next() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    // Consumer and test wait on the same condition variable, so all are notified and each checks
    // its own condition.
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    waiting_ = false;
    // As in the real source, closing wins over changes still queued.
    if (closed_) return std::nullopt;
    const DeviceChange change = queue_.front();
    queue_.pop_front();
    return change;
}

void FakeDeviceChangeSource::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace velkora::platform
