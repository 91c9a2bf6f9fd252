// The send of a saved job: the polish of a device text or the service route, then delivery or
// failure on main.

#include <exception>
#include <utility>

#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/ServiceRoute.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "stores/PendingJobStore.hpp"

namespace dovra {

// The handler holds the engine weakly, so a transport that keeps it does not keep the engine
// alive. The lock is taken on main, where an event that arrives after the engine has gone is
// dropped.
ProgressHandler DictationEngine::progressHandler() {
    // Events come from the transport's threads; each is applied on main while the engine lives.
    return [weak = weak_from_this(), queue = queue_](const ProgressEvent& event) {
        queue->post([weak, event] {
            if (auto engine = weak.lock()) engine->handleProgress(event);
        });
    };
}

// An event may reach main after its take has ended, so one that finds the state no longer
// processing is ignored.
void DictationEngine::handleProgress(const ProgressEvent& event) {
    if (!state_.value().isProcessing()) return;
    if (const auto* live = std::get_if<ProgressLive>(&event)) {
        // A draft here only replaces text already on show: it does not open an empty display, and
        // an empty draft does not blank the current one.
        if (!liveText_.value().empty() && !live->text.empty()) setLive(live->text, live->raw);
        return;
    }
    // Progress is published only when it rises. If the tracker goes from 0.4 to 0.4 or lower,
    // nothing is set, so the shown value does not step back during a send.
    const double before = tracker_.value;
    const double after = tracker_.apply(event);
    if (after > before) setProgress(after);
}

// Holds the engine weakly and works from the request, so the work can finish without the engine. A
// device text is polished first; the service route runs only if that gave neither an answer nor a
// failure.
Task<std::optional<std::string>> DictationEngine::sendJob(std::weak_ptr<DictationEngine> weak,
                                                          SendRequest request) {
    std::optional<VoiceTextResult> answer;
    std::exception_ptr failure;
    bool clearDeviceText = false;

    if (request.deviceAttempt) {
        const DeviceTextAttempt attempt = *request.deviceAttempt;
        auto polish = [pipeline = request.pipeline, attempt,
                       options = request.job.options](std::stop_token stop) {
            return pipeline.run(attempt.text, options, attempt.requestID, stop);
        };
        bool refusedForGood = false;
        try {
            std::string polished = co_await background(*request.pool, std::move(polish));
            answer = VoiceTextResult{std::move(polished), attempt.text, std::nullopt};
        } catch (const APIError& error) {
            if (VoiceFailure::isFinal(error)) {
                log::info("voice: the polish was refused ({} {}); uploading the audio",
                          error.status, error.code);
                // Only noted here, because the upload has to be awaited and co_await is not
                // allowed inside a catch handler. With failure left null, the service route below
                // runs; the other handlers set it and so skip the upload.
                refusedForGood = true;
            } else {
                failure = std::current_exception();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (refusedForGood) {
            if (auto engine = weak.lock()) {
                // Forgets the refused text in memory under the job's request ID. The stored copy
                // is cleared later on the pool, and only if the engine was still there to set the
                // flag.
                engine->deviceAttempts_.erase(request.job.requestID);
                clearDeviceText = true;
            }
        }
    }

    if (!answer && !failure) {
        ServiceRoute route{request.pipeline,     request.job,       request.uploadAudio,
                           request.segmentCount, request.fullAudio, request.quietRest,
                           request.onProgress};
        auto sending = [route = std::move(route), account = request.account,
                        clearDeviceText](std::stop_token stop) {
            // Runs in the same pool task as the route and ahead of it, so the refused text is
            // detached from the pending job before the upload begins.
            if (clearDeviceText) {
                account->pending().attachDeviceText(std::nullopt, std::nullopt,
                                                    route.job.requestID);
            }
            return route.run(account->pending(), stop);
        };
        try {
            answer = co_await background(*request.pool, std::move(sending));
        } catch (...) {
            failure = std::current_exception();
        }
    }

    std::shared_ptr<DictationEngine> engine = weak.lock();
    if (answer) {
        // Nobody is left to deliver to; the job's files stay for recovery.
        if (!engine) co_return answer->text;
        // Only the audio is moved out. The job and the answer stay in this coroutine's frame,
        // which lives until the awaited delivery ends.
        std::optional<Bytes> audio = std::move(request.audio);
        Task<std::optional<std::string>> delivering =
            engine->deliver(request.job, *answer, request.source, request.freshTake,
                            request.activeMs, request.instruction, false, std::move(audio));
        co_return co_await std::move(delivering);
    }
    // Without an engine there is nobody to show the failure to, and the caller just gets no text.
    if (engine) engine->endSendWithError(failure, request.job, request.instruction);
    co_return std::nullopt;
}

// Rethrows the stored exception so that its type picks the ending: a cancel ends without a result,
// a service refusal keeps its own details, and anything else is shown as a network failure with
// status 0.
void DictationEngine::endSendWithError(std::exception_ptr error, const PendingJob& job,
                                       bool instruction) {
    // Rethrowing a null exception_ptr is undefined behaviour, so a missing error becomes a network
    // APIError and takes the refusal branch below.
    if (!error) error = std::make_exception_ptr(APIError(0, "network"));
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        log::debug("voice: the send was cancelled");
        endWithoutResult(job, instruction);
    } catch (const APIError& refusal) {
        fail(job, VoiceFailure::from(refusal), instruction);
    } catch (...) {
        log::info("voice: the send failed: {}", log::currentFailure());
        fail(job, VoiceFailure::from(0, "network", std::nullopt), instruction);
    }
}

}  // namespace dovra
