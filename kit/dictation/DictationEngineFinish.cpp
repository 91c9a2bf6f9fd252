// Pausing, finishing and sending a take.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "audio/AACEncoder.hpp"
#include "audio/AudioRecorder.hpp"
#include "audio/SampleBuffer.hpp"
#include "audio/StreamingRecorder.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/RestEncoder.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "dictation/SpeechCuts.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Join.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "service/DovraAPI.hpp"
#include "stores/PendingJobStore.hpp"

namespace dovra {

namespace {

constexpr double kDeviceTextWait = 2.5;
// A rest with less than this much loud time in total counts as quiet; exactly 0.25 seconds does
// not.
constexpr double kQuietRestSeconds = 0.25;
// The loudness bar for the rest scales with the take's own level but has a lower bound: a
// percentile level of 2000 gives 300, while 800 would give 120 and is raised to 150.
constexpr double kRestThresholdShare = 0.15;
constexpr double kLowestRestThreshold = 150.0;
constexpr double kRestPercentile = 0.8;
constexpr double kRestMinimumSeconds = 1.0;

// The pool and the work are taken by value so that the coroutine frame owns both: background()
// gets a plain reference to the pool, which has to outlive the suspension.
template <typename F>
Task<std::invoke_result_t<F&, std::stop_token>> onPool(std::shared_ptr<ThreadPool> pool, F work) {
    co_return co_await background(*pool, std::move(work));
}

// Blocking work of a take, as a flow of its own: cancelling the flow that waits for it neither
// skips it nor cuts it short, so a take is never left half finished. The work itself stops
// only by its own means (a cancelled recognizer ends its wait).
template <typename F>
auto uninterrupted(MainQueue& queue, std::shared_ptr<ThreadPool> pool, F work) {
    // The work runs in a flow spawned on its own and the caller merely joins it, which is what
    // separates it from the caller's cancellation. Callers therefore check abandonIfCancelled()
    // themselves once the wait is over.
    return join(spawnMain(queue, onPool(std::move(pool), std::move(work))));
}

}  // namespace

// --- pause and resume -----------------------------------------------------------------------

bool DictationEngine::pause(DictationOwner owner) {
    // Pausing needs a streaming take, still recording, not yet paused and held by this owner.
    // Otherwise nothing changes and the caller gets false, so a repeated pause cannot pause the
    // recording clock twice.
    if (!state_.value().isRecording() || !usingStreaming_ || owner_.value() != owner ||
        isPaused_.value()) {
        return false;
    }
    streaming_->pause();
    // The clock is paused together with the recorder because finishTake() takes the take's active
    // time from it; pausing one without the other would make that time disagree with the audio.
    recordingClock_.pause(clock_->date());
    isPaused_.set(true);
    level_.set(0.0f);
    return true;
}

// Mirror of pause(), with the same conditions except that the take must be paused. The meter level
// is not restored here.
bool DictationEngine::resume(DictationOwner owner) {
    if (!state_.value().isRecording() || !usingStreaming_ || owner_.value() != owner ||
        !isPaused_.value()) {
        return false;
    }
    streaming_->resume();
    recordingClock_.resume(clock_->date());
    isPaused_.set(false);
    return true;
}

// --- finish ---------------------------------------------------------------------------------

Task<std::optional<std::string>> DictationEngine::finish(std::string source, DictationOwner owner) {
    // The work is done in functions that receive the engine as a shared pointer, so the coroutine
    // frame keeps it alive across suspensions; a member coroutine would hold nothing but a bare
    // this.
    return finishTake(shared_from_this(), std::move(source), owner);
}

Task<std::optional<std::string>> DictationEngine::finishTake(std::shared_ptr<DictationEngine> self,
                                                             std::string source,
                                                             DictationOwner owner) {
    // A finish that comes too late or from another owner returns no text and leaves the take as it
    // is. The release is tried just when the streaming recorder is idle, so a running recording is
    // not disturbed.
    if (!self->state_.value().isRecording() || self->owner_.value() != owner) {
        if (!self->streaming_->isRecording()) self->releaseIfDetached();
        co_return std::nullopt;
    }
    // Leaving the recording state before the first suspension makes a second finish fail the check
    // above instead of stopping the same take twice.
    self->state_.set(DictationState::processing());
    // A cancel left over from before must not drop this take. From here on, a newly set flag is
    // picked up at the abandonIfCancelled() checkpoints between the steps.
    self->cancelledBeforeSend_ = false;
    self->startedAt_.set(std::nullopt);
    // Seconds become whole milliseconds by truncation, so 12.3456 is stored as 12345.
    // sendRequest() later copies the value into the request.
    const double active = self->recordingClock_.stop(self->clock_->date());
    self->lastActiveMs_ = static_cast<std::int64_t>(active * 1000.0);
    self->isPaused_.set(false);
    if (!self->usingStreaming_) {
        co_return co_await finishFile(std::move(self), std::move(source));
    }
    co_return co_await finishStreaming(std::move(self), std::move(source));
}

// Finishes a take made by the file recorder. Cancel, missing audio, too short and silent are
// checked in that order before a job exists, so these exits have no files to remove. A short take
// returns to idle quietly, while a missing or silent one is shown as a failure.
Task<std::optional<std::string>> DictationEngine::finishFile(std::shared_ptr<DictationEngine> self,
                                                             std::string source) {
    std::optional<RecordedAudio> recorded = co_await self->recorder_->stop();
    if (self->abandonIfCancelled(std::nullopt, nullptr, nullptr)) co_return std::nullopt;
    if (!recorded) {
        self->state_.set(
            DictationState::failed(self->recorderFailure("recorder.unavailable", "recorder")));
        co_return std::nullopt;
    }
    if (recorded->duration < AudioRecorder::shortestTakeSeconds) {
        self->state_.set(DictationState::idle());
        co_return std::nullopt;
    }
    if (recorded->silent) {
        self->state_.set(
            DictationState::failed(self->recorderFailure("recorder.silent", "silent")));
        co_return std::nullopt;
    }
    PendingJob job = self->makeJob(std::nullopt);
    // The job is saved before it is sent, so a send that is interrupted leaves something to
    // recover.
    co_await self->saveJob(job, recorded->data);
    SendRequest request = self->sendRequest(std::move(job), std::move(source), recorded->data);
    co_return co_await send(std::move(self), std::move(request));
}

// Stops the streaming recorder and picks one of the routes: recognition on this machine when an
// offline language is set, the live recognizer's text when there is a recognizer, the last segment
// after parts already delivered, or the whole take. The order of the tests decides which one wins.
Task<std::optional<std::string>> DictationEngine::finishStreaming(
    std::shared_ptr<DictationEngine> self, std::string source) {
    // Both helpers are moved out of the engine before the first suspension, so this flow alone is
    // responsible for them; each early exit below has to cancel or stop what is still running.
    std::shared_ptr<SegmentStreamer> streamer = std::exchange(self->streamer_, nullptr);
    std::shared_ptr<DeviceRecognizer> recognizer = std::exchange(self->device_, nullptr);
    const std::optional<std::string> language = self->offlineLanguage_.value();
    self->offlineLanguage_.set(std::nullopt);
    std::optional<StreamingRecorder::Take> take = co_await self->streaming_->stop();
    self->releaseIfDetached();

    if (self->abandonAfterStop_) {
        // On-demand mode ended while the recorder stopped: the take is dropped.
        self->abandonAfterStop_ = false;
        // The take is already being dropped, so a cancel that arrived during the same stop is used
        // up here too.
        self->cancelledBeforeSend_ = false;
        if (recognizer) recognizer->cancel();
        if (streamer) streamer->stop();
        self->setLiveText("");
        self->setProgress(0.0);
        self->state_.set(DictationState::idle());
        co_return std::nullopt;
    }
    if (self->abandonIfCancelled(std::nullopt, recognizer, streamer)) co_return std::nullopt;
    if (!take) {
        if (recognizer) recognizer->cancel();
        if (streamer) streamer->stop();
        self->state_.set(
            DictationState::failed(self->recorderFailure("recorder.unavailable", "recorder")));
        co_return std::nullopt;
    }
    SegmentStreamer::Finish parts;
    // The streamer is closed after the recorder has stopped, and its result says how many parts
    // were kept and where the rest begins.
    if (streamer) parts = streamer->finish(self->clock_->date());
    const RecordedAudio& audio = take->first;
    if (audio.duration < AudioRecorder::shortestTakeSeconds) {
        if (recognizer) recognizer->cancel();
        self->state_.set(DictationState::idle());
        co_return std::nullopt;
    }
    if (audio.silent) {
        if (recognizer) recognizer->cancel();
        self->state_.set(
            DictationState::failed(self->recorderFailure("recorder.silent", "silent")));
        co_return std::nullopt;
    }

    if (language) {
        // The on-device route: nothing goes to the service and the job is not saved.
        if (!recognizer) {
            self->state_.set(
                DictationState::failed(self->recorderFailure("recorder.unavailable", "recorder")));
            co_return std::nullopt;
        }
        PendingJob job = self->makeJob(std::nullopt);
        // The job is copied into the retry record before the call below moves it away.
        OfflineRetry kept{job, audio.data, *language};
        co_return co_await self->finishOnDevice(std::move(job), std::move(kept),
                                                std::move(recognizer), std::move(source));
    }

    if (recognizer) {
        // The live recognizer's text is polished instead of uploading the audio, when it has
        // one within the wait.
        PendingJob job = self->makeJob(std::nullopt);
        co_await self->saveJob(job, audio.data);
        // device_ was emptied above, so this member is what still lets the engine reach the
        // recognizer during the wait; cancelling the recognizer is the way to end that wait early.
        self->finishingDevice_ = recognizer;
        auto finishing = [recognizer](std::stop_token) {
            return recognizer->finishText(kDeviceTextWait);
        };
        std::optional<std::string> text =
            co_await uninterrupted(*self->queue_, self->pool_, std::move(finishing));
        self->finishingDevice_.reset();
        // The job is passed this time because it has been through saveJob(): an instruction's
        // files are removed, and an ordinary take is kept for a retry. The recognizer has ended
        // its wait, so it is not passed.
        if (self->abandonIfCancelled(job, nullptr, nullptr)) co_return std::nullopt;
        std::optional<DeviceTextAttempt> attempt;
        if (text) {
            // An attempt already known for this job is reused with its own request ID and text;
            // otherwise a new ID is made, separate from the job's. Without any text the attempt
            // stays empty and the request carries the audio alone.
            auto known = self->deviceAttempts_.find(job.requestID);
            attempt = known != self->deviceAttempts_.end()
                          ? known->second
                          : DeviceTextAttempt{*text, DovraAPI::newRequestID(self->clock_->date())};
            self->deviceAttempts_[job.requestID] = *attempt;
            auto attach = [account = self->account_, attempt = *attempt,
                           requestID = job.requestID](std::stop_token) {
                account->pending().attachDeviceText(attempt.requestID, attempt.text, requestID);
                return true;
            };
            // The text is attached to the pending job before the send starts, so the stored job
            // already knows the attempt's request ID.
            co_await uninterrupted(*self->queue_, self->pool_, std::move(attach));
        }
        SendRequest request = self->sendRequest(std::move(job), std::move(source), audio.data);
        request.deviceAttempt = std::move(attempt);
        co_return co_await send(std::move(self), std::move(request));
    }

    // The segment decision: the rest after the delivered parts goes as the last segment when
    // memory still holds the whole take; otherwise the whole take is uploaded.
    const std::shared_ptr<SampleBuffer> buffer = take->second.buffer;
    // Left empty, this makes makeJob() create a new ID. The streamer's ID is used when the rest
    // may follow its parts, when the streamer is still live, or when no part was kept. With kept
    // parts but neither condition met, the whole take goes under a new ID.
    std::optional<std::string> requestID;
    bool restAllowed = false;
    if (parts.kept >= 1) {
        const double seconds =
            static_cast<double>(buffer->total()) / static_cast<double>(AACEncoder::sampleRate);
        // Both conditions are needed: a take over the length limit, or a buffer that no longer
        // holds every sample, cannot supply the rest.
        restAllowed = seconds <= SpeechCuts::longestRestTakeSeconds && buffer->isComplete();
        if (restAllowed || streamer->live()) requestID = streamer->requestID();
    } else if (streamer) {
        requestID = streamer->requestID();
    }

    // The early-encoded rest is taken from the streamer here, while the closure is built, and not
    // on the pool. The closure then owns it and shares the buffer until the encoding ends.
    if (restAllowed) {
        // Most of the rest was encoded while the user spoke; only its end is left.
        auto encoding = [buffer, offset = parts.restOffset,
                         ahead = streamer->takeRest(parts.restOffset)](std::stop_token) {
            return encodeRest(*buffer, offset, ahead.get());
        };
        EncodedRest rest = co_await uninterrupted(*self->queue_, self->pool_, std::move(encoding));
        if (self->abandonIfCancelled(std::nullopt, nullptr, streamer)) co_return std::nullopt;
        PendingJob job = self->makeJob(requestID);
        co_await self->saveJob(job, audio.data);
        SendRequest request = self->sendRequest(std::move(job), std::move(source), audio.data);
        // With three kept parts the upload holds just the rest and the segment count is 3, while
        // the full take travels along as fullAudio. If no rest could be encoded, the request keeps
        // the whole take that sendRequest() put in.
        if (rest.audio) {
            request.uploadAudio = std::move(*rest.audio);
            request.segmentCount = parts.kept;
            request.fullAudio = audio.data;
            request.quietRest = rest.quiet;
        }
        co_return co_await send(std::move(self), std::move(request));
    }

    if (self->abandonIfCancelled(std::nullopt, nullptr, streamer)) co_return std::nullopt;
    PendingJob job = self->makeJob(requestID);
    co_await self->saveJob(job, audio.data);
    SendRequest request = self->sendRequest(std::move(job), std::move(source), audio.data);
    co_return co_await send(std::move(self), std::move(request));
}

// Judges whether the rest is quiet and encodes it. An empty audio field is a normal result that
// tells finishStreaming() to upload the whole take. It works on its arguments alone, as it runs on
// the pool.
DictationEngine::EncodedRest DictationEngine::encodeRest(const SampleBuffer& buffer,
                                                         std::size_t restOffset,
                                                         RestEncoder* ahead) {
    const int rate = AACEncoder::sampleRate;
    const std::vector<std::int16_t> all = buffer.samples(0);
    const std::vector<double> levels = SpeechCuts::frameLevels(all, rate);
    std::vector<double> retained;
    // Frames below the floor are left out of the percentile, so long silences do not drag the
    // loudness bar down.
    for (double level : levels) {
        if (level >= SpeechCuts::levelFloor) retained.push_back(level);
    }
    std::sort(retained.begin(), retained.end());
    // The rest is judged on the take's own frames: a cut on a codec frame's edge falls inside
    // one of them, and measuring from the cut would split each loud frame in two.
    const auto perFrame =
        static_cast<std::size_t>(std::floor(static_cast<double>(rate) * SpeechCuts::frameSeconds));
    // The division rounds down, so the frame that contains the cut belongs to the rest: with 480
    // samples per frame, an offset of 1000 starts at frame 2, which is sample 960. The clamp keeps
    // an offset past the end from moving the iterator out of range; the rest is then empty.
    const std::size_t firstRestFrame = std::min(restOffset / perFrame, levels.size());
    const std::vector<double> restLevels(
        levels.begin() + static_cast<std::ptrdiff_t>(firstRestFrame), levels.end());

    EncodedRest encoded;
    if (retained.size() >= SpeechCuts::fewestThresholdFrames && !restLevels.empty()) {
        // With 12 retained frames the position is 11 × 0.8 = 8.8, so the sorted level at index 8
        // is used, without interpolation.
        const double position = static_cast<double>(retained.size() - 1) * kRestPercentile;
        const double p = retained[static_cast<std::size_t>(std::floor(position))];
        const double threshold = std::max(p * kRestThresholdShare, kLowestRestThreshold);
        const auto loud = std::count_if(restLevels.begin(), restLevels.end(),
                                        [threshold](double level) { return level >= threshold; });
        encoded.quiet = static_cast<double>(loud) * SpeechCuts::frameSeconds < kQuietRestSeconds;
    }
    // Audio encoded ahead fits only if it began at exactly this offset; from another start it
    // would repeat or lose sound next to the delivered parts. Otherwise, or if it yields nothing,
    // the rest is encoded from the buffer below.
    if (ahead && ahead->offset() == restOffset) {
        encoded.audio = ahead->finish(buffer, kRestMinimumSeconds);
        if (encoded.audio) return encoded;
    }
    try {
        Bytes bytes = AACEncoder::encode(buffer.samples(restOffset), kRestMinimumSeconds);
        if (!bytes.empty()) encoded.audio = std::move(bytes);
    } catch (const std::exception&) {
        log::warn("dictation: the rest could not be encoded, the whole take goes: {}",
                  log::currentFailure());
    }
    return encoded;
}

// --- jobs and the send ----------------------------------------------------------------------

PendingJob DictationEngine::makeJob(std::optional<std::string> requestID) {
    // One reading of the clock serves both a new request ID and the creation date, so the two
    // cannot differ.
    const Date now = clock_->date();
    PendingJob job;
    job.requestID = requestID ? std::move(*requestID) : DovraAPI::newRequestID(now);
    job.options = takeOptions();
    job.sent = false;
    job.createdAt = now;
    return job;
}

Task<void> DictationEngine::saveJob(PendingJob job, Bytes audio) {
    // An instruction is not kept, so its job and audio are not written to the store.
    if (instructionRecording_) co_return;
    auto save = [account = account_, job = std::move(job),
                 audio = std::move(audio)](std::stop_token) {
        try {
            account->pending().save(job, audio);
        } catch (...) {
            // The take is sent all the same; only a recovery after a crash would miss it.
            log::warn("dictation: the pending job could not be saved: {}", log::currentFailure());
        }
        return true;
    };
    co_await uninterrupted(*queue_, pool_, std::move(save));
}

// Builds a request that uploads the whole take; the segment and recognizer routes adjust it
// afterwards. It reads lastActiveMs_, so finishTake() must have stopped the clock first.
DictationEngine::SendRequest DictationEngine::sendRequest(PendingJob job, std::string source,
                                                          const Bytes& audio) {
    SendRequest request;
    request.job = std::move(job);
    request.pipeline = pipeline_;
    request.source = std::move(source);
    request.freshTake = true;
    request.activeMs = lastActiveMs_;
    request.instruction = instructionRecording_;
    request.audio = audio;
    request.uploadAudio = audio;
    request.onProgress = progressHandler();
    request.account = account_;
    request.pool = pool_;
    return request;
}

// Last checkpoint before sending, then the handover to a flow of its own. The request's job is
// passed to the checkpoint so that a cancelled take is kept or removed as its kind requires.
Task<std::optional<std::string>> DictationEngine::send(std::shared_ptr<DictationEngine> self,
                                                       SendRequest request) {
    if (self->abandonIfCancelled(request.job, nullptr, nullptr)) co_return std::nullopt;
    self->tracker_ = ProgressTracker{};
    self->setProgress(ProgressTracker::kUploadStart);
    SpawnedTask<std::optional<std::string>> work =
        spawnMain(*self->queue_, sendJob(self->weak_from_this(), std::move(request)));
    // The handle is stored while the engine is still held here, since the next step gives up this
    // reference and the engine may be gone during the join.
    self->work_ = work;
    // From here only the send holds the engine, weakly: a host may release it meanwhile.
    self.reset();
    co_return co_await join(std::move(work));
}

}  // namespace dovra
