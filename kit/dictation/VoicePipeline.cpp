/*
 * Carries one voice request through repeated tries, with the service's APIError deciding after
 * each failure whether to wait, change what is sent or give up. run repeats the same polish call,
 * while finish and finishText share one loop that switches between asking for a result and
 * uploading audio. Pending answers and transient failures are counted apart, so a wait for a
 * pending answer uses up no retry. The request ID stays the same over all tries, and errors other
 * than APIError leave at once.
 */
#include "dictation/VoicePipeline.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "platform/APIError.hpp"
#include "service/VoiceOptions.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dovra {

namespace {

constexpr std::string_view kPending = "voice_request_pending";
constexpr int kMostRunPendingWaits = 8;
// The finishing operations wait while at most this many pending waits were made.
constexpr int kMostFinishPendingWaitsBefore = 5;

bool isQuotaCode(const std::string& code) {
    return code == "character_limit" || code == "usage_limit";
}

// A failure that may pass: no answer, a time-out, overload or a server error.
bool isTransient(const APIError& error) {
    // Quota codes are ruled out before the status is looked at, so a usage limit reported with
    // status 429 is not retried.
    if (isQuotaCode(error.code)) return false;
    return error.status == 0 || error.status == 408 || error.status == 429 || error.status >= 500;
}

// An answer the service meant, as opposed to a connection lost or a server that gave no
// reason: it is what the user should see even when a pending answer follows it.
bool isDefinite(const APIError& error) {
    if (error.status == 0 || error.code == kPending) return false;
    // A 503 with code request_failed is not definite, but a 503 with another code is, and so is a
    // 429 unless its code is the pending one.
    return !(error.status >= 500 && error.code == "request_failed");
}

}  // namespace

double VoicePipeline::transientWait(int retries) {
    static constexpr std::array<double, 3> waits = {2.0, 6.0, 15.0};
    // The clamp keeps the index inside the table: a count of 5 gives 15 s, as 2 does.
    return waits[static_cast<std::size_t>(std::clamp(retries, 0, 2))];
}

double VoicePipeline::pendingWait(std::int64_t retryAfter) {
    if (retryAfter < 1) return 30.0;
    return std::min(static_cast<double>(retryAfter), longestPendingWait);
}

VoicePipeline::Sleep VoicePipeline::clockSleep(std::shared_ptr<const Clock> clock) {
    // The returned function shares ownership of the clock, so it can outlive the caller's own
    // pointer.
    return [clock = std::move(clock)](double seconds, std::stop_token stop) {
        clock->sleepFor(durationFromSeconds(seconds), std::move(stop));
    };
}

std::string VoicePipeline::run(const std::string& text, const VoiceOptions& options,
                               const std::string& requestID, std::stop_token stop) const {
    int retries = 0;
    int pendingWaits = 0;
    std::optional<APIError> remembered;
    for (;;) {
        checkCancelled(stop);
        try {
            return service->polishText(text, options, requestID, stop);
        } catch (const APIError& error) {
            if (error.code == kPending) {
                // After a retried 429, a pending answer would hide the real reason, so the
                // remembered 429 is thrown instead.
                if (remembered) throw *remembered;
                if (error.state == "uncertain" || pendingWaits >= kMostRunPendingWaits) throw;
                // The first two waits ignore the service's retry-after; up to six more follow it,
                // and the ninth pending answer is rethrown.
                const double wait = pendingWaits == 0   ? 3.0
                                    : pendingWaits == 1 ? 6.0
                                                        : pendingWait(error.retryAfter);
                sleep(wait, stop);
                ++pendingWaits;
                remembered.reset();
                continue;
            }
            // With `attempts` at 3, the first two failures wait 2 s and 6 s, and the third is
            // rethrown.
            if (!isTransient(error) || retries >= attempts - 1) throw;
            sleep(transientWait(retries), stop);
            ++retries;
            if (isDefinite(error)) {
                remembered = error;
            } else {
                remembered.reset();
            }
        }
    }
}

namespace {

VoiceTextResult finishing(const VoicePipeline& pipeline, const Bytes& audio,
                          const VoiceOptions& options, const std::string& requestID, bool resume,
                          const std::optional<VoicePipeline::UploadedSegments>& uploaded,
                          bool quietRest, const ProgressHandler& onProgress,
                          const VoicePipeline::Prepare& prepare, std::stop_token stop) {
    int retries = 0;
    int pendingWaits = 0;
    // A copy of its own, because the whole take may replace it when the service has lost segments.
    Bytes current = audio;
    std::int64_t segments = uploaded ? uploaded->count : 0;
    bool quiet = quietRest && segments > 0;
    bool ask = resume;
    checkCancelled(stop);
    for (;;) {
        try {
            if (ask) return pipeline.service->result(requestID, options, stop);
            // Inside the try, so an APIError thrown by `prepare` goes through the same rules as
            // one from the upload.
            if (prepare) prepare(stop);
            return pipeline.service->finish(current, options, requestID, segments, quiet,
                                            onProgress, stop);
        } catch (const APIError& error) {
            // With no result under this ID, the next round uploads at once, without a wait or a
            // counted retry.
            if (ask && error.code == "voice_result_missing") {
                ask = false;
                continue;
            }
            // Zeroing `segments` lets this branch run only once per operation, so repeated answers
            // of this kind cannot loop.
            if (error.code == "voice_segment_missing" && segments > 0 && uploaded) {
                checkCancelled(stop);
                segments = 0;
                quiet = false;
                current = uploaded->wholeAudio;
                ask = false;
                continue;
            }
            // The counter passes here from 0 to 5, which makes six waits; a later or uncertain
            // pending answer is judged by the transient rule below.
            if (error.code == kPending && error.state != "uncertain" &&
                pendingWaits <= kMostFinishPendingWaitsBefore) {
                pipeline.sleep(VoicePipeline::pendingWait(error.retryAfter), stop);
                ++pendingWaits;
                checkCancelled(stop);
                ask = true;
                continue;
            }
            if (!isTransient(error) || retries >= pipeline.attempts - 1) throw;
            pipeline.sleep(VoicePipeline::transientWait(retries), stop);
            ++retries;
            checkCancelled(stop);
            // The failed call may still have reached the service, so its result is asked for
            // before any audio is sent again.
            ask = true;
        }
    }
}

}  // namespace

VoiceTextResult VoicePipeline::finish(const Bytes& audio, const VoiceOptions& options,
                                      const std::string& requestID, bool resume,
                                      const std::optional<UploadedSegments>& segments,
                                      bool quietRest, const ProgressHandler& onProgress,
                                      const Prepare& prepare, std::stop_token stop) const {
    return finishing(*this, audio, options, requestID, resume, segments, quietRest, onProgress,
                     prepare, std::move(stop));
}

std::string VoicePipeline::finishText(const Bytes& audio, const VoiceOptions& options,
                                      const std::string& requestID, bool resume,
                                      const std::optional<UploadedSegments>& segments,
                                      const Prepare& prepare, std::stop_token stop) const {
    return finishing(*this, audio, options, requestID, resume, segments, false, {}, prepare,
                     std::move(stop))
        .text;
}

}  // namespace dovra
