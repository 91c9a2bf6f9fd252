#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "dictation/VoicePipeline.hpp"
#include "foundation/Bytes.hpp"
#include "service/ProgressEvent.hpp"
#include "service/VoiceService.hpp"
#include "stores/PendingJob.hpp"

namespace dovra {

class PendingJobStore;

// One saved job through the service: asks for its result when it was sent before, else
// uploads (marking it sent first, so a later recovery asks instead of uploading again). While
// the service says the answer is pending it waits (at most 6 times) and asks again; after a
// transient failure (no answer, 408, 429, 5xx; never "character_limit" or "usage_limit") it
// waits 2, 6, then 15 s, fewer times than the pipeline's attempts, and asks again. A result
// the service does not hold leads to an upload; segments it lost, to one upload of the whole
// take. Recovery uses it with no segments and no progress.
//
// A plain value; `run` blocks (never on the main thread) and takes its stop token last.
struct ServiceRoute {
    static constexpr int mostPendingWaits = 6;

    VoicePipeline pipeline;  // its service, attempts and sleep
    PendingJob job;          // request id, options, sent
    Bytes uploadAudio;       // the whole take, or the rest after the uploaded segments
    std::int64_t segmentCount = 0;
    std::optional<Bytes> fullAudio;  // the whole take; without it the segments count as none
    bool quietRest = false;
    ProgressHandler onProgress;  // an upload's progress; empty for none

    // The answer, or the last APIError unchanged; CancellationError once stop is requested
    // (also from inside a wait); any other error of the service or the sleep as it came.
    VoiceTextResult run(PendingJobStore& pending, std::stop_token stop) const;
};

}  // namespace dovra
