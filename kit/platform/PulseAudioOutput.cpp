#include "platform/PulseAudioOutput.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/PulseContext.hpp"

namespace dovra {
namespace {

// Added to the latency the server reports after a drain: the output's own block still
// playing is not part of it, and closing early would cut the last words.
constexpr pa_usec_t kTailSlack = 500'000;

void wakeWaiter(void* pulse) { static_cast<PulseContext*>(pulse)->signal(); }

}  // namespace

struct PulseAudioOutput::Impl {
    std::string server;
    std::unique_ptr<PulseContext> pulse;  // made at the first open
    pa_stream* stream = nullptr;          // loop lock
    std::size_t frameBytes = 0;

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
        pulse->drop();
    }

    // Loop lock held: waits until what the output still holds has played; false when
    // stopped first.
    bool waitOutLatency(const std::stop_token& stop) {
        bool updated = false;
        struct Update {
            PulseContext* pulse;
            bool* updated;
        } update{pulse.get(), &updated};
        pa_operation* op = pa_stream_update_timing_info(
            stream,
            [](pa_stream*, int, void* userdata) {
                auto* self = static_cast<Update*>(userdata);
                *self->updated = true;
                wakeWaiter(self->pulse);
            },
            &update);
        if (op != nullptr) {
            while (!updated && !stop.stop_requested() &&
                   pa_stream_get_state(stream) == PA_STREAM_READY) {
                pulse->wait();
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
        const bool stopped = pulse->waitFor([&stop] { return stop.stop_requested(); },
                                            std::chrono::microseconds(latency + kTailSlack));
        return !stopped;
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

// The stream goes first, then the context and the loop with the Impl.
PulseAudioOutput::~PulseAudioOutput() { close(); }

void PulseAudioOutput::open(int sampleRate, int channels) {
    Impl& impl = *impl_;
    if (impl.pulse == nullptr) {
        auto pulse = std::make_unique<PulseContext>(impl.server);
        if (!pulse->hasLoop()) {
            throw AudioOutputError("no PulseAudio main loop");
        }
        impl.pulse = std::move(pulse);
    }
    PulseContext::Lock lock(*impl.pulse);
    impl.release();
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<std::uint32_t>(sampleRate);
    spec.channels = static_cast<std::uint8_t>(channels);
    if (!pa_sample_spec_valid(&spec)) {
        throw AudioOutputError("the format cannot be played");
    }
    impl.frameBytes = pa_frame_size(&spec);

    if (const char* failure = impl.pulse->connect()) {
        throw AudioOutputError(failure);
    }
    pa_context* context = impl.pulse->context();

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    impl.stream = pa_stream_new_with_proplist(context, "playback", &spec, nullptr, properties);
    pa_proplist_free(properties);
    if (impl.stream == nullptr) {
        impl.release();
        throw AudioOutputError("cannot make a playback stream");
    }
    pa_stream_set_state_callback(
        impl.stream, [](pa_stream*, void* pulse) { wakeWaiter(pulse); }, impl.pulse.get());
    pa_stream_set_write_callback(
        impl.stream, [](pa_stream*, std::size_t, void* pulse) { wakeWaiter(pulse); },
        impl.pulse.get());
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
        pa_stream_connect_playback(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) == 0 &&
        impl.pulse->waitFor(
            [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }) &&
        pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!connected) {
        impl.release();
        throw AudioOutputError("the server refused the playback");
    }
}

bool PulseAudioOutput::write(std::span<const std::int16_t> samples, std::stop_token stop) {
    Impl& impl = *impl_;
    if (impl.pulse == nullptr) {
        throw AudioOutputError("the output is not open");
    }
    // Declared before the lock so that it is destroyed after the lock is released: its
    // callback takes the lock.
    std::stop_callback wake(stop, [pulse = impl.pulse.get()] {
        PulseContext::Lock lock(*pulse);
        pulse->signal();
    });
    PulseContext::Lock lock(*impl.pulse);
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
            impl.pulse->wait();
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
    if (impl.pulse == nullptr) {
        throw AudioOutputError("the output is not open");
    }
    struct Drained {
        PulseContext* pulse;
        bool done = false;
        bool ok = false;
    } drained{impl.pulse.get()};
    std::stop_callback wake(stop, [pulse = impl.pulse.get()] {
        PulseContext::Lock lock(*pulse);
        pulse->signal();
    });
    PulseContext::Lock lock(*impl.pulse);
    impl.requireGood();
    pa_operation* op = pa_stream_drain(
        impl.stream,
        [](pa_stream*, int success, void* userdata) {
            auto* self = static_cast<Drained*>(userdata);
            self->done = true;
            self->ok = success != 0;
            wakeWaiter(self->pulse);
        },
        &drained);
    if (op == nullptr) {
        throw AudioOutputError("the server refused to drain");
    }
    pa_stream* stream = impl.stream;
    while (!drained.done && !stop.stop_requested() &&
           pa_stream_get_state(stream) == PA_STREAM_READY) {
        impl.pulse->wait();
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

void PulseAudioOutput::setPaused(bool paused) {
    Impl& impl = *impl_;
    if (impl.pulse == nullptr) {
        return;
    }
    PulseContext::Lock lock(*impl.pulse);
    if (impl.stream == nullptr || pa_stream_get_state(impl.stream) != PA_STREAM_READY) {
        return;
    }
    // Nothing waits for the answer: a write or drain in another thread wakes on the server's
    // requests once it plays again.
    if (pa_operation* op = pa_stream_cork(impl.stream, paused ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
}

void PulseAudioOutput::close() {
    Impl& impl = *impl_;
    if (impl.pulse == nullptr) {
        return;
    }
    PulseContext::Lock lock(*impl.pulse);
    impl.release();
}

}  // namespace dovra
