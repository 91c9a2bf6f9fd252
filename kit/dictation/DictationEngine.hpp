#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "dictation/DictationOwner.hpp"
#include "dictation/DictationState.hpp"
#include "dictation/ProgressTracker.hpp"
#include "dictation/ReadyOutcome.hpp"
#include "dictation/RecordingClock.hpp"
#include "dictation/VoiceFailure.hpp"
#include "dictation/VoicePipeline.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/Published.hpp"
#include "foundation/Task.hpp"
#include "foundation/TaskHandle.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineRetry.hpp"
#include "recognition/OfflineRoute.hpp"
#include "service/ProgressEvent.hpp"
#include "service/VoiceOptions.hpp"
#include "service/VoiceService.hpp"
#include "stores/DeviceTextAttempt.hpp"
#include "stores/PendingJob.hpp"

namespace dovra {

class AudioRecorder;
class CaptureDevice;
class Clock;
class DovraAccount;
class DovraVoiceCalls;
class MainQueue;
class OfflineConnectivity;
class OfflineReadiness;
class PrivateTempDir;
class SampleBuffer;
class RestEncoder;
class SegmentStreamer;
class StreamingRecorder;
class ThreadPool;

// Runs the dictations of one open account, one take at a time, from the key press to
// delivered text or a failure with its next action. It owns the two recorders, chooses how
// each take is captured and recognised, sends it to the service through the voice pipeline,
// keeps interrupted requests as pending jobs, and publishes what the user interface shows.
// It knows nothing of windows: a host creates one per open account and drives it.
//
// Main thread only: every operation runs there and every flow resumes there. Own it by
// shared_ptr (made by `create`). Its flows hold it from the call that makes them, except a
// send, which holds it weakly: an engine released while its send waits records nothing, and
// the job's files stay for recovery. Blocking work (permission requests, the connectivity
// wait, recognizer finishing, encoding, job saves, the service requests and their waits, and
// every store read or write of a delivery or a recovery) runs on the pool and comes back to
// main; callbacks from other threads only post.
//
// Nothing spoken is lost: an on-device take that could not be recognised is kept for `retry`,
// a service take that failed stays as its pending job for `retry` and `restart`, and the jobs
// left on disk are brought to an end by the recovery passes and the history list's operations.
class DictationEngine final : public std::enable_shared_from_this<DictationEngine> {
public:
    using ReadyOutcome = dovra::ReadyOutcome;
    // Hears how many jobs one recovery pass brought to an end (never 0).
    using RecoveredCallback = std::function<void(int count)>;
    using RecognizerFactory =
        std::function<std::shared_ptr<DeviceRecognizer>(const std::string& language)>;

    // Makers of on-device recognizers: live, for a locale; and from an installed model only,
    // for a catalogue language. Either may block briefly; null when none can be made.
    struct RecognizerFactories {
        RecognizerFactory make;
        RecognizerFactory makeOffline;
    };

    // Whether speech recognition may be used, and asking for it.
    struct SpeechPermission {
        std::function<bool()> isAuthorized;
        std::function<bool()> requestAuthorization;      // may block until the user answers
        std::function<void()> askAuthorizationIfNeeded;  // asks without waiting for the answer
    };

    // What a host may put in place of the defaults; anything left empty takes its default.
    struct Setup {
        // Default: DovraVoiceCalls over the account's client, 3 attempts, sleeps on the clock.
        std::optional<VoicePipeline> pipeline;
        // Default: the program's shared instances.
        std::shared_ptr<OfflineReadiness> readiness;
        std::shared_ptr<OfflineConnectivity> connectivity;
        // Default: DeviceRecognizer::make and DeviceRecognizer::makeOffline.
        RecognizerFactories recognizers;
        // Default: the DeviceRecognizer's (always granted on this system).
        SpeechPermission speech;
    };

    // What one send carries; fixed when it is made.
    struct SendRequest {
        PendingJob job;
        std::optional<DeviceTextAttempt> deviceAttempt;  // polish this text instead of uploading
        VoicePipeline pipeline;
        std::string source;
        bool freshTake = true;  // a take just recorded, not an earlier job sent again
        std::int64_t activeMs = 0;
        bool instruction = false;
        Bytes audio;        // the whole take
        Bytes uploadAudio;  // what an upload carries: the whole take, or the rest after segments
        std::int64_t segmentCount = 0;
        std::optional<Bytes> fullAudio;  // the whole take, for the segment path's fallback
        bool quietRest = false;
        ProgressHandler onProgress;
        // The account whose pending store marks the job, and the pool the requests run on.
        std::shared_ptr<DovraAccount> account;
        std::shared_ptr<ThreadPool> pool;
    };

