/*
 * Records from the server's default input and hands the audio on in buffers of a fixed frame
 * count. PulseAudio's loop thread copies each fragment into a queue, and a worker thread per
 * capture cuts the queue into whole buffers and calls the tap, so a slow tap does not hold up the
 * loop. A capture ends itself when the input is lost, moved, replaced as default or changes
 * format; the whole buffers already queued go out first, then one event. The queue's mutex may be
 * taken while the loop lock is held, but not the other way round.
 */
#include "platform/PulseCaptureDevice.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "platform/PulseContext.hpp"

namespace dovra {
namespace {

// Captured audio waiting for the capture's thread beyond this is dropped, oldest first, so a
// stalled consumer cannot make memory grow without bound.
constexpr double kMostQueuedSeconds = 20.0;

// The format we capture in for an input with `spec`: its own rate, channels and sample
// format when we can carry that sample format, else float at its rate and channels (the
// server converts).
struct CaptureSpec {
    pa_sample_spec spec{};
    PcmFormat format;
};

// Both halves of the result describe the same bytes: `spec` goes to the server, `format` to our
// buffers. Packed 24-bit at 44,100 Hz stereo, for one, becomes float32 at 44,100 Hz stereo. The NE
// formats are native-endian, so samples in the other byte order take the default branch too.
CaptureSpec captureSpecFor(const pa_sample_spec& source) {
    CaptureSpec result;
    result.spec = source;
    switch (source.format) {
        case PA_SAMPLE_U8:
            result.format.sampleFormat = SampleFormat::uint8;
            break;
        case PA_SAMPLE_S16NE:
            result.format.sampleFormat = SampleFormat::int16;
            break;
        case PA_SAMPLE_S32NE:
            result.format.sampleFormat = SampleFormat::int32;
            break;
        case PA_SAMPLE_FLOAT32NE:
            result.format.sampleFormat = SampleFormat::float32;
            break;
        default:
            result.spec.format = PA_SAMPLE_FLOAT32NE;
            result.format.sampleFormat = SampleFormat::float32;
            break;
    }
    result.format.sampleRate = static_cast<int>(source.rate);
    result.format.channels = source.channels;
    result.format.interleaved = true;
    return result;
}

// A copy of what we need from pa_source_info, whose strings are good only during the callback that
// gets it.
struct SourceSnapshot {
    std::string name;
    std::uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool monitor = false;
};

SourceSnapshot snapshotOf(const pa_source_info& info) {
    SourceSnapshot snapshot;
    snapshot.name = info.name != nullptr ? info.name : "";
    snapshot.index = info.index;
    snapshot.spec = info.sample_spec;
    snapshot.map = info.channel_map;
    snapshot.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return snapshot;
}

// One capture's state. The server's thread writes the queue and the end; the capture's own
// thread empties the queue into whole buffers and calls back. Fields marked "loop lock" are
// touched only under PulseAudio's lock.
struct StreamCore {
    StreamCore(std::shared_ptr<PulseCaptureDevice::Connection> connection, CaptureSpec spec,
               const SourceSnapshot& source)
        : connection(std::move(connection)),
          spec(spec.spec),
          format(spec.format),
          map(source.map),
          sourceName(source.name),
          sourceIndex(source.index) {
        // PulseAudio refuses a stream whose map and spec disagree on the channel count, so a
        // default map replaces one that does not fit.
        if (map.channels != this->spec.channels) {
            pa_channel_map_init_auto(&map, this->spec.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        // 48,000 Hz float32 stereo gives 960,000 frames of 8 bytes, a limit of 7,680,000 bytes.
        maxQueuedBytes = static_cast<std::size_t>(kMostQueuedSeconds * format.sampleRate) *
                         format.bytesPerFrame();
    }

    // The thread owns a reference to the core, so another thread gets here only after run() has
    // returned, and the join is short.
    ~StreamCore() {
        if (worker.joinable()) {
            // The capture's own thread may drop the last reference; it cannot join itself.
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    // Server thread (or any thread), loop lock held: the capture stopped on its own.
    void endWith(CaptureEvent why);
    // Server thread, loop lock held.
    void push(const void* data, std::size_t bytes);
    // The capture's own thread.
    void run();
    void deliver(const std::uint8_t* bytes, std::size_t count, PcmBuffer& buffer,
                 std::vector<std::uint8_t>& carry);

    std::shared_ptr<PulseCaptureDevice::Connection> connection;
    pa_sample_spec spec;
    PcmFormat format;
    pa_channel_map map;
    std::string sourceName;       // loop lock
    std::uint32_t sourceIndex;    // loop lock
    pa_stream* stream = nullptr;  // loop lock
    bool ended = false;           // loop lock
    std::atomic<bool> running{false};
    // Atomic so that deliver() can notice a stop between two buffers without taking the queue's
    // mutex.
    std::atomic<bool> stopRequested{false};

    // This and the two callbacks are set in start() before the stream and the thread exist and do
    // not change afterwards, so they are read without a lock.
    std::size_t framesPerBuffer = 0;
    CaptureStream::Tap tap;
    CaptureStream::EventHandler onEvent;
    std::thread worker;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::vector<std::uint8_t>> chunks;  // queueMutex
    std::size_t queuedBytes = 0;                   // queueMutex
    std::size_t maxQueuedBytes = 0;
    std::optional<CaptureEvent> event;  // queueMutex
    bool stopping = false;              // queueMutex
};

}  // namespace

// One server connection, shared by the device and its captures. Each core owns a reference to it,
// while the connection refers back by plain pointer, so there is no ownership cycle and the
// connection outlives its cores.
struct PulseCaptureDevice::Connection {
    explicit Connection(std::string server) : pulse(std::move(server)) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // open() and start() call this before they take the loop lock, since without a loop there is
    // nothing to lock.
    void requireLoop() const {
        if (!pulse.hasLoop()) {
            throw CaptureError(CaptureError::Kind::unreachable, "no PulseAudio main loop");
        }
    }

    // Loop lock held: a connected context, connecting (again) when there is none or the
    // last one failed. Throws CaptureError(unreachable).
    pa_context* readyContext() {
        requireLoop();
        if (const char* failure = pulse.connect(&Connection::onContextState, this)) {
            throw CaptureError(CaptureError::Kind::unreachable, failure);
        }
        // Server events tell of a new default input, source events of an input removed or altered;
        // onSubscription() handles both.
        pulse.subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                            PA_SUBSCRIPTION_MASK_SOURCE),
                        &Connection::onSubscription, this);
        return pulse.context();
    }

    // Loop lock held: waits for `op` (whose callback sets `done`) and answers `done`. An
    // operation still running at the limit is cancelled, so its callback never runs later.
    bool await(pa_operation* op, const bool& done) {
        if (op == nullptr) {
            return false;
        }
        // When the connection breaks, PulseAudio cancels the operation without running its own
        // callback; the state callback is what wakes the wait then.
        pa_operation_set_state_callback(
            op,
            [](pa_operation*, void* userdata) { static_cast<PulseContext*>(userdata)->signal(); },
            &pulse);
        pulse.waitFor([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // The callback writes to a struct on the caller's stack, so it must not be left pending
        // after the return.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(op);
        }
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        return done;
    }

    // Loop lock held: the default input's name, empty when the server names none.
    std::string defaultSourceName() {
        struct Query {
            PulseContext* pulse;
            std::string name;
            bool done = false;
        } query{&pulse, {}, false};
        pa_operation* op = pa_context_get_server_info(
            readyContext(),
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* self = static_cast<Query*>(userdata);
                if (info != nullptr && info->default_source_name != nullptr) {
                    self->name = info->default_source_name;
                }
                self->done = true;
                self->pulse->signal();
            },
            &query);
        await(op, query.done);
        return query.name;
    }

    // Loop lock held: every input, or the one named.
    std::vector<SourceSnapshot> sources(const std::string* name) {
        struct Query {
            PulseContext* pulse;
            std::vector<SourceSnapshot> found;
            bool done = false;
        } query{&pulse, {}, false};
        auto onInfo = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            // Runs once per input and once more with `eol` set. A negative `eol` reports an error,
            // such as an unknown name, and leaves what was found so far.
            auto* self = static_cast<Query*>(userdata);
            if (eol != 0 || info == nullptr) {
                self->done = true;
                self->pulse->signal();
                return;
            }
            self->found.push_back(snapshotOf(*info));
        };
        pa_operation* op =
            name != nullptr
                ? pa_context_get_source_info_by_name(readyContext(), name->c_str(), onInfo, &query)
                : pa_context_get_source_info_list(readyContext(), onInfo, &query);
        await(op, query.done);
        return query.found;
    }

