// The audio layer on libpulse with its threaded main loop. One context per process talks to the
// sound server; every stream callback runs on the main loop's thread with the loop's lock held,
// and every call from other threads takes that lock for its work.

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "platform/audio_backend.hpp"

namespace velkora::platform {

std::string_view audio_sample_format_name(AudioSampleFormat format) {
    // Indexed by the enumerator's numeric value, so the order must follow the enum, and a new
    // format needs its name at the same place.
    static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64",  "U8",    "U16",   "U24",
                                                 "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
    return names[static_cast<std::size_t>(format)];
}

namespace {

constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;  // how often a capture delivers samples

std::optional<std::string> non_empty(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
}

class LoopLock {
public:
    // The loop's own thread must not take this lock, a rule of libpulse. Data and error callbacks
    // run on that thread, so they must not call a method that locks, nor destroy their stream.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// A machine without a sound server.
class NoSoundServer final : public AudioBackend {
public:
    // The reason is kept because each later request for a format or a capture answers with it; the
    // listing methods simply come back empty.
    explicit NoSoundServer(std::string reason) : reason_(std::move(reason)) {}
    std::vector<std::string> endpoints(AudioFlow) override { return {}; }
    AudioEndpointNames names(const std::string&, AudioFlow) override { return {}; }
    std::optional<std::string> default_render_endpoint() override { return std::nullopt; }
    std::expected<AudioStreamFormat, std::string> default_format(const std::string&, AudioFlow) override {
        return std::unexpected(reason_);
    }
    std::expected<std::unique_ptr<AudioCaptureStream>, std::string> build_capture(const std::string&, AudioFlow,
                                                                                 const AudioStreamFormat&,
                                                                                 AudioDataCallback,
                                                                                 AudioErrorCallback) override {
        return std::unexpected(reason_);
    }

private:
    std::string reason_;
};

class PulseBackend;

// A recording stream tied to its backend. Sharing ownership of the backend keeps the loop and the
// context alive until the stream is gone, even if everyone else has dropped them. The owner calls
// connect first, which leaves the stream paused, and then play; samples and later failures arrive
// through the two callbacks on the loop's thread.
class PulseCaptureStream final : public AudioCaptureStream {
public:
    PulseCaptureStream(std::shared_ptr<PulseBackend> backend, AudioDataCallback on_data, AudioErrorCallback on_error,
                       std::size_t frame_bytes)
        : backend_(std::move(backend)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          frame_bytes_(frame_bytes) {}
    ~PulseCaptureStream() override;

    // Loop lock held by the caller.
    std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& pa_format);
    std::expected<void, std::string> play() override;

private:
    static void on_state(pa_stream* stream, void* userdata);
    static void on_read(pa_stream* stream, std::size_t, void* userdata);
    void detach();

    std::shared_ptr<PulseBackend> backend_;
    AudioDataCallback on_data_;
    AudioErrorCallback on_error_;
    std::size_t frame_bytes_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;  // loop thread only, after connect
};

// Owns the loop and the context, and turns libpulse's asynchronous requests into calls that wait.
// A method takes the loop lock, starts an operation and sleeps in wait(), which gives the lock up
// meanwhile; the callbacks fill in the result and signal. The object must be held by a shared_ptr,
// since build_capture passes shared ownership to the stream.
class PulseBackend final : public AudioBackend, public std::enable_shared_from_this<PulseBackend> {
public:
    PulseBackend() = default;
    ~PulseBackend() override {
        // connect() can fail at any step, so the loop or the context may not exist here.
        if (loop_ == nullptr) return;
        if (context_ != nullptr) {
            {
                LoopLock lock(loop_);
                // The callbacks go first, because disconnecting changes the state and would
                // otherwise call back into an object that is being destroyed.
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        // The lock has to be released by now: stopping waits for the loop's thread to finish, and
        // that thread needs the lock to do so.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    std::expected<void, std::string> connect() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return std::unexpected(std::string("cannot create the audio main loop"));
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velkora");
        if (context_ == nullptr) return std::unexpected(std::string("cannot create the audio context"));
        pa_context_set_state_callback(context_, &PulseBackend::on_context_state, this);
        if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(std::string("cannot start the audio main loop"));

        // The loop's thread is running from here on, so the context may be touched only with the
        // lock held.
        LoopLock lock(loop_);
        // With this flag a missing server is reported as an error instead of being started.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(error_text());
        // Without the timer a server that accepts the connection but never answers would keep the
        // wait below from ending.
        pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout,
                                                     &PulseBackend::on_connect_timeout, this);
        pa_context_state_t state;
        // A signal says merely that something happened, so the state is read afresh after each
        // wake-up. The loop ends when the context is ready, has failed or has run out of time.
        while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
               !connect_timed_out_)
            pa_threaded_mainloop_wait(loop_);
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        if (connect_timed_out_) return std::unexpected(std::string("the sound server did not answer"));
        if (state != PA_CONTEXT_READY) return std::unexpected(error_text());

        // The subscription comes before the first reading of the defaults, so a change between the
        // two is not missed.
        pa_context_set_subscribe_callback(context_, &PulseBackend::on_subscription, this);
        if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(op);
        // Waiting here means that the default output, if the server names one, is known before
        // connect returns.
        wait(pa_context_get_server_info(context_, &PulseBackend::on_server_info, this));
        return {};
    }