    // How long a start or a retry waits for an on-device recognizer to be made.
    static constexpr double offlineRecognizerWait = 3.0;
    // The limits of the on-device passes: finishing a take's live recognizer, and recognising
    // a kept take again.
    static constexpr double offlineFinishLimit = 4.0;
    static constexpr double offlineRetryLimit = 20.0;
    // The source of the history entries that recovery records.
    static constexpr const char* recoveredSource = "recovered";

    // The input level goes to `level` and a lost ready capture to `onReadyLost`.
    static std::shared_ptr<DictationEngine> create(std::shared_ptr<DovraAccount> account,
                                                   std::shared_ptr<MainQueue> mainQueue,
                                                   std::shared_ptr<const Clock> clock,
                                                   std::shared_ptr<ThreadPool> pool,
                                                   std::shared_ptr<CaptureDevice> device,
                                                   std::shared_ptr<const PrivateTempDir> tempDir,
                                                   Setup setup = {});
    ~DictationEngine();
    DictationEngine(const DictationEngine&) = delete;
    DictationEngine& operator=(const DictationEngine&) = delete;

    // --- published state (observe; only the engine writes) --------------------------------
    const Published<DictationState>& state() const { return state_; }
    const Published<float>& level() const { return level_; }
    const Published<std::optional<Date>>& startedAt() const { return startedAt_; }
    const Published<bool>& retryAvailable() const { return retryAvailable_; }
    const Published<std::string>& liveText() const { return liveText_; }
    const Published<bool>& liveIsRaw() const { return liveIsRaw_; }
    const Published<bool>& isPaused() const { return isPaused_; }
    const Published<bool>& readyActive() const { return readyActive_; }
    const Published<DictationOwner>& owner() const { return owner_; }
    const Published<double>& progress() const { return progress_; }
    const Published<std::optional<std::string>>& offlineLanguage() const {
        return offlineLanguage_;
    }
    const Published<bool>& onDemandActive() const { return onDemandActive_; }

    // --- fields a host reads or sets -------------------------------------------------------
    // Lower-case UUID of the running (or last) take.
    const std::optional<std::string>& currentRecordingID() const { return currentRecordingID_; }
    // Called when the capture kept open in ready mode is lost.
    const std::function<void()>& onReadyLost() const { return onReadyLost_; }
    void setOnReadyLost(std::function<void()> callback) { onReadyLost_ = std::move(callback); }
    // The application the text is for; picks its writing style.
    const std::optional<std::string>& styleHost() const { return styleHost_; }
    void setStyleHost(std::optional<std::string> host) { styleHost_ = std::move(host); }
    // Called with every progress value besides `progress`.
    const std::function<void(double)>& onProgress() const { return onProgress_; }
    void setOnProgress(std::function<void(double)> callback) { onProgress_ = std::move(callback); }
    // The next take is a spoken instruction (revision of the last insertion).
    bool instructionMode() const { return instructionMode_; }
    void setInstructionMode(bool on) { instructionMode_ = on; }
    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    const std::shared_ptr<OfflineReadiness>& offlineReadiness() const { return offlineReadiness_; }
    void setOfflineReadiness(std::shared_ptr<OfflineReadiness> readiness);

    // --- what the running or last take holds (read only) ----------------------------------
    bool usingStreaming() const { return usingStreaming_; }
    const std::shared_ptr<SegmentStreamer>& streamer() const { return streamer_; }
    const std::shared_ptr<DeviceRecognizer>& device() const { return device_; }
    const std::optional<PendingJob>& lastJob() const { return lastJob_; }
    const std::map<std::string, DeviceTextAttempt>& deviceAttempts() const {
        return deviceAttempts_;
    }
    const std::optional<OfflineRetry>& offlineRetry() const { return offlineRetry_; }
    std::int64_t lastActiveMs() const { return lastActiveMs_; }
    const std::optional<VoiceOptions>& snapshot() const { return snapshot_; }
    bool instructionRecording() const { return instructionRecording_; }
    // A send is running.
    bool isSending() const { return work_.has_value(); }
    // The voice evidence and time saved of every delivery so far are written (they follow the
    // handing on of its text).
    bool deliveryWritesDone() const {
        return std::all_of(afterDelivery_.begin(), afterDelivery_.end(),
                           [](const TaskHandle& task) { return task.isDone(); });
    }
    // A recovery pass is running.
    bool isRecoveringPending() const { return recoveringPending_; }

