#include "platform/PulseAudioOutput.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

namespace dovra {
namespace {

// How long the server may take to connect or to accept the stream.
constexpr std::chrono::seconds kServerLimit{10};
// Added to the latency the server reports after a drain: the output's own block still
// playing is not part of it, and closing early would cut the last words.
constexpr pa_usec_t kTailSlack = 500'000;

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

}  // namespace

struct PulseAudioOutput::Impl {
    std::string server;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;  // loop lock
    pa_stream* stream = nullptr;    // loop lock
    std::size_t frameBytes = 0;

    // Loop lock held: waits until `done` holds or the limit passes; answers done().
    bool waitFor(const std::function<bool()>& done) {
        struct Expiry {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } expiry{loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(kServerLimit.count()) * PA_USEC_PER_SEC);
        pa_time_event* timer = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* self = static_cast<Expiry*>(userdata);
                self->expired = true;
                signalLoop(self->loop);
            },
            &expiry);
        while (!done() && !expiry.expired) {
            pa_threaded_mainloop_wait(loop);
        }
        api->time_free(timer);
        return done();
    }

    // Loop lock held.
    void release() {
        if (stream != nullptr) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                pa_stream_disconnect(stream);  // drops what has not played
            }
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }

    // Loop lock held: waits until what the output still holds has played; false when
    // stopped first.
    bool waitOutLatency(const std::stop_token& stop) {
        bool updated = false;
        struct Update {
            pa_threaded_mainloop* loop;
            bool* updated;
        } update{loop, &updated};
        pa_operation* op = pa_stream_update_timing_info(
            stream,
            [](pa_stream*, int, void* userdata) {
                auto* self = static_cast<Update*>(userdata);
                *self->updated = true;
                signalLoop(self->loop);
            },
            &update);
        if (op != nullptr) {
            while (!updated && !stop.stop_requested() &&
                   pa_stream_get_state(stream) == PA_STREAM_READY) {
                pa_threaded_mainloop_wait(loop);
            }
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
                pa_operation_cancel(op);
            }
            pa_operation_unref(op);
        }
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative != 0) {
            latency = 0;
        }
        latency = std::min<pa_usec_t>(latency, 2 * PA_USEC_PER_SEC);
        struct Expiry {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } expiry{loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, latency + kTailSlack);
        pa_time_event* timer = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* self = static_cast<Expiry*>(userdata);
                self->expired = true;
                signalLoop(self->loop);
            },
            &expiry);
        while (!expiry.expired && !stop.stop_requested()) {
            pa_threaded_mainloop_wait(loop);
        }
        api->time_free(timer);
        return expiry.expired;
    }

    // Loop lock held: throws when the stream has failed.
    void requireGood() const {
        if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) {
            throw AudioOutputError("the playback stream failed");
        }
    }
};

PulseAudioOutput::PulseAudioOutput(std::string server) : impl_(std::make_unique<Impl>()) {
    impl_->server = std::move(server);
}

PulseAudioOutput::~PulseAudioOutput() {
    close();
    if (impl_->loop != nullptr) {
        pa_threaded_mainloop_stop(impl_->loop);
        pa_threaded_mainloop_free(impl_->loop);
    }
}

