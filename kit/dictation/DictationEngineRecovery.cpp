// Recovery of pending jobs: the passes after an account opens, and the history list's retry,
// restart and discard of one job.

#include <exception>
#include <span>
#include <utility>

#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/RecoverySchedule.hpp"
#include "dictation/ServiceRoute.hpp"
#include "dictation/TakeEnding.hpp"
#include "foundation/BackgroundToEnd.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"

namespace dovra {

namespace {

// Clears the pass's flag however the pass ends.
class PassMark {
public:
    // The flag must outlive the mark and must be clear beforehand: marks do not nest, since the
    // inner one would clear the flag while the outer pass still runs. The callers therefore test
    // the flag first.
    explicit PassMark(bool& flag) : flag_(flag) { flag_ = true; }
    ~PassMark() { flag_ = false; }
    // A copy would clear the flag at its own end, while the first mark still stands.
    PassMark(const PassMark&) = delete;
    PassMark& operator=(const PassMark&) = delete;

private:
    bool& flag_;
};

}  // namespace

// --- automatic recovery ---------------------------------------------------------------------

Task<void> DictationEngine::recoverPending(RecoveredCallback onRecovered) {
    // The schedule gets a weak pointer, so its long waits do not keep the engine alive, and its
    // own clock, so it can sleep without the engine.
    return recoverOnSchedule(weak_from_this(), clock_, std::move(onRecovered));
}

// Runs one pass after each delay of the schedule. It ends early when the flow is cancelled, the
// engine is gone, the account is closed, automatic recovery is off or no job is eligible.
Task<void> DictationEngine::recoverOnSchedule(std::weak_ptr<DictationEngine> weak,
                                              std::shared_ptr<const Clock> clock,
                                              RecoveredCallback onRecovered) {
    Clock::TimePoint previousEnd = clock->now();
    for (const double delay : RecoverySchedule::delays) {
        // Delays count from the end of the previous pass. With a delay of 30 seconds and 4 already
        // gone, 26 are slept; zero or less starts the pass at once.
        const Clock::Duration left = previousEnd + durationFromSeconds(delay) - clock->now();
        if (left > Clock::Duration::zero()) {
            const bool waited = co_await sleepFor(*clock, left, OnCancel::EndEarly);
            if (!waited) co_return;
        }
        // A step without a sleep has not noticed a cancel yet, so the token is asked here too.
        const std::stop_token stop = co_await currentStopToken();
        if (stop.stop_requested()) co_return;
        // A strong reference for the length of this pass; it is released before the callback and
        // the next sleep.
        std::shared_ptr<DictationEngine> engine = weak.lock();
        if (!engine || engine->account_->isClosed() || !engine->account_->autoRecoveryEnabled()) {
            co_return;
        }
        // An empty list ends the whole schedule, not just this step. A listing that failed also
        // comes back empty and has the same effect.
        const std::vector<PendingJob> eligible = co_await engine->eligibleJobs();
        if (eligible.empty()) co_return;
        const std::vector<std::string> recovered = co_await engine->recoverEligibleJobs();
        engine.reset();
        // Told once per pass, with the number of recovered jobs: two texts give 2, and a pass that
        // recovered nothing is not reported.
        if (!recovered.empty() && onRecovered) onRecovered(static_cast<int>(recovered.size()));
        previousEnd = clock->now();
    }
}

Task<std::vector<PendingJob>> DictationEngine::eligibleJobs() {
    auto listing = [account = account_, clock = clock_, marks = marksUnderWay()](std::stop_token) {
        // The tasks in marks are waited for before the list is read, so it shows what they wrote.
        // The join blocks, which is why it happens on the pool.
        for (const TaskHandle& mark : marks) mark.join();
        const Date now = clock->date();
        std::vector<PendingJob> eligible;
        for (PendingJob& job : account->pending().list(now)) {
            // This test applies to automatic passes. retryPending does not make it, so a job
            // turned down here can still be retried by hand if canResume allows it.
            if (job.canAutoResume(now)) eligible.push_back(std::move(job));
        }
        return eligible;
    };
    std::vector<PendingJob> jobs;
    try {
        jobs = co_await background(*pool_, std::move(listing));
    } catch (...) {
        log::info("recovery: the pending jobs were not listed: {}", log::currentFailure());
    }
    co_return jobs;
}

Task<std::vector<std::string>> DictationEngine::recoverEligibleJobs() {
    // Asked again because the setting may have changed while the schedule was listing the jobs.
    if (!account_->autoRecoveryEnabled()) co_return std::vector<std::string>{};
    std::vector<PendingJob> jobs = co_await eligibleJobs();
    co_return co_await recoverJobs(std::move(jobs));
}

// --- the pass -------------------------------------------------------------------------------

Task<std::vector<std::string>> DictationEngine::recoverJobs(std::vector<PendingJob> jobs) {
    std::vector<std::string> texts;
    // Asked before and after the history is read, as a recording or another pass can begin during
    // that wait.
    auto refused = [this] {
        return starting_ || state_.value().isRecording() || state_.value().isProcessing() ||
               recoveringPending_ || account_->isClosed();
    };
    if (refused()) co_return texts;
    // The history's first read loads and opens its whole file: off main, and everything looked
    // at again after it.
    auto reading = [account = account_](std::stop_token) {
        return account->history().isUnreadable();
    };
    // Starts as true so that a failed read counts as unreadable. No job is then sent whose text
    // could not be recorded afterwards.
    bool unreadable = true;
    try {
        unreadable = co_await background(*pool_, std::move(reading));
    } catch (...) {
        log::info("recovery: the history was not read: {}", log::currentFailure());
    }
    if (unreadable || refused()) co_return texts;
    // No suspension lies between the last check and this line, so two passes cannot both get past
    // it.
    const PassMark running(recoveringPending_);
    for (PendingJob& job : jobs) {
        const JobStep step = co_await recoverJob(std::move(job));
        // One ended step stops the pass, while a skipped job does not. If three jobs give
        // recovered, skipped and endPass, one text is returned and a fourth job is not tried.
        if (step.kind == JobStep::Kind::endPass) break;
        if (step.kind == JobStep::Kind::recovered) texts.push_back(step.text);
    }
    co_return texts;
}

// Takes one job from stored audio to history entry. Device text, where there is some, is polished
// first; without it, or when the polish is refused for good, the audio is uploaded. The job leaves
// the pending store only after its entry has been added.
Task<DictationEngine::JobStep> DictationEngine::recoverJob(PendingJob job) {
    const JobStep skipped{JobStep::Kind::skipped, {}};
    const JobStep endPass{JobStep::Kind::endPass, {}};
    if (account_->isClosed()) co_return endPass;
    // Measured against the present time, since earlier jobs of the same pass may have taken long
    // enough for this one to run out.
    if (!job.canResume(clock_->date())) co_return skipped;

    // Carries an exception out of the catch blocks, because a coroutine may not await inside a
    // handler and failRecoveredJob has to be awaited.
    std::exception_ptr failure;
    std::optional<Bytes> audio;
    auto reading = [account = account_, requestID = job.requestID](std::stop_token) {
        return account->pending().audio(requestID);
    };
    try {
        audio = co_await background(*pool_, std::move(reading));
    } catch (...) {
        failure = std::current_exception();
    }
    // A read that throws ends the pass, whereas audio that is simply absent skips this one job.
    if (failure) {
        co_await failRecoveredJob(job, failure);
        co_return endPass;
    }
    if (!audio) {
        log::info("recovery: a pending job's audio cannot be read; it stays");
        co_return skipped;
    }

    // The device text: the one this engine made for the request, else the job's own while its
    // audio never reached the service.
    std::optional<DeviceTextAttempt> attempt;
    if (const auto known = deviceAttempts_.find(job.requestID); known != deviceAttempts_.end()) {
        attempt = known->second;
    } else if (!job.sent) {
        attempt = job.deviceAttempt();
    }

    std::optional<VoiceTextResult> answer;
    bool polished = false;
    bool clearDeviceText = false;
    if (attempt) {
        // The polish runs under the attempt's own request id, not the job's, and from copies, as
        // it works on the pool.
        auto polish = [pipeline = pipeline_, attempt = *attempt,
                       options = job.options](std::stop_token stop) {
            return pipeline.run(attempt.text, options, attempt.requestID, stop);
        };
        try {
            std::string text = co_await background(*pool_, std::move(polish));
            // The polished text becomes the result, and the device's raw words are kept as what
            // was heard.
            answer = VoiceTextResult{std::move(text), attempt->text, std::nullopt};
            polished = true;
        } catch (const APIError& error) {
            // A final refusal concerns the text alone, so the job goes on with its audio. Any
            // other error counts as a failure and leaves the text in place for a later pass.
            if (VoiceFailure::isFinal(error)) {
                log::info("recovery: the polish was refused ({} {}); uploading the audio",
                          error.status, error.code);
                clearDeviceText = true;
            } else {
                failure = std::current_exception();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await failRecoveredJob(job, failure);
            co_return endPass;
        }
        // Forgotten here and, by the upload below, in the stored job as well, so the refused text
        // is not polished again.
        if (clearDeviceText) deviceAttempts_.erase(job.requestID);
    }

    if (!answer) {
        // A cancel may have come in during the polish, so it is checked before an upload begins.
        const std::stop_token stop = co_await currentStopToken();
        if (stop.stop_requested()) {
            co_await failRecoveredJob(job, std::make_exception_ptr(CancellationError()));
            co_return endPass;
        }
        // The audio is copied into the route, because the history entry needs it after the upload.
        ServiceRoute route{pipeline_, job, *audio, 0, std::nullopt, false, {}};
        auto sending = [route = std::move(route), account = account_,
                        clearDeviceText](std::stop_token stop) {
            // Runs in the same pool task ahead of the upload, so the stored job has lost the
            // refused text before its audio goes out.
            if (clearDeviceText) {
                account->pending().attachDeviceText(std::nullopt, std::nullopt,
                                                    route.job.requestID);
            }
            return route.run(account->pending(), stop);
        };
        try {
            answer = co_await background(*pool_, std::move(sending));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await failRecoveredJob(job, failure);
            co_return endPass;
        }
    }

    // Recording: the job stays until its entry is in the history. Written on the pool, to its
    // end: a cancel meanwhile ends the pass at its next step, the entry kept.
    if (account_->isClosed()) co_return endPass;
    // An answer is certain here: it came from the polish or the upload, and each failure has
    // already returned.
    answer->text = endedTakeText(std::move(answer->text));
    std::optional<std::string> heard;
    // Heard text of nothing but spaces and line breaks is stored as absent: " \n" trims to empty
    // and leaves heard unset.
    if (!trimWhitespacesAndNewlines(answer->heard).empty()) heard = answer->heard;
    // The entry carries the job's creation time, so a recovered take is dated by when it was made.
    // The audio can be moved, as this is its last use.
    auto recording = [account = account_, text = answer->text, createdAt = job.createdAt,
                      heard = std::move(heard), audio = std::move(*audio),
                      requestID = job.requestID]() -> std::exception_ptr {
        try {
            account->history().add(text, recoveredSource, createdAt, heard,
                                   std::span<const std::uint8_t>(audio));
        } catch (...) {
            // Returned before the removal below, so a job whose entry could not be added stays
            // pending.
            return std::current_exception();
        }
        account->pending().remove(requestID);
        return nullptr;
    };
    failure = co_await backgroundToEnd(*pool_, std::move(recording));
    if (failure) {
        co_await failRecoveredJob(job, failure);
        co_return endPass;
    }
    // After an upload there is nothing to erase: either no text was known or the refused one is
    // already gone.
    if (polished) deviceAttempts_.erase(job.requestID);
    // If this was also the job that retry would send again, the retry is withdrawn, so the same
    // take is not delivered twice.
    forgetLastJob(job.requestID);
    co_return JobStep{JobStep::Kind::recovered, answer->text};
}

// Logs the failure and decides whether automatic passes should leave the job alone from now on.
// The error must not be null, since rethrowing a null pointer is undefined.
Task<void> DictationEngine::failRecoveredJob(PendingJob job, std::exception_ptr error) {
    try {
        // Thrown again only to make it the current exception, which the log helper describes.
        std::rethrow_exception(error);
    } catch (...) {
        log::info("recovery: a pending job failed; the pass ends: {}", log::currentFailure());
    }
    if (account_->isClosed()) co_return;
    // A pass cut short by its own flow (the program quitting) leaves the job to the next one.
    if (isCancellation(error)) co_return;
    // Other failures leave the record unchanged, so a later pass can take the job again.
    if (!isFinalError(error)) co_return;
    // A rewrite of the job's record: off main, and done before the pass goes on.
    auto marking = [account = account_, requestID = job.requestID] {
        account->pending().markAutoBlocked(requestID);
    };
    co_await backgroundToEnd(*pool_, std::move(marking));
}

// --- the history list's operations ----------------------------------------------------------

Task<std::optional<std::string>> DictationEngine::retryPending(std::string requestID) {
    // Picks the named job out of the list. An unknown id gives an empty list, for which
    // recoverJobs returns no text and the caller gets nothing.
    auto listing = [account = account_, clock = clock_, requestID,
                    marks = marksUnderWay()](std::stop_token) {
        for (const TaskHandle& mark : marks) mark.join();
        std::vector<PendingJob> named;
        for (PendingJob& job : account->pending().list(clock->date())) {
            if (job.requestID == requestID) named.push_back(std::move(job));
        }
        return named;
    };
    std::vector<PendingJob> jobs;
    try {
        jobs = co_await background(*pool_, std::move(listing));
    } catch (...) {
        log::info("recovery: the pending jobs were not listed: {}", log::currentFailure());
        co_return std::nullopt;
    }
    // The checks for a busy engine or a closed account are made in there, so a refusal also shows
    // up as no text.
    const std::vector<std::string> texts = co_await recoverJobs(std::move(jobs));
    if (texts.empty()) co_return std::nullopt;
    co_return texts.front();
}

// Gives a job that can no longer be resumed a new request id and puts it through recovery as a
// pass of one. The result is empty if it was refused or if the new request failed.
Task<std::optional<std::string>> DictationEngine::restartPending(std::string requestID) {
    // The conditions recoverJobs refuses on, tested before any file is written, so that a busy
    // engine does not lead to a replaced job that cannot be sent.
    if (starting_ || state_.value().isRecording() || state_.value().isProcessing() ||
        recoveringPending_ || account_->isClosed()) {
        co_return std::nullopt;
    }
    const Date now = clock_->date();
    PendingJob fresh;
    fresh.requestID = DovraAPI::newRequestID(now);
    fresh.sent = false;
    fresh.createdAt = now;
    // The new job is saved before the old one goes; a job that can still be resumed is left
    // to its own request.
    auto replacing = [account = account_, requestID, fresh,
                      now](std::stop_token) mutable -> std::optional<PendingJob> {
        // Checked before the swap, because recoverJobs would refuse an unreadable history after
        // the old job was already gone.
        if (account->history().isUnreadable()) return std::nullopt;
        for (const PendingJob& job : account->pending().list(now)) {
            if (job.requestID != requestID) continue;
            if (job.canResume(now)) return std::nullopt;
            const std::optional<Bytes> audio = account->pending().audio(requestID);
            if (!audio) return std::nullopt;
            // The options are known only once the old job is found, so they are filled into the
            // lambda's own copy, which is then saved and returned.
            fresh.options = job.options;
            try {
                account->pending().save(fresh, *audio);
            } catch (...) {
                log::warn("restart: the new job could not be saved: {}", log::currentFailure());
                return std::nullopt;
            }
            account->pending().remove(requestID);
            return fresh;
        }
        return std::nullopt;
    };
    std::optional<PendingJob> saved;
    try {
        saved = co_await background(*pool_, std::move(replacing));
    } catch (...) {
        log::info("restart: given up before the new job was saved: {}", log::currentFailure());
    }
    // Without a saved replacement, what the engine remembers of the old job stays as well.
    if (!saved) co_return std::nullopt;
    deviceAttempts_.erase(requestID);
    forgetLastJob(requestID);
    std::vector<PendingJob> restarted = {std::move(*saved)};
    // The new job is already on disk. If the pass fails or is refused now, it stays pending and
    // can be tried again.
    const std::vector<std::string> texts = co_await recoverJobs(std::move(restarted));
    if (texts.empty()) co_return std::nullopt;
    co_return texts.front();
}

// Drops one job for good, first from memory and then from disk. It does nothing while a pass is
// running, as that pass may be working on the same job.
Task<void> DictationEngine::discardPending(std::string requestID) {
    if (account_->isClosed() || recoveringPending_) co_return;
    deviceAttempts_.erase(requestID);
    forgetLastJob(requestID);
    // Held as a pass while the files go, so no pass takes the job half removed.
    PassMark mark(recoveringPending_);
    std::shared_ptr<DovraAccount> account = account_;
    auto removal = [account, requestID](std::stop_token) { account->pending().remove(requestID); };
    try {
        // A failed removal is logged and goes no further, and the flag is cleared either way when
        // the mark leaves scope.
        co_await background(*pool_, std::move(removal));
    } catch (...) {
        log::warn("recovery: a pending job was not discarded: {}", log::currentFailure());
    }
}

}  // namespace dovra
