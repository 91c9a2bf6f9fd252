#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/Bytes.hpp"
#include "service/ProgressEvent.hpp"
#include "service/VoiceService.hpp"

namespace dovra {

class Clock;
struct VoiceOptions;

// One voice request carried through the service's temporary refusals: it waits and asks again
// while the service is still working on the request, and retries transient failures (network,
// time-outs, overload, server errors) after fixed waits. A plain value; the counters of an
// operation live for that call only. Every operation blocks and takes its stop token last.
struct VoicePipeline {
    // Waits `seconds`; whatever it throws ends the request with that error.
    using Sleep = std::function<void(double seconds, std::stop_token stop)>;
    // Runs before every upload of the finishing operations.
    using Prepare = std::function<void(std::stop_token stop)>;

    // The segments that went ahead of a finish: how many, and the whole take's audio, which
    // is sent instead of the rest when the service has lost them.
    struct UploadedSegments {
        std::int64_t count = 0;
        Bytes wholeAudio;
    };

    std::shared_ptr<VoiceService> service;
    // At most `attempts` - 1 transient retries per operation; 1 or less allows none.
    int attempts = 3;
    Sleep sleep;

    // Has text recognised on the device polished. Throws CancellationError when stopped, the
    // last APIError when it gives up, and any other error of the service or of `sleep`.
    std::string run(const std::string& text, const VoiceOptions& options,
                    const std::string& requestID, std::stop_token stop) const;

    // Finishes a recorded take through the service: asks for the result first when `resume`
    // (the request may already have reached the service), else uploads.
    VoiceTextResult finish(const Bytes& audio, const VoiceOptions& options,
                           const std::string& requestID, bool resume,
                           const std::optional<UploadedSegments>& segments, bool quietRest,
                           const ProgressHandler& onProgress, const Prepare& prepare,
                           std::stop_token stop) const;
    // As finish, with the rest never quiet and no progress; the text alone.
    std::string finishText(const Bytes& audio, const VoiceOptions& options,
                           const std::string& requestID, bool resume,
                           const std::optional<UploadedSegments>& segments, const Prepare& prepare,
                           std::stop_token stop) const;

    // The wait before a transient retry, by the retries made so far: 2, 6, then 15 s.
    static double transientWait(int retries);
    // The wait the service asks for with a pending answer: its retry-after when 1 or more,
    // at most 300 s (a retry-after of days would hold the request that long), else 30 s.
    static double pendingWait(std::int64_t retryAfter);
    static constexpr double longestPendingWait = 300.0;

    // Sleeps on `clock`; ends at once with CancellationError once stop is requested.
    static Sleep clockSleep(std::shared_ptr<const Clock> clock);
};

}  // namespace dovra