    // --- queries ----------------------------------------------------------------------------
    // A start is in progress or a take is recording or processing.
    bool isActive() const;
    bool isStreamingRecording() const;
    // The running take's active recording time at `at`, in seconds.
    double elapsed(Date at) const;

    // --- this take's spine ------------------------------------------------------------------
    // Shows interim text; raw only counts with text.
    void setLive(std::string text, bool raw);
    // Stops what the engine does for `owner` (any owner when none); see the design notes.
    void cancel(std::optional<DictationOwner> owner = std::nullopt);
    // Leaves ready mode when a release was deferred until the take let go of the capture.
    void releaseIfDetached();

    // Ready mode keeps the streaming recorder's capture open between takes; on-demand mode
    // switches on its held-session mode. Both are entered and left by a host.
    Task<ReadyOutcome> prepareReady(std::function<bool()> isWanted);
    void releaseReady();
    void detach();
    bool beginOnDemand();
    void endOnDemand();
    // Runs `callback` on main once the streaming recorder's capture is closed.
    void whenEngineClosed(std::function<void()> callback);

    // --- starting a take --------------------------------------------------------------------
    // Begins a take (nothing) or answers the localized reason it did not. `quiet`: no
    // permission prompt may be shown. `isWanted` is asked wherever the start could be dropped.
    Task<std::optional<std::string>> start(DictationOwner owner, bool quiet,
                                           std::function<bool()> isWanted);
    // On the device alone, blocked, or through the service.
    Task<OfflineRoute> route(bool quiet);
    // A live recognizer to run beside a service take, or null.
    Task<std::shared_ptr<DeviceRecognizer>> liveDeviceRecognizer(bool quiet);
    void startStreamer();
    // The options of a spoken instruction: strength 3, the plain style, no translation.
    VoiceOptions instructionOptions();
    // The same for `account`; reads its stores, so any thread.
    static VoiceOptions instructionOptionsFor(DovraAccount& account);

    // --- pausing and finishing --------------------------------------------------------------
    bool pause(DictationOwner owner);
    bool resume(DictationOwner owner);
    // Ends the take of `owner`: the delivered text, or nothing when the take was refused,
    // dropped, failed or delivered nothing. Holds the engine until its send has started;
    // from then on only the send (weakly) does.
    Task<std::optional<std::string>> finish(std::string source, DictationOwner owner);

    // --- trying the last take again ----------------------------------------------------------
    // With an on-device take kept: recognises it again on the device. Otherwise sends the last
    // job through the service again under its own request id. The delivered text, or nothing
    // when refused (a take starting, recording or processing, another owner, a recovery pass,
    // nothing to try again) or when nothing was delivered.
    Task<std::optional<std::string>> retry(std::string source, DictationOwner owner);
    // Sends the last job's stored audio to the service as a new request; the new job is saved
    // before the old one's files go. Nothing while an on-device take is kept, and nothing,
    // changing nothing, when retry would refuse or the new job cannot be saved.
    Task<std::optional<std::string>> restart(std::string source, DictationOwner owner);

    // --- pending jobs -----------------------------------------------------------------------
    // Automatic recovery for as long as the calling flow runs: a pass after each wait of
    // RecoverySchedule, each wait counted on the engine's clock from the end of the previous
    // pass. Ends after the last pass, at the first look that finds no eligible job, when
    // automatic recovery is off, when the account closes, the engine is released or the flow is
    // cancelled (at once, also in a wait). Holds the engine only during a pass.
    Task<void> recoverPending(RecoveredCallback onRecovered);
    // The history list's operations on one job, named by its request id: recovered whether
    // blocked or not (its text, or nothing); restarted as a new request when it can no longer
    // be resumed; discarded (not during a pass, nor once the account has closed), its files
    // removed in the pool.
    Task<std::optional<std::string>> retryPending(std::string requestID);
    Task<std::optional<std::string>> restartPending(std::string requestID);
    Task<void> discardPending(std::string requestID);
    // The pass all of them share: each job in turn until the first failure; the recovered
    // texts in order. Recovers nothing while a take starts, records or processes, while
    // another pass runs, once the account has closed, or while the history is unreadable.
    Task<std::vector<std::string>> recoverJobs(std::vector<PendingJob> jobs);
    // A pass over the jobs automatic recovery may take, when it is on.
    Task<std::vector<std::string>> recoverEligibleJobs();

    // --- the send ---------------------------------------------------------------------------
    // One send of a saved job, as its own flow: delivered text, the answer's text when the
    // engine was gone by then, nothing on failure or cancellation. Never throws.
    static Task<std::optional<std::string>> sendJob(std::weak_ptr<DictationEngine> engine,
                                                    SendRequest request);
    // Applies a progress event of the running send.
    void handleProgress(const ProgressEvent& event);

