/*
 * Builds the engine, connects its recorders to the published state, and handles cancelling and the
 * two modes that keep the capture open between takes. Cancelling acts on the stage a take has
 * reached: recording, on-device recognition, a running send, or the gap before a send exists.
 * Later stages are mostly ended by flags and counters that the take's own flow checks, not by
 * tearing it down here. Leaving ready mode while the capture is in use is deferred through
 * `releaseWhenDetached_`, which `releaseIfDetached` settles once the take lets go.
 */
#include "dictation/DictationEngine.hpp"

#include <utility>

#include "audio/AudioRecorder.hpp"
#include "audio/RecorderError.hpp"
#include "audio/StreamingRecorder.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "service/DovraVoiceCalls.hpp"

namespace dovra {

namespace {

// The program's instances live for the whole process; these pointers own nothing.
template <typename T>
std::shared_ptr<T> unowned(T& instance) {
    // The aliasing constructor with an empty owner gives a non-null pointer that counts nothing
    // and deletes nothing.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &instance);
}

// Each empty function is filled on its own, so a host may replace one maker and keep the default
// of the other.
DictationEngine::RecognizerFactories withDefaults(DictationEngine::RecognizerFactories given) {
    if (!given.make)
        given.make = [](const std::string& locale) { return DeviceRecognizer::make(locale); };
    if (!given.makeOffline) {
        given.makeOffline = [](const std::string& language) {
            return DeviceRecognizer::makeOffline(language);
        };
    }
    return given;
}

DictationEngine::SpeechPermission withDefaults(DictationEngine::SpeechPermission given) {
    if (!given.isAuthorized) given.isAuthorized = [] { return DeviceRecognizer::isAuthorized(); };
    if (!given.requestAuthorization) {
        given.requestAuthorization = [] { return DeviceRecognizer::requestAuthorization(); };
    }
    if (!given.askAuthorizationIfNeeded) {
        given.askAuthorizationIfNeeded = [] { DeviceRecognizer::askAuthorizationIfNeeded(); };
    }
    return given;
}

VoicePipeline defaultPipeline(const std::shared_ptr<DovraVoiceCalls>& calls,
                              std::shared_ptr<const Clock> clock) {
    return VoicePipeline{calls, 3, VoicePipeline::clockSleep(std::move(clock))};
}

}  // namespace

std::shared_ptr<DictationEngine> DictationEngine::create(
    std::shared_ptr<DovraAccount> account, std::shared_ptr<MainQueue> mainQueue,
    std::shared_ptr<const Clock> clock, std::shared_ptr<ThreadPool> pool,
    std::shared_ptr<CaptureDevice> device, std::shared_ptr<const PrivateTempDir> tempDir,
    Setup setup) {
    std::shared_ptr<DictationEngine> engine(new DictationEngine(
        std::move(account), std::move(mainQueue), std::move(clock), std::move(pool),
        std::move(device), std::move(tempDir), std::move(setup)));
    // Wiring needs `weak_from_this`, which is empty until a shared_ptr owns the engine, so it
    // cannot be done in the constructor.
    engine->wire();
    return engine;
}

// Members are initialised in the order the class declares them, and this list depends on it.
// `calls_` comes before `account_`, so it reads the `account` parameter before that is moved from;
// the recorders and the pipeline use the device, queue, clock and calls members set earlier.
DictationEngine::DictationEngine(std::shared_ptr<DovraAccount> account,
                                 std::shared_ptr<MainQueue> mainQueue,
                                 std::shared_ptr<const Clock> clock,
                                 std::shared_ptr<ThreadPool> pool,
                                 std::shared_ptr<CaptureDevice> device,
                                 std::shared_ptr<const PrivateTempDir> tempDir, Setup setup)
    : queue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      pool_(std::move(pool)),
      captureDevice_(std::move(device)),
      tempDir_(std::move(tempDir)),
      connectivity_(setup.connectivity ? std::move(setup.connectivity)
                                       : unowned(OfflineConnectivity::shared())),
      recognizers_(withDefaults(std::move(setup.recognizers))),
      speech_(withDefaults(std::move(setup.speech))),
      calls_(std::make_shared<DovraVoiceCalls>(account->api())),
      account_(std::move(account)),
      recorder_(std::make_shared<AudioRecorder>(captureDevice_, queue_, clock_, tempDir_)),
      streaming_(std::make_shared<StreamingRecorder>(captureDevice_, queue_, clock_, tempDir_)),
      pipeline_(setup.pipeline ? std::move(*setup.pipeline) : defaultPipeline(calls_, clock_)),
      offlineReadiness_(setup.readiness ? std::move(setup.readiness)
                                        : unowned(OfflineReadiness::shared())) {}

void DictationEngine::wire() {
    // The engine owns the recorders, so a strong pointer in their callbacks would form a cycle and
    // keep all of them alive.
    std::weak_ptr<DictationEngine> weak = weak_from_this();
    // The recorders call these on the main thread.
    recorder_->setOnLevel([weak](float value) {
        if (auto engine = weak.lock()) engine->level_.set(value);
    });
    streaming_->setOnLevel([weak](float value) {
        if (auto engine = weak.lock()) engine->level_.set(value);
    });
    streaming_->setOnEngineLost([weak] {
        auto engine = weak.lock();
        if (engine && engine->onReadyLost_) engine->onReadyLost_();
    });
}

// Never waits: a send may still run; it holds the engine weakly and finds it gone.
DictationEngine::~DictationEngine() {
    if (streamer_) streamer_->stop();
    if (device_) device_->cancel();
    if (finishingDevice_) finishingDevice_->cancel();
}

// A null is ignored, so the instance set at construction stays in place.
void DictationEngine::setOfflineReadiness(std::shared_ptr<OfflineReadiness> readiness) {
    if (readiness) offlineReadiness_ = std::move(readiness);
}

// --- queries --------------------------------------------------------------------------------

bool DictationEngine::isActive() const {
    return starting_ || state_.value().isRecording() || state_.value().isProcessing();
}

// `usingStreaming_` also describes a take that has ended, so the state must be checked beside it.
bool DictationEngine::isStreamingRecording() const {
    return state_.value().isRecording() && usingStreaming_;
}

double DictationEngine::elapsed(Date at) const { return recordingClock_.elapsed(at); }

// --- published writers ----------------------------------------------------------------------

void DictationEngine::setLiveText(std::string text) {
    // Empty text is never left marked as raw, whichever writer clears it.
    if (text.empty() && liveIsRaw_.value()) liveIsRaw_.set(false);
    liveText_.set(std::move(text));
}

void DictationEngine::setLive(std::string text, bool raw) {
    // `setLive("", true)` therefore stores false. The flag is written only when it changes.
    const bool rawNow = raw && !text.empty();
    if (liveIsRaw_.value() != rawNow) liveIsRaw_.set(rawNow);
    setLiveText(std::move(text));
}

void DictationEngine::setProgress(double value) {
    // Stored before the callback runs, so a callback that reads `progress()` finds the new value.
    progress_.set(value);
    if (onProgress_) onProgress_(value);
}

std::string DictationEngine::kitText(const char* key) const {
    return l10n::text(key, l10n::kKitTable);
}

VoiceFailure DictationEngine::recorderFailure(const char* key, const char* code) const {
    return VoiceFailure(NextAction::newRecording, kitText(key), code);
}

// --- cancel ---------------------------------------------------------------------------------

void DictationEngine::cancel(std::optional<DictationOwner> owner) {
    // A caller naming an owner cannot stop another owner's take. Of the cases below at most one
    // runs, tried from recording to the gap before a send.
    if (owner && *owner != owner_.value()) return;
    if (state_.value().isRecording()) {
        // The members are emptied before the calls, so nothing reached from `stop` or `cancel`
        // finds them still set.
        if (auto streamer = std::exchange(streamer_, nullptr)) streamer->stop();
        if (auto device = std::exchange(device_, nullptr)) device->cancel();
        offlineLanguage_.set(std::nullopt);
        if (usingStreaming_) {
            streaming_->discard();
        } else {
            recorder_->cancel();
        }
        // Comes after the recorder has dropped the take, since a deferred release closes the
        // capture that the take was using.
        releaseIfDetached();
        startedAt_.set(std::nullopt);
        setLiveText("");
        isPaused_.set(false);
        level_.set(0.0f);
        // Idle is set last, so whoever reacts to it finds the take's other fields already reset.
        state_.set(DictationState::idle());
        return;
    }
    if (offlineInFlight_) {
        OfflinePass pass = std::move(*offlineInFlight_);
        offlineInFlight_.reset();
        ++offlineAttempt_;  // the pass's late outcome is ignored
        pass.recognizer->cancel();
        // The take goes back to being kept for `retry`, and `lastJob_` is cleared so that an older
        // service job is not offered in its place.
        offlineRetry_ = std::move(pass.pending);
        lastJob_.reset();
        retryAvailable_.set(true);
        setProgress(0.0);
        state_.set(DictationState::idle());
        return;
    }
    if (work_) {
        // The send ends itself, in idle, keeping or discarding its job.
        work_->cancel();
        return;
    }
    if (state_.value().isProcessing()) {
        // No send exists yet: the finishing flow drops the take at its next checkpoint.
        cancelledBeforeSend_ = true;
        // Cancelling the recognizer as well spares the finishing flow from waiting for its full
        // result before it reaches that checkpoint.
        if (finishingDevice_) finishingDevice_->cancel();
    }
}

// --- ready and on-demand modes --------------------------------------------------------------

void DictationEngine::releaseIfDetached() {
    // A no-op unless a release was deferred. The flag is cleared even when ready mode has already
    // ended, so that it cannot close a later one.
    if (!releaseWhenDetached_) return;
    releaseWhenDetached_ = false;
    if (readyActive_.value()) {
        streaming_->leaveReady();
        readyActive_.set(false);
    }
}

Task<ReadyOutcome> DictationEngine::prepareReady(std::function<bool()> isWanted) {
    // A lambda because it is asked twice: during the permission wait other main-thread work runs,
    // and a take may have started or ready mode been entered.
    auto blocked = [this] {
        return starting_ || state_.value().isRecording() || state_.value().isProcessing() ||
               readyActive_.value();
    };
    if (blocked()) co_return ReadyOutcome::aborted();
    bool granted = false;
    bool givenUp = false;
    try {
        granted = co_await AudioRecorder::requestPermission(captureDevice_, pool_.get());
    } catch (const CancellationError&) {
        givenUp = true;  // the host cancelled the preparation
    }
    if (givenUp) co_return ReadyOutcome::aborted();
    if (!granted) co_return ReadyOutcome::failed(kitText("recorder.permission"));
    // The host may have lost interest while the user was answering the prompt; checking before the
    // capture opens avoids opening it for nobody.
    if (!isWanted() || blocked()) co_return ReadyOutcome::aborted();
    const char* refusal = nullptr;
    try {
        streaming_->prepareReady();
    } catch (const RecorderError& error) {
        log::info("ready mode: the capture could not be opened: {}", toString(error.kind));
        // A busy device gets its own text; every other failure is reported as unavailable.
        refusal =
            error.kind == RecorderError::Kind::busy ? "recorder.busy" : "recorder.unavailable";
    } catch (const std::exception&) {
        log::info("ready mode: the capture could not be opened: {}", log::currentFailure());
        refusal = "recorder.unavailable";
    }
    if (refusal) co_return ReadyOutcome::failed(kitText(refusal));
    // Set only once the capture is open, as the release paths take this flag to mean there is
    // something to close.
    readyActive_.set(true);
    co_return ReadyOutcome::ready();
}

void DictationEngine::releaseReady() {
    if (!readyActive_.value()) return;
    // The recorder is asked as well as the state, because a take being stopped can already be
    // processing while its recorder still runs. Processing alone does not hold the capture, so
    // ready mode may close during it.
    if (!streaming_->isRecording() && !state_.value().isRecording() && !starting_) {
        streaming_->leaveReady();
        readyActive_.set(false);
    } else {
        releaseWhenDetached_ = true;
    }
}

void DictationEngine::detach() {
    if (!readyActive_.value() && owner_.value() != DictationOwner::keyboard) return;
    // While a start is under way, the owner it was made for counts rather than the published one,
    // which may still name the previous take's.
    const DictationOwner effective = starting_ && startingOwner_ ? *startingOwner_ : owner_.value();
    const bool active = starting_ || state_.value().isRecording() || state_.value().isProcessing();
    // A keyboard take ends with the keyboard, and with nothing active there is nothing to spare.
    // An active take of another owner goes on, and only the capture's release is arranged below.
    if (effective == DictationOwner::keyboard || !active) {
        // Cleared because the capture is closed right here. Some paths through `cancel` never
        // reach `releaseIfDetached`, and a flag left set would close a ready mode entered later.
        releaseWhenDetached_ = false;
        cancel(std::nullopt);
        if (readyActive_.value()) {
            streaming_->leaveReady();
            readyActive_.set(false);
        }
        owner_.set(DictationOwner::app);
        return;
    }
    if (!streaming_->isRecording() && !state_.value().isRecording() && !starting_) {
        if (readyActive_.value()) streaming_->leaveReady();
        readyActive_.set(false);
    } else {
        releaseWhenDetached_ = true;
    }
}

bool DictationEngine::beginOnDemand() {
    if (starting_ || state_.value().isRecording() || state_.value().isProcessing() ||
        readyActive_.value() || onDemandActive_.value()) {
        return false;
    }
    // The flag follows only a successful switch, so a refused one leaves nothing for `endOnDemand`
    // to undo.
    if (!streaming_->setHeld(true)) return false;
    onDemandActive_.set(true);
    return true;
}

void DictationEngine::endOnDemand() {
    if (!onDemandActive_.value()) return;
    releaseWhenDetached_ = false;
    if (state_.value().isProcessing() && streaming_->isRecording()) {
        // A take is being stopped: its finishing flow drops it once the recorder has stopped.
        abandonAfterStop_ = true;
    }
    // The take is cancelled before the held session is switched off, so a recording take is
    // discarded while its session still stands. No owner is named, so whoever holds the take loses
    // it.
    cancel(std::nullopt);
    onDemandActive_.set(false);
    owner_.set(DictationOwner::app);
    streaming_->setHeld(false);
}

void DictationEngine::whenEngineClosed(std::function<void()> callback) {
    streaming_->whenClosed(std::move(callback));
}

}  // namespace dovra
