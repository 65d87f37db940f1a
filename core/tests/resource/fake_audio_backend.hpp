#pragma once
// An audio layer for tests: endpoints, names, formats and the default output are set by the
// test; every built stream is kept so that the test can deliver samples and errors to it.

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_backend.hpp"

namespace velkora::test {

class FakeAudioBackend final : public platform::AudioBackend {
public:
    struct Stream {
        std::string endpoint;
        platform::AudioFlow flow;
        platform::AudioStreamFormat format;
        platform::AudioDataCallback on_data;
        platform::AudioErrorCallback on_error;
        bool playing = false;
        bool destroyed = false;
    };

    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<std::string, platform::AudioEndpointNames> names_of;
    std::map<std::string, platform::AudioStreamFormat> formats;  // missing: the format cannot be read
    std::optional<std::string> default_output;
    std::string fail_build;  // set: building fails with this text
    std::string fail_play;   // set: playing fails with this text
    // Run once, from the next build, with no lock of the back-end held.
    std::function<void()> during_next_build;

    std::vector<std::string> endpoints(platform::AudioFlow flow) override {
        return flow == platform::AudioFlow::capture ? inputs : outputs;
    }
    platform::AudioEndpointNames names(const std::string& endpoint, platform::AudioFlow) override {
        auto found = names_of.find(endpoint);
        return found == names_of.end() ? platform::AudioEndpointNames{} : found->second;
    }
    std::optional<std::string> default_render_endpoint() override {
        std::lock_guard lock(mutex_);
        return default_output;
    }
    void set_default_output(std::optional<std::string> endpoint) {
        std::lock_guard lock(mutex_);
        default_output = std::move(endpoint);
    }
    std::expected<platform::AudioStreamFormat, std::string> default_format(const std::string& endpoint,
                                                                           platform::AudioFlow) override {
        auto found = formats.find(endpoint);
        if (found == formats.end()) return std::unexpected(std::string("no format for ") + endpoint);
        return found->second;
    }
    std::expected<std::unique_ptr<platform::AudioCaptureStream>, std::string> build_capture(
        const std::string& endpoint, platform::AudioFlow flow, const platform::AudioStreamFormat& format,
        platform::AudioDataCallback on_data, platform::AudioErrorCallback on_error) override {
        if (auto hook = std::exchange(during_next_build, nullptr)) hook();
        if (!fail_build.empty()) return std::unexpected(fail_build);
        auto stream = std::make_shared<Stream>(Stream{endpoint, flow, format, std::move(on_data), std::move(on_error)});
        {
            std::lock_guard lock(mutex_);
            streams_.push_back(stream);
        }
        return std::make_unique<Handle>(stream, fail_play);
    }

    // Every stream built so far, oldest first.
    std::vector<std::shared_ptr<Stream>> streams() const {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    std::shared_ptr<Stream> last_stream() const {
        std::lock_guard lock(mutex_);
        return streams_.empty() ? nullptr : streams_.back();
    }

    // Hands interleaved samples to a stream as its audio thread would.
    template <class T>
    static void deliver(Stream& stream, const std::vector<T>& interleaved) {
        std::vector<std::byte> bytes(interleaved.size() * sizeof(T));
        std::memcpy(bytes.data(), interleaved.data(), bytes.size());
        stream.on_data(bytes);
    }

private:
    class Handle final : public platform::AudioCaptureStream {
    public:
        Handle(std::shared_ptr<Stream> stream, std::string fail_play) : stream_(std::move(stream)), fail_play_(std::move(fail_play)) {}
        ~Handle() override { stream_->destroyed = true; }
        std::expected<void, std::string> play() override {
            if (!fail_play_.empty()) return std::unexpected(fail_play_);
            stream_->playing = true;
            return {};
        }

    private:
        std::shared_ptr<Stream> stream_;
        std::string fail_play_;
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace velkora::test