    // --- the endings of a take (the engine's flows call them; main thread) ------------------
    // Writes the dictation into the account on the pool, keeping main free; the write, once
    // begun, is never cut by a cancel. Then finished with the delivered text; or, when a cancel
    // came while it was written, idle with nothing delivered (what was written stays).
    Task<std::optional<std::string>> deliver(PendingJob job, VoiceTextResult result,
                                             std::string source, bool freshTake,
                                             std::int64_t activeMs, bool instruction, bool onDevice,
                                             std::optional<Bytes> audio);
    void fail(const PendingJob& job, VoiceFailure failure, bool instruction);
    void endWithoutResult(const PendingJob& job, bool discard);
    // The checkpoint for a cancel that came before the take's send existed.
    bool abandonIfCancelled(const std::optional<PendingJob>& job,
                            const std::shared_ptr<DeviceRecognizer>& device,
                            const std::shared_ptr<SegmentStreamer>& streamer);
    void dismiss();

private:
    struct OfflinePass {
        OfflineRetry pending;
        std::shared_ptr<DeviceRecognizer> recognizer;
    };
    // The recognition an on-device pass runs off main; it ends at once once its recognizer is
    // cancelled.
    using OfflineOperation = std::function<DeviceRecognizer::Outcome(std::stop_token)>;
    // How one job of a recovery pass ended.
    struct JobStep {
        enum class Kind { recovered, skipped, endPass };
        Kind kind = Kind::skipped;
        std::string text;  // recovered only
    };
    // What encoding the rest after the delivered segments gives.
    struct EncodedRest {
        std::optional<Bytes> audio;
        bool quiet = false;
    };

    DictationEngine(std::shared_ptr<DovraAccount> account, std::shared_ptr<MainQueue> mainQueue,
                    std::shared_ptr<const Clock> clock, std::shared_ptr<ThreadPool> pool,
                    std::shared_ptr<CaptureDevice> device,
                    std::shared_ptr<const PrivateTempDir> tempDir, Setup setup);
    void wire();

    // Published writers with the engine's own rules.
    void setLiveText(std::string text);
    void setProgress(double value);
    std::string kitText(const char* key) const;
    VoiceFailure recorderFailure(const char* key, const char* code) const;

    // Start.
    std::optional<std::string> endStart(std::optional<std::string> answer);
    void cleanUpStart();
    bool startMayGoOn(const std::stop_token& cancelled, const std::function<bool()>& isWanted);
    std::vector<std::string> startLanguages();
    VoiceOptions takeOptions();
    static Task<std::optional<std::shared_ptr<DeviceRecognizer>>> makeRecognizer(
        std::shared_ptr<ThreadPool> pool, RecognizerFactory factory, std::string language);
    void recheckLanguage(const std::string& language);

    // Finish.
    static Task<std::optional<std::string>> finishTake(std::shared_ptr<DictationEngine> self,
                                                       std::string source, DictationOwner owner);
    static Task<std::optional<std::string>> finishFile(std::shared_ptr<DictationEngine> self,
                                                       std::string source);
    static Task<std::optional<std::string>> finishStreaming(std::shared_ptr<DictationEngine> self,
                                                            std::string source);
    // The on-device pass over a finished take's live recognizer.
    Task<std::optional<std::string>> finishOnDevice(PendingJob job, OfflineRetry take,
                                                    std::shared_ptr<DeviceRecognizer> recognizer,
                                                    std::string source);
    // One recognition pass of an on-device take: its outcome, or nothing when a cancel or a
    // newer pass made it stale or the account closed meanwhile.
    Task<std::optional<DeviceRecognizer::Outcome>> runOfflinePass(
        OfflineRetry take, std::shared_ptr<DeviceRecognizer> recognizer,
        OfflineOperation operation);
    // The endings of a pass that heard no text: nothing heard drops the take, a failure keeps it.
    void endOfflineWithoutText(const DeviceRecognizer::Outcome& outcome, OfflineRetry take);
    PendingJob makeJob(std::optional<std::string> requestID);
    // Saves the job with its audio off main, unless the take is an instruction; a failed save
    // is logged and the take goes on.
    Task<void> saveJob(PendingJob job, Bytes audio);
    SendRequest sendRequest(PendingJob job, std::string source, const Bytes& audio);
    // Starts the send (unless a cancel came first) and waits for it without holding the engine.
    static Task<std::optional<std::string>> send(std::shared_ptr<DictationEngine> self,
                                                 SendRequest request);
    // The quiet-rest flag, and the rest's file: finished from what the streamer encoded while
    // recording when `ahead` is given and usable, else encoded at once.
    static EncodedRest encodeRest(const SampleBuffer& buffer, std::size_t restOffset,
                                  RestEncoder* ahead);
    ProgressHandler progressHandler();

