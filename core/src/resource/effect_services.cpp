#include "resource/effect_services.hpp"

#include <algorithm>
#include <mutex>

namespace velkora::resource {

namespace {

class UnavailableScreen final : public ScreenService {
public:
    std::expected<std::vector<DisplayInfo>, std::string> enumerate_displays() override {
        return std::unexpected(std::string("Screen capture is not available"));
    }
    std::expected<std::unique_ptr<ScreenSubscription>, ScreenCaptureError> create_subscription(std::uint64_t) override {
        return std::unexpected(ScreenCaptureError{"Screen capture is not available"});
    }
    std::expected<bool, ScreenCaptureError> poll(ScreenSubscription&, const ScreenSampleRequest&) override {
        return std::unexpected(ScreenCaptureError{"Screen capture is not available"});
    }
};

class UnavailableAudio final : public AudioService {
public:
    bool has_capture(std::uint32_t) override { return false; }
    std::expected<void, std::string> start_capture(std::uint32_t) override {
        return std::unexpected(std::string("Audio capture is not available"));
    }
    std::expected<void, std::string> attach_capture(std::uint32_t) override {
        return std::unexpected(std::string("Audio capture is not available"));
    }
    void detach_capture(std::uint32_t) override {}
    // The whole span is overwritten with silence, so a caller that reuses its buffer does not go
    // on working with old samples.
    void read_samples(std::uint32_t, std::span<float> out) override { std::fill(out.begin(), out.end(), 0.0f); }
    std::optional<std::uint32_t> sample_rate(std::uint32_t) override { return std::nullopt; }
};

class UnavailableMedia final : public MediaService {
public:
    std::shared_ptr<const AlbumArt> current_album_art() override { return nullptr; }
};

// Holds one replaceable service. Callers receive their own shared pointer, so an instance fetched
// before a replacement stays alive and in use by them until they drop it; code that wants the
// newly installed one must call get() again.
template <class Service, class Unavailable>
class Slot {
public:
    std::shared_ptr<Service> get() {
        std::lock_guard lock(mutex_);
        if (!service_) service_ = std::make_shared<Unavailable>();
        return service_;
    }
    void set(std::shared_ptr<Service> service) {
        std::lock_guard lock(mutex_);
        service_ = service ? std::move(service) : std::make_shared<Unavailable>();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Service> service_;
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so the slot exists however early a caller asks for it.
Slot<ScreenService, UnavailableScreen>& screen_slot() {
    static Slot<ScreenService, UnavailableScreen> slot;
    return slot;
}
Slot<AudioService, UnavailableAudio>& audio_slot() {
    static Slot<AudioService, UnavailableAudio> slot;
    return slot;
}
Slot<MediaService, UnavailableMedia>& media_slot() {
    static Slot<MediaService, UnavailableMedia> slot;
    return slot;
}

}  // namespace

std::shared_ptr<ScreenService> screen_service() { return screen_slot().get(); }
std::shared_ptr<AudioService> audio_service() { return audio_slot().get(); }
std::shared_ptr<MediaService> media_service() { return media_slot().get(); }

void install_screen_service(std::shared_ptr<ScreenService> service) { screen_slot().set(std::move(service)); }
void install_audio_service(std::shared_ptr<AudioService> service) { audio_slot().set(std::move(service)); }
void install_media_service(std::shared_ptr<MediaService> service) { media_slot().set(std::move(service)); }

}  // namespace velkora::resource
