/*
 * Drives one job to an answer by alternating between two requests: asking for a held result and
 * uploading audio. The poll flag picks the request, and each handled error changes it, waits or
 * swaps the audio before the loop goes round again. The loop ends because pending and transient
 * waits are counted, the switch to the whole take happens once, and a missing result is handled
 * only after a poll.
 */
#include "dictation/ServiceRoute.hpp"

#include <string_view>

#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "platform/APIError.hpp"
#include "stores/PendingJobStore.hpp"

namespace dovra {

namespace {

constexpr std::string_view kPending = "voice_request_pending";

bool isTransient(const APIError& error) {
    // Checked before the status, so a limit reported with 429 is not retried.
    if (error.code == "character_limit" || error.code == "usage_limit") return false;
    return error.status == 0 || error.status == 408 || error.status == 429 || error.status >= 500;
}

}  // namespace

VoiceTextResult ServiceRoute::run(PendingJobStore& pending, std::stop_token stop) const {
    checkCancelled(stop);
    int transientRetries = 0;
    int pendingWaits = 0;
    // Without the whole take there is no fallback for lost segments, so none are claimed.
    std::int64_t segments = fullAudio ? segmentCount : 0;
    bool quiet = quietRest && segments > 0;
    const Bytes* upload = &uploadAudio;
    bool poll = job.sent;
    for (;;) {
        const bool polled = poll;
        try {
            if (poll) return pipeline.service->result(job.requestID, job.options, stop);
            pending.markSent(job.requestID);
            return pipeline.service->finish(*upload, job.options, job.requestID, segments, quiet,
                                            onProgress, stop);
        } catch (const APIError& error) {
            // Also reached when an upload failed in transit and the following poll finds nothing
            // held; the audio then goes up again.
            if (polled && error.code == "voice_result_missing") {
                log::info("voice: no result held for the request; uploading");
                poll = false;
                continue;
            }
            if (error.code == "voice_segment_missing" && fullAudio && segments > 0) {
                checkCancelled(stop);
                log::info("voice: the service lost {} segments; uploading the whole take",
                          segments);
                // Zero segments also keeps this branch from running twice.
                segments = 0;
                quiet = false;
                upload = &*fullAudio;
                poll = false;
                continue;
            }
            // An uncertain answer, or one past the sixth wait, falls through to the transient
            // check, where its status decides.
            if (error.code == kPending && error.state != "uncertain" &&
                pendingWaits < mostPendingWaits) {
                const double wait = VoicePipeline::pendingWait(error.retryAfter);
                log::info("voice: the answer is pending; asking again in {} s", wait);
                pipeline.sleep(wait, stop);
                checkCancelled(stop);
                ++pendingWaits;
                poll = true;
                continue;
            }
            // With 4 attempts the waits use indexes 0, 1 and 2, and the fourth transient failure
            // is thrown. Pending waits do not reset this count.
            if (isTransient(error) && transientRetries < pipeline.attempts - 1) {
                const double wait = VoicePipeline::transientWait(transientRetries);
                log::info("voice: status {} code {}; asking again in {} s", error.status,
                          error.code, wait);
                pipeline.sleep(wait, stop);
                checkCancelled(stop);
                ++transientRetries;
                poll = true;
                continue;
            }
            throw;
        }
    }
}

}  // namespace dovra