    // Loop lock held: the default input, nothing when there is none.
    std::optional<SourceSnapshot> defaultSource() {
        const std::string name = defaultSourceName();
        if (name.empty()) {
            return std::nullopt;
        }
        std::vector<SourceSnapshot> found = sources(&name);
        if (found.empty()) {
            return std::nullopt;
        }
        return found.front();
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        // The steps of connecting count as good and just wake the waiter; a failed or terminated
        // context ends each capture. endWith() leaves the list itself alone, so the loop can run
        // over it.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            for (StreamCore* core : self->streams) {
                core->endWith(CaptureEvent::deviceLost);
            }
        }
        self->pulse.signal();
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                               std::uint32_t index, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The default input may have changed.
            pa_operation* op = pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    if (info == nullptr) {
                        return;
                    }
                    auto* self = static_cast<Connection*>(userdata);
                    const std::string current =
                        info->default_source_name != nullptr ? info->default_source_name : "";
                    for (StreamCore* core : self->streams) {
                        // Server events come for other changes too, such as a new default output,
                        // so only a capture whose input is no longer the default ends.
                        if (core->sourceName != current) {
                            core->endWith(CaptureEvent::configurationChanged);
                        }
                    }
                },
                self);
            if (op != nullptr) {
                pa_operation_unref(op);
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                for (StreamCore* core : self->streams) {
                    if (core->sourceIndex == index) {
                        core->endWith(CaptureEvent::configurationChanged);
                    }
                }
            } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
                // The input may now run at another rate or channel count.
                pa_operation* op = pa_context_get_source_info_by_index(
                    context, index,
                    [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                        if (eol != 0 || info == nullptr) {
                            return;
                        }
                        auto* self = static_cast<Connection*>(userdata);
                        const PcmFormat now = captureSpecFor(info->sample_spec).format;
                        for (StreamCore* core : self->streams) {
                            // A change of volume or mute raises this event as well; only a
                            // different format ends the capture. Both sides have been through
                            // captureSpecFor(), so a 24-bit input we take as float32 still
                            // compares equal.
                            if (core->sourceIndex == info->index && core->format != now) {
                                core->endWith(CaptureEvent::configurationChanged);
                            }
                        }
                    },
                    self);
                if (op != nullptr) {
                    pa_operation_unref(op);
                }
            }
        }
    }

    std::vector<StreamCore*> streams;  // loop lock: captures that have started and not stopped
    // Declared last so that it goes first: the connection is dropped and the loop stopped
    // before anything its callbacks read goes away.
    PulseContext pulse;
};

