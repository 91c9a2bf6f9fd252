// Delivery, failure, ending without a result, the cancel checkpoint and dismissal.

#include <span>
#include <utility>

#include "auth/AccountLifetime.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "dictation/TakeEnding.hpp"
#include "foundation/BackgroundToEnd.hpp"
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

void DictationEngine::markAutoBlocked(const std::string& requestID) {
    std::erase_if(marking_, [](const TaskHandle& mark) { return mark.isDone(); });
    marking_.push_back(pool_->spawn([account = account_, requestID](std::stop_token) {
        account->pending().markAutoBlocked(requestID);
    }));
}

std::vector<TaskHandle> DictationEngine::marksUnderWay() {
    std::erase_if(marking_, [](const TaskHandle& mark) { return mark.isDone(); });
    return marking_;
}

namespace {

// What a delivery writes into the account, and what it found there.
struct DeliveryWrite {
    PendingJob job;
    VoiceTextResult result;
    std::string source;
    Date createdAt;
    bool freshTake = false;
    std::int64_t activeMs = 0;
    bool onDevice = false;
    std::optional<Bytes> audio;
};
struct DeliveryOutcome {
    std::string text;
    bool accountOpen = false;
    std::optional<HistoryEntry> entry;
};

// Runs on the pool, to its end: the snippet, the history entry with its audio and the job's
// files, in that order. Only these precede the paste.
DeliveryOutcome writeDelivery(DovraAccount& account, const DeliveryWrite& write) {
    DeliveryOutcome outcome{write.result.text, false, std::nullopt};
    if (write.freshTake && !write.onDevice) {
        if (std::optional<std::string> snippet =
                account.customText().snippetText(write.result.heard)) {
            outcome.text = std::move(*snippet);
        }
    }
    if (!account.lifetime()->isOpen()) return outcome;
    outcome.accountOpen = true;
    try {
        const std::span<const std::uint8_t> archived =
            write.audio ? std::span<const std::uint8_t>(*write.audio)
                        : std::span<const std::uint8_t>();
        outcome.entry = account.history().add(outcome.text, write.source, write.createdAt,
                                              write.result.heard, archived);
    } catch (...) {
        // The job's files stay, so recovery can still record the dictation.
        log::warn("delivery: the history entry could not be saved: {}", log::currentFailure());
    }
    if (outcome.entry) account.pending().remove(write.job.requestID);
    return outcome;
}

// Runs on the pool once the text is handed on: the voice evidence and the time saved, whose
// flushes the paste has no reason to wait for.
void writeAfterDelivery(DovraAccount& account, const DeliveryWrite& write,
                        const std::optional<HistoryEntry>& entry) {
    if (!write.freshTake) return;
    const std::shared_ptr<DictationEvidence> evidence = account.voiceEvidence();
    if (entry && !write.onDevice && write.audio && evidence) {
        ignoringFailure("delivery: voice evidence", [&] {
            (void)evidence->keepDictation(entry->id, *write.audio, write.activeMs, true,
                                          entry->createdAt);
        });
    }
    if (std::shared_ptr<DictationTimeSaved> timeSaved = account.timeSaved()) {
        const VoicePreferences preferences = account.preferences().load();
        ignoringFailure("delivery: time saved", [&] {
            (void)timeSaved->record(write.job.requestID, write.activeMs, write.result.heard,
                                    preferences.languages, "dictation");
        });
    }
}

}  // namespace

Task<std::optional<std::string>> DictationEngine::deliver(PendingJob job, VoiceTextResult result,
                                                          std::string source, bool freshTake,
                                                          std::int64_t activeMs, bool instruction,
                                                          bool onDevice,
                                                          std::optional<Bytes> audio) {
    offlineRetry_.reset();
    deviceAttempts_.erase(job.requestID);
    // The service's road, with parts or without, and on this machine, a take or a retry.
    result.text = endedTakeText(std::move(result.text));
    std::string text;
    if (instruction) {
        // The words as spoken are the instruction; nothing of it is kept.
        auto removing = [account = account_, requestID = job.requestID] {
            account->pending().remove(requestID);
        };
        co_await backgroundToEnd(*pool_, std::move(removing));
        text = result.heard;
    } else {
        auto write = std::make_shared<const DeliveryWrite>(
            DeliveryWrite{std::move(job), std::move(result), std::move(source), clock_->date(),
                          freshTake, activeMs, onDevice, std::move(audio)});
        auto writing = [account = account_, write] { return writeDelivery(*account, *write); };
        DeliveryOutcome outcome = co_await backgroundToEnd(*pool_, std::move(writing));
        text = outcome.text;
        if (outcome.accountOpen && freshTake) {
            std::erase_if(afterDelivery_, [](const TaskHandle& task) { return task.isDone(); });
            afterDelivery_.push_back(pool_->spawn(
                [account = account_, write, entry = std::move(outcome.entry)](std::stop_token) {
                    writeAfterDelivery(*account, *write, entry);
                    // Runs on the account's threads; nobody waits for it.
                    if (!write->onDevice) {
                        if (std::shared_ptr<DictationTimeSaved> saved = account->timeSaved())
                            saved->startSync();
                    }
                }));
        }
    }
    // A cancel that came while the account was written takes effect now: what was written
    // stays, and nothing is delivered.
    const std::stop_token stop = co_await currentStopToken();
    const bool cancelled = std::exchange(cancelledBeforeSend_, false) || stop.stop_requested();
    lastJob_.reset();
    retryAvailable_.set(false);
    work_.reset();
    setLiveText("");
    if (cancelled) {
        log::debug("voice: the delivery was cancelled once written");
        setProgress(0.0);
        state_.set(DictationState::idle());
        co_return std::nullopt;
    }
    tracker_.finish();
    setProgress(1.0);
    state_.set(DictationState::finished(text));
    co_return text;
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
        markAutoBlocked(job->requestID);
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
