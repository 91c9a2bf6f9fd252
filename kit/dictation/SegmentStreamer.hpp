#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/TaskHandle.hpp"
#include "service/SegmentService.hpp"
#include "service/VoiceOptions.hpp"

namespace dovra {

class Clock;
class RestEncoder;
class SampleSource;
class ThreadPool;

// Sends a take to the service in parts while the user still speaks, so most of it has arrived
// when the user stops, and hands on the live text the answers carry. A watcher on the pool
// looks at the uncut samples every `pollInterval`, cuts a part at a quiet place (SpeechCuts)
// and uploads each part on its own pool task. One per take; made with `create`, started once.
// Between cuts the watcher also encodes the audio after the newest cut (RestEncoder), so that
// a finish has only the last moments of the rest to encode.
//
// The watcher and the uploads hold the streamer weakly. One lock guards the cuts, the part
// states, the tasks, the rest being encoded, the newest shown part count and the stopped flag;
// the source is read, and parts and the rest encoded and uploaded, outside it, and `onLive` is
// called outside it.
class SegmentStreamer : public std::enable_shared_from_this<SegmentStreamer> {
public:
    using Encode = std::function<Bytes(std::span<const std::int16_t> samples)>;
    using OnLive = std::function<void(const LiveDraft& draft)>;

    struct Settings {
        std::string requestID;
        VoiceOptions options;
        bool live = false;
        int rate = 16000;
        Encode encode;
        double pollInterval = 0.1;
        OnLive onLive;  // called from any thread
    };

    // How many leading parts count as delivered, and the sample at which the rest begins.
    struct Finish {
        std::int64_t kept = 0;
        std::size_t restOffset = 0;
        bool operator==(const Finish&) const = default;
    };

    static std::shared_ptr<SegmentStreamer> create(Settings settings,
                                                   std::shared_ptr<const SampleSource> source,
                                                   std::shared_ptr<SegmentService> service,
                                                   std::shared_ptr<ThreadPool> pool,
                                                   std::shared_ptr<const Clock> clock);
    ~SegmentStreamer();
    SegmentStreamer(const SegmentStreamer&) = delete;
    SegmentStreamer& operator=(const SegmentStreamer&) = delete;

    // Starts the watcher; once, right after creation.
    void start();
    // One look of the watcher: cuts and sends a part when the uncut audio has a cut point.
    // False ends the watcher: stopped, 200 parts, the uncut audio begins at 600 s or later, or
    // more than 60 s lie uncut (the rest then goes with the finish request).
    bool tryCut();
    // The watcher's other half: encodes the audio after the newest cut that has arrived since
    // the last look. False when there is nothing to encode any more: stopped, no cut yet, or
    // the take has grown past the longest rest that is sent.
    bool feedRest();
    // Encodes and uploads part `seq`, and records the outcome. Never throws.
    void uploadPart(const std::vector<std::int16_t>& samples, std::int64_t seq,
                    std::stop_token stop);
    // Stops cutting and cancels the watcher and every upload.
    void stop();
    // Stops cutting and counts the leading parts that are done, or still uploading but cut at
    // most 5 s before `now`; cancels the uploads of the parts after them, which go with the
    // finish request instead.
    Finish finish(Date now);
    // After `finish`: the rest encoded so far, when it begins at `restOffset`; null otherwise
    // (no cut, parts dropped, or nothing encoded ahead). Hands it over once.
    std::shared_ptr<RestEncoder> takeRest(std::size_t restOffset);

    const std::string& requestID() const { return settings_.requestID; }
    // The take runs with real-time input: the answers carry live text.
    bool live() const { return settings_.live; }
    // Sample offsets of the cuts, starting with 0.
    std::vector<std::size_t> cuts() const;
    // Parts whose upload has not ended yet.
    std::size_t uploadsInFlight() const;

private:
    struct Uploading {
        Date cutAt;
    };
    struct Done {};
    struct Failed {};
    using PartState = std::variant<Uploading, Done, Failed>;

    SegmentStreamer(Settings settings, std::shared_ptr<const SampleSource> source,
                    std::shared_ptr<SegmentService> service, std::shared_ptr<ThreadPool> pool,
                    std::shared_ptr<const Clock> clock);

    const Settings settings_;
    const std::shared_ptr<const SampleSource> source_;
    const std::shared_ptr<SegmentService> service_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<const Clock> clock_;

    mutable std::mutex lock_;
    std::vector<std::size_t> cuts_{0};
    std::vector<PartState> states_;
    std::vector<TaskHandle> uploads_;
    TaskHandle watcher_;
    std::shared_ptr<RestEncoder> rest_;
    std::int64_t shownParts_ = 0;
    bool stopped_ = false;
};

}  // namespace dovra