// The first reason given wins: one loss can set off several of the callbacks in turn, and the
// later calls return at once.
void StreamCore::endWith(CaptureEvent why) {
    if (ended) {
        return;
    }
    ended = true;
    // Cleared before the disconnect, so that the terminated state it brings is not reported as a
    // lost device.
    running = false;
    if (stream != nullptr) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            // Release the input at once; the owner's stop() frees the rest.
            pa_stream_disconnect(stream);
        }
    }
    {
        std::lock_guard guard(queueMutex);
        event = why;
    }
    queueChanged.notify_one();
}

// Runs on the loop's thread and only copies, because PulseAudio takes the fragment back as soon as
// the caller drops it.
void StreamCore::push(const void* data, std::size_t bytes) {
    {
        std::lock_guard guard(queueMutex);
        if (stopping) {
            return;
        }
        // New bytes are zero, which is silence in the signed and float formats; uint8 rests at
        // 128, so for it a hole has to be filled in.
        std::vector<std::uint8_t>& chunk = chunks.emplace_back(bytes);
        if (data != nullptr) {
            std::memcpy(chunk.data(), data, bytes);
        } else if (format.sampleFormat == SampleFormat::uint8) {
            std::fill(chunk.begin(), chunk.end(), std::uint8_t{0x80});  // a hole: silence
        }
        queuedBytes += bytes;
        // The newest chunk stays even when it alone exceeds the limit, so a consumer picks up at
        // recent audio after a stall.
        while (queuedBytes > maxQueuedBytes && chunks.size() > 1) {
            queuedBytes -= chunks.front().size();
            chunks.pop_front();
        }
    }
    queueChanged.notify_one();
}