    // Delivery.
    void removeJobFiles(const std::string& requestID);
    // Marks a stored job blocked from automatic recovery on the pool (a rewrite of its
    // record); the listings recovery makes wait for the marks still under way.
    void markAutoBlocked(const std::string& requestID);
    std::vector<TaskHandle> marksUnderWay();
    void endSendWithError(std::exception_ptr error, const PendingJob& job, bool instruction);

    // Retry and restart.
    bool mayTryAgain(DictationOwner owner) const;
    static Task<std::optional<std::string>> retryTake(std::shared_ptr<DictationEngine> self,
                                                      std::string source, DictationOwner owner);
    Task<std::optional<std::string>> retryKeptTake(std::string source);
    static Task<std::optional<std::string>> restartTake(std::shared_ptr<DictationEngine> self,
                                                        std::string source, DictationOwner owner);
    // A job that is no longer there is no longer offered for a retry.
    void forgetLastJob(const std::string& requestID);

    // Recovery.
    static Task<void> recoverOnSchedule(std::weak_ptr<DictationEngine> engine,
                                        std::shared_ptr<const Clock> clock,
                                        RecoveredCallback onRecovered);
    // The stored jobs automatic recovery may take now, oldest first; none when listing fails.
    Task<std::vector<PendingJob>> eligibleJobs();
    Task<JobStep> recoverJob(PendingJob job);
    Task<void> failRecoveredJob(PendingJob job, std::exception_ptr error);

    // Where the engine runs.
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<CaptureDevice> captureDevice_;
    const std::shared_ptr<const PrivateTempDir> tempDir_;
    const std::shared_ptr<OfflineConnectivity> connectivity_;
    const RecognizerFactories recognizers_;
    const SpeechPermission speech_;
    const std::shared_ptr<DovraVoiceCalls> calls_;  // the segment uploads' service

    // Published.
    Published<DictationState> state_;
    Published<float> level_{0.0f};
    Published<std::optional<Date>> startedAt_;
    Published<bool> retryAvailable_{false};
    Published<std::string> liveText_;
    Published<bool> liveIsRaw_{false};
    Published<bool> isPaused_{false};
    Published<bool> readyActive_{false};
    Published<DictationOwner> owner_{DictationOwner::app};
    Published<double> progress_{0.0};
    Published<std::optional<std::string>> offlineLanguage_;
    Published<bool> onDemandActive_{false};

    std::optional<std::string> currentRecordingID_;
    std::function<void()> onReadyLost_;
    std::optional<std::string> styleHost_;
    std::function<void(double)> onProgress_;
    ProgressTracker tracker_;
    RecordingClock recordingClock_;  // the active time of the running take
    std::optional<VoiceOptions> snapshot_;
    std::int64_t lastActiveMs_ = 0;
    bool instructionMode_ = false;
    bool instructionRecording_ = false;
    const std::shared_ptr<DovraAccount> account_;
    const std::shared_ptr<AudioRecorder> recorder_;
    const std::shared_ptr<StreamingRecorder> streaming_;
    std::shared_ptr<SegmentStreamer> streamer_;
    bool usingStreaming_ = false;
    bool starting_ = false;
    std::optional<DictationOwner> startingOwner_;
    bool cancelledBeforeSend_ = false;
    std::shared_ptr<DeviceRecognizer> finishingDevice_;
    std::map<std::string, DeviceTextAttempt> deviceAttempts_;
    bool releaseWhenDetached_ = false;
    std::shared_ptr<DeviceRecognizer> device_;
    const VoicePipeline pipeline_;
    std::optional<SpawnedTask<std::optional<std::string>>> work_;
    std::optional<PendingJob> lastJob_;
    std::vector<TaskHandle> marking_;  // markAutoBlocked's writes
    // The voice evidence and time saved of deliveries, written after their text is handed on.
    std::vector<TaskHandle> afterDelivery_;
    bool recoveringPending_ = false;
    std::shared_ptr<OfflineReadiness> offlineReadiness_;
    std::optional<OfflineRetry> offlineRetry_;
    std::optional<OfflinePass> offlineInFlight_;
    int offlineAttempt_ = 0;
    bool abandonAfterStop_ = false;
};

}  // namespace dovra
