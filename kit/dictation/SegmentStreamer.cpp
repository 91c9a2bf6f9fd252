#include "dictation/SegmentStreamer.hpp"

#include "audio/AACEncoder.hpp"
#include "audio/SampleSource.hpp"
#include "dictation/RestEncoder.hpp"
#include "dictation/SpeechCuts.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/ThreadPool.hpp"

#include <optional>
#include <utility>

namespace dovra {

std::shared_ptr<SegmentStreamer> SegmentStreamer::create(Settings settings,
                                                         std::shared_ptr<const SampleSource> source,
                                                         std::shared_ptr<SegmentService> service,
                                                         std::shared_ptr<ThreadPool> pool,
                                                         std::shared_ptr<const Clock> clock) {
    return std::shared_ptr<SegmentStreamer>(
        new SegmentStreamer(std::move(settings), std::move(source), std::move(service),
                            std::move(pool), std::move(clock)));
}

SegmentStreamer::SegmentStreamer(Settings settings, std::shared_ptr<const SampleSource> source,
                                 std::shared_ptr<SegmentService> service,
                                 std::shared_ptr<ThreadPool> pool,
                                 std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)),
      source_(std::move(source)),
      service_(std::move(service)),
      pool_(std::move(pool)),
      clock_(std::move(clock)) {}

// Never waits: a task may hold the last reference. Tasks still running end at their next look.
SegmentStreamer::~SegmentStreamer() {
    watcher_.cancel();
    if (rest_) rest_->discard();
}

void SegmentStreamer::start() {
    std::weak_ptr<SegmentStreamer> weak = weak_from_this();
    const Clock::Duration interval = durationFromSeconds(settings_.pollInterval);
    std::shared_ptr<const Clock> clock = clock_;
    TaskHandle watcher = pool_->spawn([weak, interval, clock](std::stop_token stop) {
        // Once cutting has ended the rest may still grow, and is encoded on.
        bool cutting = true;
        for (;;) {
            if (stop.stop_requested()) return;
            {
                std::shared_ptr<SegmentStreamer> self = weak.lock();
                if (!self) return;
                cutting = cutting && self->tryCut();
                const bool encoding = self->feedRest();
                if (!cutting && !encoding) return;
            }
            if (!clock->trySleepFor(interval, stop)) return;
        }
    });
    std::lock_guard guard(lock_);
    watcher_ = std::move(watcher);
    // A stop that came first has already cancelled nothing.
    if (stopped_) watcher_.cancel();
}

namespace {

// The cut moved to the nearest whole AAC frame from the take's start (by at most half a frame,
// 32 ms, well inside the pause it was found in), so that every part fills its last frame: the
// service then hears each part's samples and no padding between them, the take as one
// recording. Nothing when no such place lies inside the uncut audio.
std::optional<std::size_t> wholeFrames(std::size_t uncutStart, std::size_t cut, std::size_t uncut) {
    constexpr std::size_t frame = AACEncoder::frameSamples;
    const std::size_t at = (uncutStart + cut + frame / 2) / frame * frame;
    if (at <= uncutStart) return std::nullopt;
    if (at - uncutStart <= uncut) return at - uncutStart;
    if (at - frame > uncutStart) return at - frame - uncutStart;
    return std::nullopt;
}

}  // namespace

bool SegmentStreamer::tryCut() {
    std::size_t uncutStart = 0;
    std::size_t parts = 0;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return false;
        uncutStart = cuts_.back();
        parts = states_.size();
    }
    const auto rate = static_cast<double>(settings_.rate);
    if (parts >= SpeechCuts::mostParts ||
        static_cast<double>(uncutStart) / rate >= SpeechCuts::latestCutStartSeconds) {
        return false;
    }
    std::vector<std::int16_t> uncut = source_->samples(uncutStart, std::nullopt);
    if (static_cast<double>(uncut.size()) / rate > SpeechCuts::longestUncutSeconds) return false;
    std::optional<std::size_t> cut = SpeechCuts::cutPoint(uncut, settings_.rate, parts > 0);
    if (!cut || *cut == 0 || *cut > uncut.size()) return true;
    cut = wholeFrames(uncutStart, *cut, uncut.size());
    if (!cut) return true;
    uncut.resize(*cut);

    std::shared_ptr<RestEncoder> older;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return false;
        cuts_.push_back(uncutStart + *cut);
        const auto seq = static_cast<std::int64_t>(states_.size());
        states_.push_back(Uploading{clock_->date()});
        std::weak_ptr<SegmentStreamer> weak = weak_from_this();
        uploads_.push_back(pool_->spawn([weak, part = std::move(uncut), seq](std::stop_token stop) {
            if (std::shared_ptr<SegmentStreamer> self = weak.lock()) {
                self->uploadPart(part, seq, std::move(stop));
            }
        }));
        // The rest now begins at this cut; what was encoded after the previous one is dropped.
        older = std::exchange(rest_, std::make_shared<RestEncoder>(cuts_.back()));
    }
    if (older) older->discard();
    return true;
}

