// The on-device route after recording, and trying the last take again: a kept on-device take
// recognised once more, or the last job sent through the service again or as a new request.

#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "auth/AccountLifetime.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/FirstWithin.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "recognition/OfflineInput.hpp"
#include "service/DovraAPI.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"

namespace dovra {

// --- the pass -------------------------------------------------------------------------------

Task<std::optional<DeviceRecognizer::Outcome>> DictationEngine::runOfflinePass(
    OfflineRetry take, std::shared_ptr<DeviceRecognizer> recognizer, OfflineOperation operation) {
    // The token of the calling flow, fetched before the wait so that afterwards a cancelled flow
    // can be told from recognition that merely failed.
    const std::stop_token stopped = co_await currentStopToken();
    // Numbers this pass. If the pass takes number 4 and another raises the counter to 5 during the
    // wait, the comparison below sees 4 against 5 and leaves with nothing changed.
    const int attempt = ++offlineAttempt_;
    // The engine holds the take while the recognizer works, and the take is moved back out once
    // the wait is over. The recognizer is copied, because the work below and the cancels further
    // down still need it.
    offlineInFlight_ = OfflinePass{std::move(take), recognizer};
    // A stop of the flow cancels the recognizer, which ends its wait at once.
    auto recognizing = [recognizer, operation = std::move(operation)](std::stop_token stop) {
        // With a stop already requested the callback runs right here, before the operation begins.
        // Its destructor waits for a callback under way on another thread, so the captured
        // reference stays valid.
        std::stop_callback stopping(stop, [&recognizer] { recognizer->cancel(); });
        return operation(stop);
    };
    std::optional<DeviceRecognizer::Outcome> outcome;
    try {
        // Any exception ends here with outcome still empty. The lines below turn that into a
        // failure or a cancel, so callers see no throw from the recognition itself.
        outcome = co_await background(*pool_, std::move(recognizing));
    } catch (...) {
        log::info("on-device pass: ended without an outcome: {}", log::currentFailure());
    }
    // The flow's own cancel leaves no outcome, as the engine's cancel does; recognition that
    // broke counts as failed.
    if (stopped.stop_requested()) {
        // Drops even a finished text when the stop came before this point, so a cancelled flow
        // delivers nothing.
        outcome.reset();
    } else if (!outcome) {
        outcome = DeviceRecognizer::Outcome::failed();
    }
    // A cancel, or a newer pass, has taken over the engine; nothing here is touched.
    if (offlineAttempt_ != attempt) co_return std::nullopt;
    // Dereferenced only after the number matched, since whoever took over may have emptied or
    // replaced this slot.
    OfflinePass pass = std::move(*offlineInFlight_);
    offlineInFlight_.reset();
    // With the account's lifetime over, the take is dropped and no retry is kept, unlike the
    // cancel below, which hands the take back.
    if (!account_->lifetime()->isOpen()) {
        recognizer->cancel();
        offlineRetry_.reset();
        setProgress(0.0);
        state_.set(DictationState::idle());
        co_return std::nullopt;
    }
    if (!outcome) {
        // The flow itself was cancelled: ends as the engine's cancel does, keeping the take.
        recognizer->cancel();
        // The take returns from the in-flight slot to the retry slot. The last job is cleared with
        // it, so one thing is left to try again, and retryTake looks at this slot first.
        offlineRetry_ = std::move(pass.pending);
        lastJob_.reset();
        retryAvailable_.set(true);
        setProgress(0.0);
        state_.set(DictationState::idle());
        co_return std::nullopt;
    }
    // The state is still processing here. The caller has to end it, by delivering the text or
    // through endOfflineWithoutText.
    co_return outcome;
}

// Settles the engine after a pass that gave no text; both callers have ruled out the text kind
// first. An empty outcome drops the take and asks for a new recording, while a failed one keeps
// the take and offers a retry.
void DictationEngine::endOfflineWithoutText(const DeviceRecognizer::Outcome& outcome,
                                            OfflineRetry take) {
    lastJob_.reset();
    setProgress(0.0);
    if (outcome.kind == DeviceRecognizer::Outcome::Kind::empty) {
        offlineRetry_.reset();
        retryAvailable_.set(false);
        state_.set(DictationState::failed(VoiceFailure(
            NextAction::newRecording, kitText("failure.no_speech"), "offline_no_speech")));
        return;
    }
    // Has to come before the move on the next line, which takes the language away with the rest of
    // the take.
    recheckLanguage(take.language);
    offlineRetry_ = std::move(take);
    retryAvailable_.set(true);
    state_.set(DictationState::failed(
        VoiceFailure(NextAction::retry, kitText("offline.err.failed"), "offline_failed")));
}

// --- the take of finish ---------------------------------------------------------------------

Task<std::optional<std::string>> DictationEngine::finishOnDevice(
    PendingJob job, OfflineRetry take, std::shared_ptr<DeviceRecognizer> recognizer,
    std::string source) {
    // The stop token is ignored because runOfflinePass already links a stop to the recognizer's
    // cancel, which ends this wait.
    auto finishing = [recognizer](std::stop_token) {
        return recognizer->finish(offlineFinishLimit);
    };
    // The pass gets a copy of the take; this one is needed afterwards, for its audio on success or
    // to be kept for a retry on failure.
    std::optional<DeviceRecognizer::Outcome> outcome =
        co_await runOfflinePass(take, recognizer, std::move(finishing));
    // No outcome means runOfflinePass has already set the final state, or the engine belongs to
    // someone else by now, so even work_ is left alone.
    if (!outcome) co_return std::nullopt;
    work_.reset();
    if (outcome->kind != DeviceRecognizer::Outcome::Kind::text) {
        endOfflineWithoutText(*outcome, std::move(take));
        co_return std::nullopt;
    }
    // Nothing rewrites the text on this route, so the recognised words serve both as the result
    // and as what was heard.
    const VoiceTextResult result{outcome->text, outcome->text, std::nullopt};
    std::optional<Bytes> audio = std::move(take.audio);
    // A first delivery passes true and the active time, where the repeat in retryKeptTake passes
    // false and 0.
    Task<std::optional<std::string>> delivering =
        deliver(job, result, source, true, lastActiveMs_, false, true, std::move(audio));
    co_return co_await std::move(delivering);
}

// --- retry and restart ----------------------------------------------------------------------

bool DictationEngine::mayTryAgain(DictationOwner owner) const {
    // A recovery pass may be taking the same job; one request is never sent twice at once.
    return !starting_ && !state_.value().isRecording() && !state_.value().isProcessing() &&
           owner_.value() == owner && !recoveringPending_;
}

// Withdraws the retry for one request. With another id, or no last job, it does nothing, so
// recovering or discarding some other job from the history list leaves the present retry in place.
void DictationEngine::forgetLastJob(const std::string& requestID) {
    if (!lastJob_ || lastJob_->requestID != requestID) return;
    lastJob_.reset();
    retryAvailable_.set(false);
}

// The shared pointer goes into the coroutine as a parameter, which keeps the engine alive across
// each suspension even if its owner lets go of it.
Task<std::optional<std::string>> DictationEngine::retry(std::string source, DictationOwner owner) {
    return retryTake(shared_from_this(), std::move(source), owner);
}

Task<std::optional<std::string>> DictationEngine::restart(std::string source,
                                                          DictationOwner owner) {
    return restartTake(shared_from_this(), std::move(source), owner);
}

// Tries the last take again. A kept on-device take comes first and is recognised anew; otherwise
// the last job goes out under its old request id, with its stored audio and the device text if
// there is one.
Task<std::optional<std::string>> DictationEngine::retryTake(std::shared_ptr<DictationEngine> self,
                                                            std::string source,
                                                            DictationOwner owner) {
    if (!self->mayTryAgain(owner)) co_return std::nullopt;
    if (self->offlineRetry_) co_return co_await self->retryKeptTake(std::move(source));
    if (!self->lastJob_) co_return std::nullopt;
    // A copy, because lastJob_ can change while the audio is read. It is compared with the member
    // afterwards to notice exactly that.
    const PendingJob job = *self->lastJob_;
    const auto known = self->deviceAttempts_.find(job.requestID);
    const std::optional<DeviceTextAttempt> attempt =
        known != self->deviceAttempts_.end() ? std::optional(known->second) : std::nullopt;

    // The stored audio, and the device text written into the job, before anything changes.
    auto reading = [account = self->account_, requestID = job.requestID,
                    attempt](std::stop_token) -> std::optional<Bytes> {
        // The device text is attached only when the audio was found, so a job without audio is
        // left as it was.
        std::optional<Bytes> audio = account->pending().audio(requestID);
        if (audio && attempt) {
            account->pending().attachDeviceText(attempt->requestID, attempt->text, requestID);
        }
        return audio;
    };
    std::optional<Bytes> audio;
    try {
        audio = co_await background(*self->pool_, std::move(reading));
    } catch (...) {
        log::info("retry: the job's audio was not read: {}", log::currentFailure());
    }
    // The state has not been touched yet, so giving up here needs no undoing.
    if (!audio) co_return std::nullopt;
    // Other work may have run on the engine during the read, such as a new recording or another
    // retry, so every condition is looked at again.
    if (!self->mayTryAgain(owner) || self->offlineRetry_ || self->lastJob_ != job) {
        co_return std::nullopt;
    }

    // Follows the check with no suspension in between. From here mayTryAgain refuses, which keeps
    // a second retry from sending the same request.
    self->state_.set(DictationState::processing());
    self->cancelledBeforeSend_ = false;
    SendRequest request = self->sendRequest(job, std::move(source), *audio);
    request.deviceAttempt = attempt;
    request.freshTake = false;
    request.instruction = false;
    co_return co_await send(std::move(self), std::move(request));
}

// Recognises the kept take again with a newly made recognizer. The take is copied, not moved, so
// that a cancel or a missing model leaves offlineRetry_ ready for another try.
Task<std::optional<std::string>> DictationEngine::retryKeptTake(std::string source) {
    OfflineRetry take = *offlineRetry_;
    // Set before the first suspension, so a second retry is refused while the model loads.
    state_.set(DictationState::processing());
    cancelledBeforeSend_ = false;
    tracker_ = ProgressTracker{};
    setProgress(ProgressTracker::kUploadStart);

    // As at the start: a model that takes too long to load counts as missing.
    auto make = [pool = pool_, factory = recognizers_.makeOffline, language = take.language] {
        return makeRecognizer(pool, factory, language);
    };
    // A recognizer that arrives after the time limit has nobody waiting for it, so it is cancelled
    // on arrival.
    auto late = [](std::shared_ptr<DeviceRecognizer> recognizer) { recognizer->cancel(); };
    auto race = firstWithin(clock_, offlineRecognizerWait, std::move(make), std::move(late));
    std::optional<std::shared_ptr<DeviceRecognizer>> made = co_await std::move(race);
    const std::stop_token stop = co_await currentStopToken();
    // Turns a stop of the flow into the engine's own cancel flag, so that the one check below
    // covers both kinds of cancel.
    if (stop.stop_requested()) cancelledBeforeSend_ = true;
    // A cancel while the recognizer was made ends here, the take still kept.
    if (abandonIfCancelled(std::nullopt, made ? *made : nullptr, nullptr)) co_return std::nullopt;
    // The wait ran out. The take still sits in offlineRetry_, so the failure can offer a retry,
    // and the language is checked again because its model did not come in time.
    if (!made) {
        recheckLanguage(take.language);
        setProgress(0.0);
        const std::vector<l10n::FormatArg> name = {OfflineInput::languageName(take.language)};
        state_.set(DictationState::failed(VoiceFailure(
            NextAction::retry, l10n::textFormat("offline.err.model", l10n::kKitTable, name),
            "offline_model")));
        co_return std::nullopt;
    }

    // The audio is copied into the work, since the take must keep its own for the history entry or
    // a later retry.
    auto recognizing = [audio = take.audio, recognizer = *made,
                        tempDir = tempDir_](std::stop_token stop) {
        return DeviceRecognizer::recognize(audio, recognizer, offlineRetryLimit, *tempDir,
                                           std::move(stop));
    };
    std::optional<DeviceRecognizer::Outcome> outcome =
        co_await runOfflinePass(take, *made, std::move(recognizing));
    if (!outcome) co_return std::nullopt;
    work_.reset();
    // For a failed outcome the same take is stored again as the retry; for an empty one the retry
    // is withdrawn.
    if (outcome->kind != DeviceRecognizer::Outcome::Kind::text) {
        endOfflineWithoutText(*outcome, std::move(take));
        co_return std::nullopt;
    }

    // Kept as an earlier take's delivery: the entry with the take's audio, the recognised
    // words as heard, nothing counted again; written off main.
    const VoiceTextResult result{outcome->text, outcome->text, std::nullopt};
    std::optional<Bytes> audio = std::move(take.audio);
    Task<std::optional<std::string>> delivering =
        deliver(take.job, result, std::move(source), false, 0, false, true, std::move(audio));
    co_return co_await std::move(delivering);
}

// Sends the last job's audio as a new request. The order is to save the new job, check the engine
// again, remove the old job and then send, so the audio is on disk under one of the two ids
// throughout.
Task<std::optional<std::string>> DictationEngine::restartTake(std::shared_ptr<DictationEngine> self,
                                                              std::string source,
                                                              DictationOwner owner) {
    // A kept on-device take can be retried but not restarted, because this route works from the
    // stored audio of the last job.
    if (self->offlineRetry_) co_return std::nullopt;
    if (!self->mayTryAgain(owner) || !self->lastJob_) co_return std::nullopt;
    const PendingJob old = *self->lastJob_;
    const Date now = self->clock_->date();
    PendingJob fresh;
    // The id and the creation time come from the same reading of the clock.
    fresh.requestID = DovraAPI::newRequestID(now);
    fresh.options = old.options;
    fresh.sent = false;
    fresh.createdAt = now;

    // The new job is on disk before the old one goes, so a failed send after it loses nothing.
    auto replacing = [account = self->account_, oldID = old.requestID,
                      fresh](std::stop_token) -> std::optional<Bytes> {
        // Without stored audio there is nothing to send, so the old job stays as it is and no new
        // one is written.
        std::optional<Bytes> audio = account->pending().audio(oldID);
        if (!audio) return std::nullopt;
        try {
            account->pending().save(fresh, *audio);
        } catch (...) {
            log::warn("restart: the new job could not be saved: {}", log::currentFailure());
            // A failed save looks like missing audio to the caller: an empty result, with the old
            // job untouched.
            return std::nullopt;
        }
        return audio;
    };
    std::optional<Bytes> audio;
    try {
        audio = co_await background(*self->pool_, std::move(replacing));
    } catch (...) {
        log::info("restart: given up before the new job was saved: {}", log::currentFailure());
    }
    if (!audio) co_return std::nullopt;
    if (!self->mayTryAgain(owner) || self->offlineRetry_ || self->lastJob_ != old) {
        // Something else took the engine meanwhile; the old job stays the one kept.
        self->removeJobFiles(fresh.requestID);
        co_return std::nullopt;
    }
    // Everything filed under the old id goes together: the files, the device text and the retry.
    // Unlike retryTake, no device attempt is handed to the new request here.
    self->removeJobFiles(old.requestID);
    self->deviceAttempts_.erase(old.requestID);
    self->forgetLastJob(old.requestID);

    self->state_.set(DictationState::processing());
    self->cancelledBeforeSend_ = false;
    SendRequest request = self->sendRequest(std::move(fresh), std::move(source), *audio);
    request.freshTake = false;
    request.instruction = false;
    co_return co_await send(std::move(self), std::move(request));
}

}  // namespace dovra