void StreamCore::run() {
    PcmBuffer buffer(format, framesPerBuffer);
    std::vector<std::uint8_t> carry;  // the start of a frame split between two chunks
    for (;;) {
        std::vector<std::uint8_t> chunk;
        std::optional<CaptureEvent> why;
        {
            std::unique_lock lock(queueMutex);
            queueChanged.wait(lock, [&] { return stopping || !chunks.empty() || event; });
            // A stop comes first and leaves the queue undelivered. Chunks come before the event,
            // which waits until a later pass finds the queue empty.
            if (stopping) {
                return;
            }
            if (!chunks.empty()) {
                // Taken out under the lock but delivered after it is released, so the loop's
                // thread can go on queuing while the tap runs.
                chunk = std::move(chunks.front());
                chunks.pop_front();
                queuedBytes -= chunk.size();
            } else {
                why = std::exchange(event, std::nullopt);
            }
        }
        if (why) {
            // What was captured before the end has gone out; nothing follows the event.
            if (onEvent && !stopRequested) {
                onEvent(*why);
            }
            std::unique_lock lock(queueMutex);
            queueChanged.wait(lock, [&] { return stopping; });
            return;
        }
        deliver(chunk.data(), chunk.size(), buffer, carry);
    }
}

// Chunks need not end on a frame or buffer boundary. With 4-byte frames, a chunk of 10 bytes gives
// 2 frames and leaves 2 bytes in `carry`; the next chunk's first 2 bytes complete that frame
// before the rest is cut up.
void StreamCore::deliver(const std::uint8_t* bytes, std::size_t count, PcmBuffer& buffer,
                         std::vector<std::uint8_t>& carry) {
    const std::size_t frameBytes = format.bytesPerFrame();
    auto fill = [&](const std::uint8_t* frames, std::size_t frameCount) {
        // The buffer is emptied as soon as it is full, so each append finds room and the loop
        // moves on. An empty buffer of 1,600 frames fed 2,000 calls the tap once and keeps 400.
        while (frameCount > 0 && !stopRequested) {
            const std::size_t copied = buffer.appendInterleaved(frames, frameCount);
            frames += copied * frameBytes;
            frameCount -= copied;
            if (buffer.frameLength() == framesPerBuffer) {
                tap(buffer);
                buffer.setFrameLength(0);
            }
        }
    };
    if (!carry.empty()) {
        const std::size_t missing = std::min(frameBytes - carry.size(), count);
        carry.insert(carry.end(), bytes, bytes + missing);
        bytes += missing;
        count -= missing;
        if (carry.size() < frameBytes) {
            return;
        }
        fill(carry.data(), 1);
        carry.clear();
    }
    const std::size_t whole = count / frameBytes;
    fill(bytes, whole);
    carry.assign(bytes + whole * frameBytes, bytes + count);
}

namespace {

void onStreamState(pa_stream* stream, void* userdata) {
    auto* core = static_cast<StreamCore*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // `running` is still false while start() waits for the connection, so a refusal there is
    // thrown by start() and not sent as an event. The signal below wakes that wait.
    if (core->running && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        core->endWith(CaptureEvent::deviceLost);
    }
    core->connection->pulse.signal();
}

void onStreamRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* core = static_cast<StreamCore*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        if (!core->ended) {
            core->push(data, bytes);  // no data with a size is a hole: it becomes silence
        }
        // Each peeked fragment, holes included, has to be dropped before the next peek can move
        // on, even when it was not queued.
        pa_stream_drop(stream);
    }
}