void PulseAudioOutput::open(int sampleRate, int channels) {
    Impl& impl = *impl_;
    if (impl.loop == nullptr) {
        impl.loop = pa_threaded_mainloop_new();
        if (impl.loop == nullptr) {
            throw AudioOutputError("no PulseAudio main loop");
        }
        if (pa_threaded_mainloop_start(impl.loop) < 0) {
            pa_threaded_mainloop_free(impl.loop);
            impl.loop = nullptr;
            throw AudioOutputError("no PulseAudio main loop");
        }
    }
    LoopLock lock(impl.loop);
    impl.release();
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<std::uint32_t>(sampleRate);
    spec.channels = static_cast<std::uint8_t>(channels);
    if (!pa_sample_spec_valid(&spec)) {
        throw AudioOutputError("the format cannot be played");
    }
    impl.frameBytes = pa_frame_size(&spec);

    impl.context = pa_context_new(pa_threaded_mainloop_get_api(impl.loop), "Dovra Voice");
    if (impl.context == nullptr) {
        throw AudioOutputError("cannot make a context");
    }
    pa_context_set_state_callback(
        impl.context,
        [](pa_context*, void* userdata) { signalLoop(static_cast<pa_threaded_mainloop*>(userdata)); },
        impl.loop);
    if (pa_context_connect(impl.context, impl.server.empty() ? nullptr : impl.server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        impl.release();
        throw AudioOutputError("cannot reach the server");
    }
    pa_context* context = impl.context;
    impl.waitFor([context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        impl.release();
        throw AudioOutputError("the server did not answer");
    }

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    impl.stream = pa_stream_new_with_proplist(context, "playback", &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (impl.stream == nullptr) {
        impl.release();
        throw AudioOutputError("cannot make a playback stream");
    }
    auto wake = [](pa_stream*, void* userdata) {
        signalLoop(static_cast<pa_threaded_mainloop*>(userdata));
    };
    pa_stream_set_state_callback(impl.stream, wake, impl.loop);
    pa_stream_set_write_callback(
        impl.stream,
        [](pa_stream*, std::size_t, void* userdata) {
            signalLoop(static_cast<pa_threaded_mainloop*>(userdata));
        },
        impl.loop);
    // A quarter of a second buffered at the server: enough against underruns, little to
    // drop when the user stops.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(250'000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream* stream = impl.stream;
    const bool connected =
        pa_stream_connect_playback(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr) == 0 &&
        impl.waitFor([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }) &&
        pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!connected) {
        impl.release();
        throw AudioOutputError("the server refused the playback");
    }
}

bool PulseAudioOutput::write(std::span<const std::int16_t> samples, std::stop_token stop) {
    Impl& impl = *impl_;
    if (impl.loop == nullptr) {
        throw AudioOutputError("the output is not open");
    }
    // Declared before the lock so that it is destroyed after the lock is released: its
    // callback takes the lock.
    std::stop_callback wake(stop, [loop = impl.loop] {
        LoopLock lock(loop);
        signalLoop(loop);
    });
    LoopLock lock(impl.loop);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        if (stop.stop_requested()) {
            return false;
        }
        impl.requireGood();
        std::size_t room = pa_stream_writable_size(impl.stream);
        if (room == static_cast<std::size_t>(-1)) {
            throw AudioOutputError("the playback stream failed");
        }
        room -= room % impl.frameBytes;
        if (room == 0) {
            pa_threaded_mainloop_wait(impl.loop);
            continue;
        }
        const std::size_t count = std::min(room, left);
        if (pa_stream_write(impl.stream, bytes, count, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            throw AudioOutputError("writing to the server failed");
        }
        bytes += count;
        left -= count;
    }
    return true;
}

bool PulseAudioOutput::drain(std::stop_token stop) {
    Impl& impl = *impl_;
    if (impl.loop == nullptr) {
        throw AudioOutputError("the output is not open");
    }
    struct Drained {
        pa_threaded_mainloop* loop;
        bool done = false;
        bool ok = false;
    } drained{impl.loop};
    std::stop_callback wake(stop, [loop = impl.loop] {
        LoopLock lock(loop);
        signalLoop(loop);
    });
    LoopLock lock(impl.loop);
    impl.requireGood();
    pa_operation* op = pa_stream_drain(
        impl.stream,
        [](pa_stream*, int success, void* userdata) {
            auto* self = static_cast<Drained*>(userdata);
            self->done = true;
            self->ok = success != 0;
            signalLoop(self->loop);
        },
        &drained);
    if (op == nullptr) {
        throw AudioOutputError("the server refused to drain");
    }
    pa_stream* stream = impl.stream;
    while (!drained.done && !stop.stop_requested() &&
           pa_stream_get_state(stream) == PA_STREAM_READY) {
        pa_threaded_mainloop_wait(impl.loop);
    }
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(op);  // its callback never runs after this
    }
    pa_operation_unref(op);
    if (!drained.done) {
        if (stop.stop_requested()) {
            return false;
        }
        throw AudioOutputError("the playback stream failed");
    }
    // The server acknowledges a drain once it has taken everything from our stream; the
    // output's own latency still holds the tail, and closing now would cut it off.
    return impl.waitOutLatency(stop);
}

void PulseAudioOutput::close() {
    Impl& impl = *impl_;
    if (impl.loop == nullptr) {
        return;
    }
    LoopLock lock(impl.loop);
    impl.release();
}

}  // namespace dovra
