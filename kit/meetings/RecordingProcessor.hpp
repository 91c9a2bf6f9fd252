#pragma once

#include "foundation/Date.hpp"
#include "meetings/Recording.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class Clock;
class MeetingBackend;
class RecordingStore;

// Whether a job can be continued as it stands.
enum class RecordingRecovery { none, resume, expired };

// One account's processing of meeting recordings: transcripts per part, captions, minutes, and
// the automatic resumption of interrupted jobs. Everything it knows about a run is in the
// recording's record (the job, the request ids of every step, stored before each request goes
// out), read afresh from the store whenever needed; the processor keeps no state between calls
// and takes no lock of its own.
//
// The steps block and belong off the main thread. Each tests the stop token at its start,
// before each part and after each answer; a stop during a request abandons it, the stored
// request id staying for the next attempt. `isCurrent` (the account guard) is asked at the
// same points; once it answers no, nothing more is written and the step throws APIError 401
// "account_changed".
class RecordingProcessor {
public:
    // (parts done, parts in total), called on the calling thread after each part.
    using Progress = std::function<void(int done, int total)>;
    // A recording whose step finished in an automatic pass, as read back from the store.
    using ChangeCallback = std::function<void(const Recording&)>;

    static constexpr const char* transcribeMode = "transcribe";
    static constexpr const char* captionsMode = "captions";
    static constexpr const char* minutesMode = "minutes";
    static constexpr const char* conciseFormat = "concise";
    static constexpr const char* detailedFormat = "detailed";
    static constexpr std::int64_t requestLifetimeMs = 86'400'000;
    static constexpr std::int64_t automaticAttempts = 3;
    static constexpr double automaticBaseWait = 300;  // seconds, doubled after each attempt

    // Reads no file, starts nothing.
    RecordingProcessor(std::shared_ptr<RecordingStore> store,
                       std::shared_ptr<MeetingBackend> backend, std::function<bool()> isCurrent,
                       std::shared_ptr<const Clock> now);
    RecordingProcessor(const RecordingProcessor&) = delete;
    RecordingProcessor& operator=(const RecordingProcessor&) = delete;

    const std::shared_ptr<RecordingStore>& store() const { return store_; }
    const std::shared_ptr<MeetingBackend>& backend() const { return backend_; }

    // Sends every unfinished part's audio, one at a time, and keeps each answer in its part;
    // at the end the assembled text becomes `original`, and `transcript` when it is unchanged
    // since the start and was empty or this is a regeneration. `regenerate` transcribes every
    // part again; `resume` continues the recording's transcription job instead of replacing
    // it; `context` goes with each request when the job holds none; `automatic` leaves the
    // job's automatic-retry fields as they are. Failures after the job started are recorded in
    // the recording (recordFailure) before they are thrown.
    void transcribe(const std::string& id, bool regenerate, bool resume,
                    const std::optional<std::string>& context, bool automatic,
                    const Progress& progress, std::stop_token stop);
    void transcribe(const std::string& id, bool regenerate, bool resume,
                    const std::optional<std::string>& context, bool automatic,
                    std::stop_token stop);

    // Captions for every part with readable audio that has none yet. Throws APIError 409
    // "audio_not_saved" (job removed) when no part's audio can be read.
    void makeCaptions(const std::string& id, bool resume, const std::optional<std::string>& context,
                      bool automatic, std::stop_token stop);
    // Minutes of the recording's text in `format` ("concise" or "detailed"). An automatic run
    // only ever sends the request id already stored for the same text; anything else is
    // refused with APIError 409 "resume_needs_person".
    void makeMinutes(const std::string& id, const std::string& format, bool resume, bool automatic,
                     std::stop_token stop);

    // Reads the clock once; writes nothing.
    RecordingRecovery recovery(const Recording& recording) const;
    // Empties the request ids that are too old and blocks the job from automatic resumption.
    // Throws what the store throws; an absent recording is no error.
    void dropExpiredRequests(const std::string& id);
    // Gives the job up. Throws what the store throws; an absent recording is no error.
    void dismiss(const std::string& id);
    // The shared bookkeeping of a failed step: `lastError`, the state, and the job kept (blocked
    // when the error is final) or removed. Writes nothing once the account is closed; never
    // throws.
    void recordFailure(const std::string& id, const std::exception_ptr& error,
                       bool keepJob) noexcept;

    // The recordings whose job may be resumed automatically now, oldest first.
    std::vector<std::string> pendingRecordings() const;
    // Resumes them one after another (at most three automatic attempts per job, waits of 300,
    // 600 and 1200 s between them) and answers how many finished. Never throws.
    int resumePending(const std::string& context, const ChangeCallback& changed,
                      std::stop_token stop);

private:
    void requireCurrent() const;
    RecordingRecovery recoveryAt(const Recording& recording, Date now) const;
    // Takes the recording over for a captions or minutes job.
    void prepareStep(const std::string& id, const char* mode, const std::string& format,
                     const std::optional<std::string>& context, bool resume, bool automatic);
    void captionParts(const std::string& id, const std::optional<std::string>& context,
                      std::stop_token stop);
    void minutesRequest(const std::string& id, const std::string& format, const std::string& text,
                        const std::string& fingerprint, std::stop_token stop);
    void transcribeParts(const std::string& id, bool regenerate, bool keptRegenerate,
                         const std::optional<std::string>& context, const Recording& snapshot,
                         const Progress& progress, std::stop_token stop);

    const std::shared_ptr<RecordingStore> store_;
    const std::shared_ptr<MeetingBackend> backend_;
    const std::function<bool()> isCurrent_;
    const std::shared_ptr<const Clock> now_;
};

// Whether an error ends a step's automatic retries: a cancellation; an APIError whose code is
// "meeting_time_limit", "transcription_failed", "voice_request_expired", "audio_not_saved",
// "account_changed" or "login_required"; any other APIError unless its status is 0 or 500-599.
bool isFinalError(const std::exception_ptr& error);
// Whether a request id of the form "v1.<ms since 1970>.<uuid>" is 24 hours old or older at
// `now`; an id of any other shape never is.
bool isRequestExpired(std::string_view requestID, Date now);

}  // namespace dovra
