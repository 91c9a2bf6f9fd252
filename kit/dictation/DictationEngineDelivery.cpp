// Delivery, failure, ending without a result, the cancel checkpoint and dismissal.

#include <span>
#include <utility>

#include "auth/AccountLifetime.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/ThreadPool.hpp"
#include "personalization/DictationEvidence.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "usage/DictationTimeSaved.hpp"

namespace dovra {

void DictationEngine::removeJobFiles(const std::string& requestID) {
    account_->pending().remove(requestID);
}

void DictationEngine::syncTimeSaved() {
    std::shared_ptr<DictationTimeSaved> timeSaved = account_->timeSaved();
    if (!timeSaved) return;
    // Runs on the account's threads; nobody waits for it and its answer is dropped.
    timeSaved->startSync();
}

std::string DictationEngine::deliver(const PendingJob& job, const VoiceTextResult& result,
                                     const std::string& source, bool freshTake,
                                     std::int64_t activeMs, bool instruction, bool onDevice,
                                     const std::optional<Bytes>& audio) {
    offlineRetry_.reset();
    deviceAttempts_.erase(job.requestID);
    std::string text;
    if (instruction) {
        // The words as spoken are the instruction; nothing of it is kept.
        removeJobFiles(job.requestID);
        text = result.heard;
    } else {
        text = result.text;
        if (freshTake && !onDevice) {
            if (std::optional<std::string> snippet =
                    account_->customText().snippetText(result.heard)) {
                text = std::move(*snippet);
            }
        }
        if (account_->lifetime()->isOpen()) {
            std::optional<HistoryEntry> entry;
            try {
                const std::span<const std::uint8_t> archived =
                    audio ? std::span<const std::uint8_t>(*audio) : std::span<const std::uint8_t>();
                entry =
                    account_->history().add(text, source, clock_->date(), result.heard, archived);
            } catch (...) {
                // The job's files stay, so recovery can still record the dictation.
                log::warn("delivery: the history entry could not be saved: {}",
                          log::currentFailure());
            }
            if (entry) {
                const std::shared_ptr<DictationEvidence> evidence = account_->voiceEvidence();
                if (freshTake && !onDevice && audio && evidence) {
                    ignoringFailure("delivery: voice evidence", [&] {
                        (void)evidence->keepDictation(entry->id, *audio, activeMs, true,
                                                      entry->createdAt);
                    });
                }
                removeJobFiles(job.requestID);
            }
            if (freshTake) {
                if (std::shared_ptr<DictationTimeSaved> timeSaved = account_->timeSaved()) {
                    const VoicePreferences preferences = account_->preferences().load();
                    ignoringFailure("delivery: time saved", [&] {
                        (void)timeSaved->record(job.requestID, activeMs, result.heard,
                                                preferences.languages, "dictation");
                    });
                }
                if (!onDevice) syncTimeSaved();
            }
        }
    }
    lastJob_.reset();
    retryAvailable_.set(false);
    work_.reset();
    setLiveText("");
    tracker_.finish();
    setProgress(1.0);
    state_.set(DictationState::finished(text));
    return text;
}

void DictationEngine::fail(const PendingJob& job, VoiceFailure failure, bool instruction) {
    offlineRetry_.reset();
    work_.reset();
    setProgress(0.0);
    if (instruction) {
        removeJobFiles(job.requestID);
        deviceAttempts_.erase(job.requestID);
        lastJob_.reset();
        retryAvailable_.set(false);
        // An instruction is spoken again, never sent again.
        if (failure.next == NextAction::retry || failure.next == NextAction::wait ||
            failure.next == NextAction::restart) {
            failure.next = NextAction::newRecording;
        }
    } else if (failure.next == NextAction::newRecording) {
        removeJobFiles(job.requestID);
        deviceAttempts_.erase(job.requestID);
        lastJob_.reset();
        retryAvailable_.set(false);
    } else {
        // Kept for a retry, which asks for the result first.
        PendingJob kept = job;
        kept.sent = true;
        lastJob_ = std::move(kept);
        retryAvailable_.set(true);
    }
    state_.set(DictationState::failed(std::move(failure)));
}

void DictationEngine::endWithoutResult(const PendingJob& job, bool discard) {
    work_.reset();
    setProgress(0.0);
    if (discard) {
        removeJobFiles(job.requestID);
        deviceAttempts_.erase(job.requestID);
        lastJob_.reset();
        retryAvailable_.set(false);
    } else {
        lastJob_ = job;
        retryAvailable_.set(true);
    }
    state_.set(DictationState::idle());
}

bool DictationEngine::abandonIfCancelled(const std::optional<PendingJob>& job,
                                         const std::shared_ptr<DeviceRecognizer>& device,
                                         const std::shared_ptr<SegmentStreamer>& streamer) {
    if (!cancelledBeforeSend_) return false;
    cancelledBeforeSend_ = false;
    if (device) device->cancel();
    if (streamer) streamer->stop();
    setLiveText("");
    if (!job) {
        setProgress(0.0);
        state_.set(DictationState::idle());
        return true;
    }
    if (instructionRecording_) {
        endWithoutResult(*job, true);
    } else {
        // Kept for the user's retry; the recovery at the next sign-in leaves it alone.
        account_->pending().markAutoBlocked(job->requestID);
        endWithoutResult(*job, false);
    }
    return true;
}

void DictationEngine::dismiss() {
    if (starting_ || state_.value().isRecording() || state_.value().isProcessing()) return;
    state_.set(DictationState::idle());
    setLiveText("");
    setProgress(0.0);
}

}  // namespace dovra
