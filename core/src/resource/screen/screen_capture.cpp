/*
 * Serves screen colours to many subscriptions while sharing one capturer per pair of screen and
 * method. A poll first checks the display power: dark displays get a black frame without touching
 * the capturers. Otherwise it takes the registry mutex, catches up with changed settings, grabs,
 * stores the frame in the subscription and samples it. Setters that make capturers obsolete empty
 * the registry and then advance the generation, which tells each subscription to fetch a capturer
 * again on its next live poll.
 */
#include "resource/screen/screen_capture.hpp"

#include <algorithm>

#include "resource/screen/sampling.hpp"
#include "resource/screen/x11_capture.hpp"

namespace velkora::resource::screen {

// One consumer's handle. Used by one thread at a time; only the registry's use counts are
// shared, and they change under the registry's mutex.
class ScreenCapture::Subscription final : public ScreenSubscription {
public:
    Subscription(std::shared_ptr<ScreenCapture> owner, std::uint64_t screen_index)
        : owner(std::move(owner)), screen_index(screen_index) {}
    // The shared owner keeps the service alive until this count is given back.
    ~Subscription() override { owner->release(*this); }

    std::shared_ptr<ScreenCapture> owner;
    // The black frame served while the displays are off or dimmed.
    std::vector<std::uint8_t> blank;
    std::uint64_t blank_stride = 0;
    std::uint32_t blank_width = 0;
    std::uint32_t blank_height = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    // Whether the last poll found the displays dark, and the settings generation the black frame
    // was made for: while both hold, the stored frame is that black frame.
    bool dark = false;
    // Kept apart from `generation`, which follows the capturer: a change made while the displays
    // are dark must still be noticed by the first live poll afterwards.
    std::uint64_t blank_generation = 0;
    ScreenFrameStore store;
    std::uint64_t screen_index;
    std::uint64_t generation = 0;
    CaptureMethod method = CaptureMethod::Dxgi;
    // The registry entry this subscription is counted in (its serial; 0: none). A subscription
    // counts once in an entry however often it comes back to it, and a release only gives back
    // a count that it holds, so the use counts stay exact across re-creations.
    std::uint64_t counted_in = 0;
};

ScreenCapture::ScreenCapture(Options options)
    : settings_(std::move(options.clock)),
      backend_(std::move(options.backend)),
      power_(options.power != nullptr ? *options.power : process_display_power()) {}

ScreenCapture::~ScreenCapture() = default;

std::shared_ptr<ScreenCapture> ScreenCapture::create(Options options) {
    // The service must be owned by a shared_ptr, because create_subscription calls
    // shared_from_this.
    return std::shared_ptr<ScreenCapture>(new ScreenCapture(std::move(options)));
}

std::expected<std::vector<DisplayInfo>, std::string> ScreenCapture::enumerate_displays() {
    // Runs without the registry mutex, so a back-end can be asked for its displays while another
    // thread is grabbing.
    auto displays = backend_->enumerate_displays();
    if (!displays) return std::unexpected(displays.error().display_text());
    return std::move(*displays);
}

// ---- the registry ---------------------------------------------------------------------------------

void ScreenCapture::count_user(Entry& entry, Subscription& subscription) {
    // The caller holds registry_mutex_. Repeated calls for the same entry change nothing, which
    // lets poll call this before every grab.
    if (subscription.counted_in == entry.serial) return;
    ++entry.use_count;
    subscription.counted_in = entry.serial;
}

std::expected<void, ScreenCaptureError> ScreenCapture::get_or_create_capturer(CaptureMethod method,
                                                                              Subscription& subscription) {
    // The caller must hold registry_mutex_, as the lookup, the insertion and the serial are not
    // protected here.
    const Key key{subscription.screen_index, method};
    if (auto it = registry_.find(key); it != registry_.end()) {
        count_user(it->second, subscription);
        return {};
    }
    // Created before the registry is touched, so a failure leaves no entry without a capturer.
    auto capturer = backend_->create_capturer(method, subscription.screen_index, settings_);
    if (!capturer) return std::unexpected(capturer.error());
    Entry& entry = registry_[key];
    entry.capturer = std::move(*capturer);
    // A new serial for each creation makes counts held in an earlier entry under the same key
    // recognisably stale.
    entry.serial = next_serial_++;
    count_user(entry, subscription);
    return {};
}

void ScreenCapture::release(Subscription& subscription) {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find({subscription.screen_index, subscription.method});
    // A different serial means that the entry was re-created since this subscription was counted;
    // lowering its count would take away another subscription's use.
    if (it == registry_.end() || it->second.serial != subscription.counted_in) return;
    // The last user removes the entry, which also destroys the capturer.
    if (it->second.use_count >= 2)
        --it->second.use_count;
    else
        registry_.erase(it);
}

void ScreenCapture::clear_registry() {
    // Taking the mutex waits for a running grab, so no capturer is destroyed while in use.
    // Subscriptions keep their old counted_in, which no later entry matches.
    std::lock_guard lock(registry_mutex_);
    registry_.clear();
}

std::vector<ScreenCapture::CapturerEntry> ScreenCapture::capturers() const {
    std::lock_guard lock(registry_mutex_);
    std::vector<CapturerEntry> out;
    for (const auto& [key, entry] : registry_) out.push_back({key.first, key.second, entry.use_count, entry.serial});
    return out;
}

// ---- settings -----------------------------------------------------------------------------------

void ScreenCapture::set_capture_method(CaptureMethod method) {
    // The generation comes last: a poll that sees the new number then also finds the new method
    // and a registry without the old capturers. Setting the current method again restarts the
    // capturers too.
    settings_.store_method(method);
    clear_registry();
    settings_.advance_generation();
}

void ScreenCapture::set_capture_fps(std::uint64_t fps) {
    // Neither the registry nor the generation changes, because capturers read the rate from the
    // settings. Clamping precedes the cast, so 300 becomes 60 instead of losing its upper bits.
    settings_.store_fps(static_cast<std::uint8_t>(std::clamp<std::uint64_t>(fps, 1, 60)));
}

void ScreenCapture::set_capture_max_pixels(std::uint32_t pixels) {
    const std::uint32_t snapped = snap_capture_pixels(pixels);
    // Compares snapped values: with a budget of 2304, asking for 2500 snaps to 2304 again and
    // leaves the capturers running.
    if (settings_.exchange_max_pixels(snapped) == snapped) return;
    clear_registry();
    settings_.advance_generation();
}

void ScreenCapture::apply_config(const api::ScreenCaptureConfigDto& config) {
    set_capture_max_pixels(config.max_pixels);
    set_capture_fps(config.fps);
    // An unknown method name is ignored and the current method stays, while the pixel budget and
    // the rate have already been applied.
    if (auto method = parse_capture_method(config.method)) set_capture_method(*method);
}

api::ScreenCaptureConfigDto ScreenCapture::config() const {
    return {capture_max_pixels(), capture_fps(), std::string(capture_method_name(capture_method()))};
}

// ---- subscriptions --------------------------------------------------------------------------------

std::expected<std::unique_ptr<ScreenSubscription>, resource::ScreenCaptureError> ScreenCapture::create_subscription(
    std::uint64_t screen_index) {
    // Declared before the lock on purpose. On a failed return the lock is released first, and only
    // then does the subscription's destructor call release, which takes the same mutex.
    auto subscription = std::make_unique<Subscription>(shared_from_this(), screen_index);
    std::lock_guard lock(registry_mutex_);
    subscription->method = settings_.method();
    if (auto made = get_or_create_capturer(subscription->method, *subscription); !made)
        return std::unexpected(made.error().to_service_error());
    subscription->generation = settings_.generation();
    return subscription;
}

void ScreenCapture::blank_screen_frame(Subscription& s) {
    // Read before the budget. If the budget changes in between, the recorded generation is the
    // older one and the next dark poll makes the frame again; the other order could keep an
    // outdated size.
    s.blank_generation = settings_.generation();
    // If the query fails or the screen is not listed, the last known size stays, or 1×1 when there
    // was none.
    if (auto displays = backend_->enumerate_displays()) {
        for (const DisplayInfo& d : *displays)
            if (d.index == s.screen_index) {
                s.source_width = d.width;
                s.source_height = d.height;
                break;
            }
    }
    s.source_width = std::max(s.source_width, 1u);
    s.source_height = std::max(s.source_height, 1u);
    // 1920×1080 under a budget of 2304 becomes 60×33, so the black frame has a stride of 240 and
    // 7920 bytes.
    std::tie(s.blank_width, s.blank_height) = settings_.fit(s.source_width, s.source_height);
    s.blank_stride = std::uint64_t{s.blank_width} * 4;
    s.blank.assign(s.blank_stride * s.blank_height, 0);
}

std::expected<bool, resource::ScreenCaptureError> ScreenCapture::poll(ScreenSubscription& handle,
                                                                      const ScreenSampleRequest& request) {
    auto* subscription = dynamic_cast<Subscription*>(&handle);
    // Checked before use, since the handle's screen and counts have meaning only in the registry
    // of its own service.
    if (subscription == nullptr || subscription->owner.get() != this)
        return std::unexpected(resource::ScreenCaptureError{"the subscription belongs to another screen service"});
    Subscription& s = *subscription;

    power_.ensure_monitor();
    const std::uint8_t power = power_.state();
    if (power == kDisplayOff || power == kDisplayDimmed) {
        // The black frame is made when the displays go dark, and again when the pixel budget
        // changes meanwhile; the polls in between sample the frame already stored.
        bool changed = false;
        if (!s.dark || s.blank_generation != settings_.generation()) {
            blank_screen_frame(s);
            const CapturedFrame black{s.blank, {}, s.blank_stride, s.blank_width, s.blank_height, s.source_width,
                                      s.source_height};
            // If the new black frame equals the stored one, `changed` stays false and the
            // request's cache can still answer.
            changed = store_screen_frame(s.store, black);
            s.dark = true;
        }
        return sample_screen_grid(s.store, changed, request);
    }
    s.dark = false;

    // Held through the grab, so capturers shared by several subscriptions run one grab at a time.
    std::lock_guard lock(registry_mutex_);
    const std::uint64_t generation = settings_.generation();
    const CaptureMethod method = settings_.method();
    if (generation != s.generation || method != s.method) {
        // Every change of the generation emptied the registry, so nothing of the old method is
        // left to give back.
        if (auto made = get_or_create_capturer(method, s); !made)
            return std::unexpected(made.error().to_service_error());
        // Updated only after success, so a failed creation is tried again by the next poll.
        s.method = method;
        s.generation = generation;
        // Makes the first frame of the new capturer count as changed, even with equal pixels.
        s.store.has_frame = false;
    }
    const Key key{s.screen_index, s.method};
    // The second attempt lets a capturer created in the first one be used within the same poll.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto it = registry_.find(key);
        if (it == registry_.end()) {
            if (attempt == 1) return false;
            if (auto made = get_or_create_capturer(s.method, s); !made)
                return std::unexpected(made.error().to_service_error());
            s.store.has_frame = false;
            continue;
        }
        // Another subscription may have replaced the entry. If A and B share serial 5 and A's
        // failure leads to serial 6 with count 1, B's next poll arrives here and raises it to 2.
        count_user(it->second, s);
        auto frame = it->second.capturer->grab();
        if (frame) {
            const bool changed = store_screen_frame(s.store, *frame);
            return sample_screen_grid(s.store, changed, request);
        }
        // Other errors leave the capturer in place for the next poll; only InvalidState calls for
        // a new one.
        if (frame.error().kind != ScreenCaptureError::Kind::InvalidState)
            return std::unexpected(frame.error().to_service_error());
        const resource::ScreenCaptureError error = frame.error().to_service_error();
        // Removed on the second failure too, so the next poll starts with a fresh capturer.
        registry_.erase(it);
        if (attempt == 1) return std::unexpected(error);
        if (auto made = get_or_create_capturer(s.method, s); !made)
            return std::unexpected(made.error().to_service_error());
        s.store.has_frame = false;
    }
    return false;
}

// ---- the process's service --------------------------------------------------------------------------

std::shared_ptr<ScreenCapture> process_screen_capture() {
    // Never destroyed: device runners may poll until the process ends.
    static const auto* service =
        new std::shared_ptr<ScreenCapture>(ScreenCapture::create({x11_capture_backend(), nullptr, util::steady_clock()}));
    return *service;
}

json::Value displays_to_value(const std::vector<DisplayInfo>& displays) {
    json::Value out = json::Value::array();
    for (const DisplayInfo& d : displays) out.push_back(json::to_value(d));
    return out;
}

std::expected<json::Value, std::string> get_displays_value(ScreenService& service) {
    auto displays = service.enumerate_displays();
    // A failed query passes its text on, whereas an empty list of displays becomes an empty array.
    if (!displays) return std::unexpected(std::move(displays.error()));
    return displays_to_value(*displays);
}

}  // namespace velkora::resource::screen