    std::vector<std::string> endpoints(AudioFlow flow) override {
        std::vector<std::string> ids;
        LoopLock lock(loop_);
        if (flow == AudioFlow::render) {
            query<pa_sink_info>([&](pa_sink_info_cb_t cb, void* ud) { return pa_context_get_sink_info_list(context_, cb, ud); },
                                [&](const pa_sink_info& info) { ids.emplace_back(info.name); });
        } else {
            query<pa_source_info>(
                [&](pa_source_info_cb_t cb, void* ud) { return pa_context_get_source_info_list(context_, cb, ud); },
                [&](const pa_source_info& info) {
                    // Monitors of outputs are left out of the inputs; they are reached through the
                    // output itself, as build_capture does for the render flow.
                    if (info.monitor_of_sink == PA_INVALID_INDEX) ids.emplace_back(info.name);
                });
        }
        return ids;
    }

    AudioEndpointNames names(const std::string& endpoint, AudioFlow flow) override {
        AudioEndpointNames names;
        // The strings belong to libpulse and are valid during the callback alone, so they are
        // copied here. An unknown endpoint never gets this far and leaves all names unset.
        auto take = [&names](const char* description, pa_proplist* properties) {
            names.description = non_empty(description);
            names.friendly_name = non_empty(pa_proplist_gets(properties, PA_PROP_DEVICE_DESCRIPTION));
            names.adapter_name = non_empty(pa_proplist_gets(properties, PA_PROP_DEVICE_PRODUCT_NAME));
            if (!names.adapter_name) names.adapter_name = non_empty(pa_proplist_gets(properties, "alsa.card_name"));
        };
        LoopLock lock(loop_);
        if (flow == AudioFlow::render)
            query_sink(endpoint, [&](const pa_sink_info& info) { take(info.description, info.proplist); });
        else
            query_source(endpoint, [&](const pa_source_info& info) { take(info.description, info.proplist); });
        return names;
    }

    std::optional<std::string> default_render_endpoint() override {
        // This mutex guards the cached name apart from the loop lock, so the question is answered
        // without waiting for the loop or the server.
        std::lock_guard lock(default_mutex_);
        return default_sink_;
    }

    std::expected<AudioStreamFormat, std::string> default_format(const std::string& endpoint, AudioFlow flow) override {
        std::optional<pa_sample_spec> pa_format;
        LoopLock lock(loop_);
        bool found = flow == AudioFlow::render
                         ? query_sink(endpoint, [&](const pa_sink_info& info) { pa_format = info.sample_spec; })
                         : query_source(endpoint, [&](const pa_source_info& info) { pa_format = info.sample_spec; });
        if (!found || !pa_format) return std::unexpected(error_text());
        // Rate and channel count are the device's own, but the sample type is F32 whatever the
        // device uses: build_capture accepts no other, and the server converts.
        return AudioStreamFormat{pa_format->rate, pa_format->channels, AudioSampleFormat::F32};
    }