void onStreamMoved(pa_stream*, void* userdata) {
    auto* core = static_cast<StreamCore*>(userdata);
    // The stream now records from another input than the one `format` was taken from, so the
    // capture ends rather than carry on with it.
    if (core->running) {
        core->endWith(CaptureEvent::configurationChanged);
    }
}

// The owner's handle on a core. The worker shares the core, so the handle may be destroyed from
// within the tap or the event handler: stop() then skips the join and the thread ends by itself.
class PulseCaptureStream final : public CaptureStream {
public:
    explicit PulseCaptureStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
    ~PulseCaptureStream() override { stop(); }
    PulseCaptureStream(const PulseCaptureStream&) = delete;
    PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

    const PcmFormat& format() const override { return core_->format; }

    void start(std::size_t framesPerBuffer, Tap tap, EventHandler onEvent) override {
        if (started_ || framesPerBuffer == 0) {
            throw CaptureError(CaptureError::Kind::refused, "a capture starts once");
        }
        // Set before the server is asked for anything, so a start that fails there also uses up
        // the capture.
        started_ = true;
        StreamCore& core = *core_;
        PulseCaptureDevice::Connection& connection = *core.connection;
        core.framesPerBuffer = framesPerBuffer;
        core.tap = std::move(tap);
        core.onEvent = std::move(onEvent);
        {
            connection.requireLoop();
            PulseContext::Lock lock(connection.pulse);
            pa_context* context = connection.readyContext();
            pa_proplist* properties = pa_proplist_new();
            pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
            core.stream =
                pa_stream_new_with_proplist(context, "capture", &core.spec, &core.map, properties);
            pa_proplist_free(properties);
            if (core.stream == nullptr) {
                throw CaptureError(CaptureError::Kind::refused, "cannot make a capture stream");
            }
            pa_stream_set_state_callback(core.stream, &onStreamState, &core);
            pa_stream_set_read_callback(core.stream, &onStreamRead, &core);
            pa_stream_set_moved_callback(core.stream, &onStreamMoved, &core);
            // Half a buffer per delivery keeps the tail of a take close behind the voice.
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.tlength = static_cast<std::uint32_t>(-1);
            attributes.prebuf = static_cast<std::uint32_t>(-1);
            attributes.minreq = static_cast<std::uint32_t>(-1);
            // Buffers of 1,600 int16 mono frames ask for 800 * 2 = 1,600 bytes. The floor of one
            // frame matters when a buffer holds a single frame, as 1 / 2 is 0.
            attributes.fragsize = static_cast<std::uint32_t>(
                std::max<std::size_t>(framesPerBuffer / 2, 1) * core.format.bytesPerFrame());
            pa_stream* stream = core.stream;
            // Leaving the creating state is not yet success: the stream may have failed, so the
            // state is checked again for ready.
            const bool connected =
                pa_stream_connect_record(stream, core.sourceName.c_str(), &attributes,
                                         PA_STREAM_ADJUST_LATENCY) == 0 &&
                connection.pulse.waitFor(
                    [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }) &&
                pa_stream_get_state(stream) == PA_STREAM_READY;
            if (!connected) {
                releaseStreamLocked();
                throw CaptureError(CaptureError::Kind::refused, "the server refused the capture");
            }
            // The index and name of the input the stream really sits on; onSubscription() compares
            // its events with these.
            core.sourceIndex = pa_stream_get_device_index(stream);
            if (const char* name = pa_stream_get_device_name(stream)) {
                core.sourceName = name;
            }
            // Done under the same loop lock as the check for ready, so a loss of the server from
            // here on finds the core in the list and ends it.
            core.running = true;
            connection.streams.push_back(&core);
        }
        // Audio queued since the stream connected waits for this thread. The copied pointer keeps
        // the core alive for as long as run() lasts.
        core.worker = std::thread([core = core_] { core->run(); });
    }

    bool isRunning() const override { return core_->running; }