bool SegmentStreamer::feedRest() {
    std::shared_ptr<RestEncoder> rest;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || !rest_) return false;
        rest = rest_;
    }
    const double seconds =
        static_cast<double>(source_->total()) / static_cast<double>(settings_.rate);
    if (seconds > SpeechCuts::longestRestTakeSeconds) {
        // Such a take goes whole; its rest is never sent.
        rest->discard();
        std::lock_guard guard(lock_);
        if (rest_ == rest) rest_.reset();
        return false;
    }
    // A cut or a finish meanwhile finds this feed under the encoder's own lock, and a feed
    // after them does nothing.
    return rest->feed(*source_);
}

void SegmentStreamer::uploadPart(const std::vector<std::int16_t>& samples, std::int64_t seq,
                                 std::stop_token stop) {
    std::optional<LiveDraft> draft;
    bool accepted = false;
    try {
        checkCancelled(stop);
        const Bytes audio = settings_.encode(samples);
        draft = service_->uploadSegment(audio, settings_.options, settings_.requestID, seq,
                                        settings_.live, stop);
        accepted = true;
    } catch (const CancellationError&) {
        log::debug("segment {} upload cancelled", seq);
    } catch (...) {
        // The part's audio goes with the finish request instead.
        log::info("segment {} upload failed: {}", seq, log::currentFailure());
    }
    std::optional<LiveDraft> show;
    {
        std::lock_guard guard(lock_);
        const auto index = static_cast<std::size_t>(seq);
        if (index >= states_.size()) return;
        if (!accepted) {
            states_[index] = Failed{};
            return;
        }
        states_[index] = Done{};
        // Answers can arrive out of order; never go back to an older live text.
        if (draft && draft->parts > shownParts_ && !stopped_) {
            shownParts_ = draft->parts;
            show = std::move(draft);
        }
    }
    if (show && settings_.onLive) settings_.onLive(*show);
}

void SegmentStreamer::stop() {
    std::vector<TaskHandle> uploads;
    std::shared_ptr<RestEncoder> rest;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        watcher_.cancel();
        uploads = uploads_;
        rest = std::exchange(rest_, nullptr);
    }
    if (rest) rest->discard();
    for (const TaskHandle& upload : uploads) upload.cancel();
}

SegmentStreamer::Finish SegmentStreamer::finish(Date now) {
    Finish result;
    std::vector<TaskHandle> dropped;
    std::shared_ptr<RestEncoder> unused;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        watcher_.cancel();
        std::size_t kept = 0;
        for (const PartState& state : states_) {
            if (std::holds_alternative<Failed>(state)) break;
            if (const auto* uploading = std::get_if<Uploading>(&state)) {
                if (now.secondsSince2001 - uploading->cutAt.secondsSince2001 >
                    SpeechCuts::finishGraceSeconds) {
                    break;
                }
            }
            ++kept;
        }
        dropped.assign(uploads_.begin() + static_cast<std::ptrdiff_t>(kept), uploads_.end());
        result.kept = static_cast<std::int64_t>(kept);
        result.restOffset = cuts_[kept];
        // Parts that no longer count put the rest at an earlier cut: encoded at once then.
        if (rest_ && rest_->offset() != result.restOffset) unused = std::exchange(rest_, nullptr);
    }
    if (unused) unused->discard();
    // Cancelled outside the lock, as stop does: a cancellation runs the transport's callbacks.
    for (const TaskHandle& upload : dropped) upload.cancel();
    return result;
}

std::shared_ptr<RestEncoder> SegmentStreamer::takeRest(std::size_t restOffset) {
    std::shared_ptr<RestEncoder> rest;
    {
        std::lock_guard guard(lock_);
        rest = std::exchange(rest_, nullptr);
    }
    if (rest && rest->offset() == restOffset) return rest;
    if (rest) rest->discard();
    return nullptr;
}

std::vector<std::size_t> SegmentStreamer::cuts() const {
    std::lock_guard guard(lock_);
    return cuts_;
}

}  // namespace dovra

namespace dovra {

std::size_t SegmentStreamer::uploadsInFlight() const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const PartState& state : states_) {
        if (std::holds_alternative<Uploading>(state)) ++count;
    }
    return count;
}

}  // namespace dovra