    std::expected<std::unique_ptr<AudioCaptureStream>, std::string> build_capture(
        const std::string& endpoint, AudioFlow flow, const AudioStreamFormat& format, AudioDataCallback on_data,
        AudioErrorCallback on_error) override {
        if (format.sample_format != AudioSampleFormat::F32)
            return std::unexpected("cannot record " + std::string(audio_sample_format_name(format.sample_format)));
        pa_sample_spec pa_format{PA_SAMPLE_FLOAT32NE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
        // The channel count is checked before the cast: 257 would shrink to 1 in eight bits and
        // pass as a valid format.
        if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&pa_format))
            return std::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));

        LoopLock lock(loop_);
        std::string source = endpoint;
        // An output cannot be recorded directly; its monitor source carries what is played on it.
        if (flow == AudioFlow::render) {
            std::optional<std::string> monitor;
            query_sink(endpoint, [&](const pa_sink_info& info) { monitor = non_empty(info.monitor_source_name); });
            if (!monitor) return std::unexpected(error_text());
            source = *monitor;
        }
        auto stream = std::make_unique<PulseCaptureStream>(shared_from_this(), std::move(on_data), std::move(on_error),
                                                           pa_frame_size(&pa_format));
        // When connect fails it leaves no stream behind, so the destructor that runs on this
        // return has nothing to detach.
        if (auto connected = stream->connect(source, pa_format); !connected) return std::unexpected(connected.error());
        return stream;
    }

    // Loop lock held by the caller.
    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }
    void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
    void wait_signal() const { pa_threaded_mainloop_wait(loop_); }
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // Waits for the operation to end; false when it could not be started.
    bool wait(pa_operation* op) const {
        // libpulse gives null when the request could not be sent, for example when the context is
        // no longer connected.
        if (op == nullptr) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait_signal();
        pa_operation_unref(op);
        return true;
    }

private:
    template <class Info>
    struct Collector {
        const PulseBackend* self;
        std::function<void(const Info&)> on_info;
        bool found = false;
        bool failed = false;
    };

    template <class Info>
    static void collect(pa_context*, const Info* info, int eol, void* userdata) {
        auto* c = static_cast<Collector<Info>*>(userdata);
        // `eol` is 0 for an entry, positive after the last one and negative on an error. Both ends
        // of the list wake the waiting thread, and an error also spoils entries that came before
        // it.
        if (eol < 0) c->failed = true;
        if (eol != 0) {
            c->self->signal();
            return;
        }
        if (info != nullptr) {
            c->found = true;
            c->on_info(*info);
        }
    }

    // Runs an info query to its end; true when it gave at least one entry.
    template <class Info, class Start>
    bool query(Start&& start, std::function<void(const Info&)> on_info) {
        // The collector can live on the stack because wait() does not return while the operation
        // is running, so no callback uses it afterwards.
        Collector<Info> collector{this, std::move(on_info)};
        if (!wait(start(&PulseBackend::collect<Info>, &collector))) return false;
        return collector.found && !collector.failed;
    }

    bool query_sink(const std::string& name, std::function<void(const pa_sink_info&)> on_info) {
        return query<pa_sink_info>(
            [&](pa_sink_info_cb_t cb, void* ud) { return pa_context_get_sink_info_by_name(context_, name.c_str(), cb, ud); },
            std::move(on_info));
    }
    bool query_source(const std::string& name, std::function<void(const pa_source_info&)> on_info) {
        return query<pa_source_info>(
            [&](pa_source_info_cb_t cb, void* ud) {
                return pa_context_get_source_info_by_name(context_, name.c_str(), cb, ud);
            },
            std::move(on_info));
    }

    // Besides connect(), this wakes a thread waiting for an operation that was cancelled because
    // the connection broke; otherwise it would sleep on.
    static void on_context_state(pa_context*, void* userdata) { static_cast<PulseBackend*>(userdata)->signal(); }

    static void on_connect_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<PulseBackend*>(userdata);
        self->connect_timed_out_ = true;
        self->signal();
    }

    static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseBackend*>(userdata);
        // A failed request gives no info, and the default known so far is kept.
        if (info != nullptr) {
            std::lock_guard lock(self->default_mutex_);
            self->default_sink_ = non_empty(info->default_sink_name);
        }
        self->signal();
    }

    // A change of the server's defaults: read them again, without waiting here.
    static void on_subscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        // This runs on the loop's thread, where waiting would block the very thread that has to
        // deliver the answer. Dropping the reference does not cancel the request.
        if (pa_operation* op = pa_context_get_server_info(context, &PulseBackend::on_server_info, userdata))
            pa_operation_unref(op);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connect_timed_out_ = false;  // under the loop lock
    std::mutex default_mutex_;
    std::optional<std::string> default_sink_;
};