    void stop() override {
        StreamCore& core = *core_;
        if (!started_ || stopped_ || !core.connection->pulse.hasLoop()) {
            return;
        }
        stopped_ = true;
        // Raised first, so a delivery under way breaks off after the current call of the tap. What
        // is still queued is thrown away.
        core.stopRequested = true;
        {
            // This mutex is let go before the loop lock is taken: push() runs under the loop lock
            // and then takes the mutex, so nesting them the other way could deadlock.
            std::lock_guard guard(core.queueMutex);
            core.stopping = true;
            core.chunks.clear();
            core.queuedBytes = 0;
        }
        core.queueChanged.notify_one();
        {
            PulseContext::Lock lock(core.connection->pulse);
            core.ended = true;
            core.running = false;
            // The list holds plain pointers, so the core has to leave it before it can be freed.
            std::erase(core.connection->streams, &core);
            releaseStreamLocked();
        }
        // After the join no callback of this capture runs. From within a tap or event handler the
        // thread would be waiting for itself, so there the join is skipped and the call in
        // progress is the last one.
        if (core.worker.joinable() && core.worker.get_id() != std::this_thread::get_id()) {
            core.worker.join();
        }
    }

private:
    // Loop lock held.
    void releaseStreamLocked() {
        StreamCore& core = *core_;
        if (core.stream == nullptr) {
            return;
        }
        // Unhooked first, since the disconnect changes the stream's state and the core may be gone
        // by the time the server answers.
        pa_stream_set_state_callback(core.stream, nullptr, nullptr);
        pa_stream_set_read_callback(core.stream, nullptr, nullptr);
        pa_stream_set_moved_callback(core.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(core.stream))) {
            pa_stream_disconnect(core.stream);
        }
        pa_stream_unref(core.stream);
        core.stream = nullptr;
    }

    std::shared_ptr<StreamCore> core_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace

PulseCaptureDevice::PulseCaptureDevice(std::string server)
    : connection_(std::make_shared<Connection>(std::move(server))) {}

PulseCaptureDevice::~PulseCaptureDevice() = default;

// Nothing is recorded yet: this picks the input and fixes the format, and the server's stream is
// made in start().
std::unique_ptr<CaptureStream> PulseCaptureDevice::open() {
    connection_->requireLoop();
    PulseContext::Lock lock(connection_->pulse);
    std::optional<SourceSnapshot> source = connection_->defaultSource();
    if (!source) {
        throw CaptureError(CaptureError::Kind::noInput, "the server has no default input");
    }
    auto core = std::make_shared<StreamCore>(connection_, captureSpecFor(source->spec), *source);
    return std::make_unique<PulseCaptureStream>(std::move(core));
}

// An unreachable server and a missing input both answer nothing here, where open() throws a
// different kind of error for each.
std::optional<PcmFormat> PulseCaptureDevice::inputFormat() {
    if (!connection_->pulse.hasLoop()) {
        return std::nullopt;
    }
    PulseContext::Lock lock(connection_->pulse);
    try {
        std::optional<SourceSnapshot> source = connection_->defaultSource();
        if (!source) {
            return std::nullopt;
        }
        return captureSpecFor(source->spec).format;
    } catch (const CaptureError&) {
        return std::nullopt;
    }
}

// Judged by whether the server lists an input that is not a monitor, since a monitor only carries
// what an output plays. With one monitor and no microphone the answer is denied, as it is when the
// server cannot be reached.
MicrophoneAuthorization PulseCaptureDevice::authorization() {
    if (!connection_->pulse.hasLoop()) {
        return MicrophoneAuthorization::denied;
    }
    PulseContext::Lock lock(connection_->pulse);
    try {
        const std::vector<SourceSnapshot> all = connection_->sources(nullptr);
        const bool anyInput =
            std::any_of(all.begin(), all.end(), [](const SourceSnapshot& s) { return !s.monitor; });
        return anyInput ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    } catch (const CaptureError&) {
        return MicrophoneAuthorization::denied;
    }
}

// Prompts nobody: the answer is that of authorization(). `stop` is looked at once, beforehand, and
// does not cut short the wait for the server.
bool PulseCaptureDevice::requestAccess(std::stop_token stop) {
    checkCancelled(stop);
    return authorization() == MicrophoneAuthorization::authorized;
}

}  // namespace dovra