PulseCaptureStream::~PulseCaptureStream() {
    if (stream_ == nullptr) return;
    // Holding the lock keeps a callback from running while the stream is taken apart; after detach
    // none can reach this object.
    LoopLock lock(backend_->loop());
    detach();
}

// Needs the loop lock and a stream that is not null. Clearing the pointer at the end tells the
// destructor that the work is done.
void PulseCaptureStream::detach() {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

std::expected<void, std::string> PulseCaptureStream::connect(const std::string& source, const pa_sample_spec& pa_format) {
    stream_ = pa_stream_new(backend_->context(), "Velkora audio capture", &pa_format, nullptr);
    if (stream_ == nullptr) return std::unexpected(backend_->error_text());
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
    pa_buffer_attr attr;
    // All bits set is libpulse's mark for "let the server choose"; the fragment size alone is then
    // given a value. Ten milliseconds of stereo floats at 48000 Hz are 480 frames of 8 bytes, so
    // 3840 bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &pa_format));
    // The stream starts paused, so no samples arrive before play(), and the server may not move it
    // to another source.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
        // The text is taken before detach, whose calls into libpulse may replace the error code.
        std::string error = backend_->error_text();
        detach();
        return std::unexpected(error);
    }
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(stream_)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
        backend_->wait_signal();
    if (state != PA_STREAM_READY) {
        std::string error = backend_->error_text();
        detach();
        return std::unexpected(error);
    }
    // From now on on_state reports a failure through the error callback; until here the return
    // value has told of it.
    ready_ = true;
    return {};
}

std::expected<void, std::string> PulseCaptureStream::play() {
    LoopLock lock(backend_->loop());
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return std::unexpected(backend_->error_text());
    // Lives on the stack like a query's collector: play() waits for the operation before it
    // returns.
    struct Outcome {
        PulseBackend* backend;
        int success = 0;
    } outcome{backend_.get()};
    auto done = [](pa_stream*, int success, void* userdata) {
        auto* o = static_cast<Outcome*>(userdata);
        o->success = success;
        o->backend->signal();
    };
    // Zero resumes the stream. Both a request that could not be started and one that the server
    // refused count as errors.
    if (!backend_->wait(pa_stream_cork(stream_, 0, done, &outcome)) || !outcome.success)
        return std::unexpected(backend_->error_text());
    return {};
}

void PulseCaptureStream::on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->on_error_)
        self->on_error_(self->backend_->error_text());
    // Signalled on each change, as connect() may be waiting for the stream to become ready or to
    // fail.
    self->backend_->signal();
}

void PulseCaptureStream::on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Zero bytes means that the buffer is empty, and then there is no fragment to drop.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A hole in the recording (no data, only a length) is skipped.
        if (data != nullptr && self->on_data_) {
            // Only whole frames are passed on: with 8-byte frames, 3844 bytes give 3844 - 4 =
            // 3840, and the last 4 are dropped.
            const std::size_t whole = bytes - bytes % self->frame_bytes_;
            // The span points into libpulse's buffer and ends with the drop below, so a receiver
            // that keeps samples must copy them.
            if (whole > 0) self->on_data_(std::span(static_cast<const std::byte*>(data), whole));
        }
        // Each successful peek with a length needs its drop, a hole included, or the next peek
        // would return the same fragment again.
        pa_stream_drop(stream);
    }
}

}  // namespace

// Gives a usable backend in either case: without a server it is a NoSoundServer, and the second
// member then holds the reason, so callers need no null check.
PulseAudioConnection connect_pulse_audio() {
    auto backend = std::make_shared<PulseBackend>();
    if (auto connected = backend->connect(); !connected) {
        std::string reason = connected.error();
        // Stops the loop's thread and frees the half-made connection before the substitute is
        // created.
        backend.reset();
        return {std::make_shared<NoSoundServer>(reason), reason};
    }
    return {std::move(backend), std::nullopt};
}

}  // namespace velkora::platform
