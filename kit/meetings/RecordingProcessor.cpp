/*
 * Runs transcription, captions and minutes for stored recordings against a backend, so that a step
 * cut off midway can be taken up again. A step writes a job into the recording, stores a request
 * id before sending, keeps the answer and then clears the job; a failure goes through
 * recordFailure(), which keeps or drops the job. The store holds all progress, so the steps load
 * the recording again around slow calls instead of trusting an older copy. resumePending() runs
 * the same steps for jobs left behind, with waits and limits that a person's own resume resets.
 */
#include "meetings/RecordingProcessor.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "meetings/MeetingBackend.hpp"
#include "meetings/MeetingService.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace dovra {
namespace {

// Codes that end automatic attempts whatever the status. They matter for errors with status 0 or
// 5xx, since any other status is final already.
constexpr std::array<std::string_view, 6> kFinalCodes = {
    "meeting_time_limit", "transcription_failed", "voice_request_expired",
    "audio_not_saved",    "account_changed",      "login_required"};

// Done as far as transcription goes: answered, with text or found to hold no speech.
bool isFinished(const RecordingPart& part) {
    // pending has to be tested as well: when a transcript is made again, a part keeps its old text
    // while it waits for the new answer.
    return !part.pending && (!part.text.empty() || part.noSpeech);
}

// The APIError an exception holds, if it is one.
std::optional<APIError> apiErrorOf(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr can be seen. Null and every other kind of
    // exception give nullopt.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        return apiError;
    } catch (...) {
        return std::nullopt;
    }
}

// What `lastError` says of a failure.
std::string failureCode(const std::exception_ptr& error) {
    if (std::optional<APIError> apiError = apiErrorOf(error)) return apiError->code;
    return isCancellation(error) ? "cancelled" : "failed";
}

// An empty std::function throws when called, and the overload without progress passes one.
void report(const RecordingProcessor::Progress& progress, int done, int total) {
    if (progress) progress(done, total);
}

// A person's resume starts afresh: the count, the wait and the block of earlier automatic attempts
// no longer hold.
void clearAutomaticFields(RecordingJob& job) {
    job.autoAttempts.reset();
    job.nextAutoAt.reset();
    job.autoBlocked.reset();
}

// Needed because resumePending() treats every mode other than captions and minutes as
// transcription.
bool isKnownMode(const std::string& mode) {
    return mode == RecordingProcessor::transcribeMode || mode == RecordingProcessor::captionsMode ||
           mode == RecordingProcessor::minutesMode;
}

// A total order even for a NaN date.
double orderKey(Date date) {
    // A NaN compares false both ways, which breaks the ordering std::stable_sort requires. Such
    // dates sort before all others instead.
    return std::isnan(date.secondsSince2001) ? -std::numeric_limits<double>::infinity()
                                             : date.secondsSince2001;
}

}  // namespace

// Tells whether repeating the step unattended is pointless. A 404 or 429 is final and a 503 is
// not, unless its code is in kFinalCodes. An exception that is neither a cancellation nor an
// APIError counts as temporary.
bool isFinalError(const std::exception_ptr& error) {
    if (isCancellation(error)) return true;
    const std::optional<APIError> apiError = apiErrorOf(error);
    if (!apiError) return false;
    if (std::find(kFinalCodes.begin(), kFinalCodes.end(), apiError->code) != kFinalCodes.end()) {
        return true;
    }
    return !(apiError->status == 0 || (apiError->status >= 500 && apiError->status <= 599));
}

// The id must have three pieces between dots, the middle one its creation time in milliseconds
// since 1970: "a.1000.b" was made one second after the epoch. An id of any other shape, the empty
// one included, counts as not expired.
bool isRequestExpired(std::string_view requestID, Date now) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // With start equal to the size, one more round finds no piece and moves start past the end,
    // which stops the loop.
    while (start <= requestID.size()) {
        std::size_t dot = requestID.find('.', start);
        if (dot == std::string_view::npos) dot = requestID.size();
        // Empty pieces are skipped, so doubled dots do not add to the count of three.
        if (dot > start) pieces.push_back(requestID.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() != 3) return false;
    double milliseconds = 0;
    const std::string_view middle = pieces[1];
    const auto [end, problem] =
        std::from_chars(middle.data(), middle.data() + middle.size(), milliseconds);
    // The whole piece must be a number; "1000x" is rejected although its beginning parses.
    if (problem != std::errc() || end != middle.data() + middle.size()) return false;
    // An age of exactly the lifetime is expired. A time in the future gives a negative age and is
    // not.
    return now.secondsSince1970() * 1000.0 - milliseconds >=
           static_cast<double>(RecordingProcessor::requestLifetimeMs);
}

RecordingProcessor::RecordingProcessor(std::shared_ptr<RecordingStore> store,
                                       std::shared_ptr<MeetingBackend> backend,
                                       std::function<bool()> isCurrent,
                                       std::shared_ptr<const Clock> now)
    : store_(std::move(store)),
      backend_(std::move(backend)),
      isCurrent_(std::move(isCurrent)),
      now_(std::move(now)) {
    // Checked once here, so the methods use all four without testing them again.
    if (!store_ || !backend_ || !isCurrent_ || !now_) {
        throw std::invalid_argument(
            "RecordingProcessor needs a store, a backend, a guard and a clock");
    }
}

// Called before a step and again after each backend answer, so an answer that arrives after the
// account changed is not stored.
void RecordingProcessor::requireCurrent() const {
    if (!isCurrent_()) throw APIError::accountChanged();
}

// ---- Shared bookkeeping.

RecordingRecovery RecordingProcessor::recovery(const Recording& recording) const {
    if (!recording.job) return RecordingRecovery::none;
    return recoveryAt(recording, now_->date());
}

// The caller passes the time, so pendingRecordings() judges a whole list at one instant. Only ids
// the job would still send are looked at.
RecordingRecovery RecordingProcessor::recoveryAt(const Recording& recording, Date now) const {
    if (!recording.job) return RecordingRecovery::none;
    const RecordingJob& job = *recording.job;
    auto expired = [&](const std::string& id) { return !id.empty() && isRequestExpired(id, now); };
    if (job.mode == minutesMode) {
        // Without a source no request was prepared, so there is nothing that could have expired.
        if (job.minutesSource.empty()) return RecordingRecovery::resume;
        return expired(job.minutesRequestID) ? RecordingRecovery::expired
                                             : RecordingRecovery::resume;
    }
    if (job.mode == captionsMode) {
        for (const RecordingPart& part : recording.parts) {
            if (!part.captionsReady && expired(part.captionRequestID)) {
                return RecordingRecovery::expired;
            }
        }
        return RecordingRecovery::resume;
    }
    for (const RecordingPart& part : recording.parts) {
        // A finished part keeps its request id, and that id may grow old without harm, so it must
        // not make the recording look expired.
        if (!isFinished(part) && expired(part.requestID)) return RecordingRecovery::expired;
    }
    return RecordingRecovery::resume;
}

// Clears the ids that can no longer be repeated, so the next run asks under new ones.
// transcribeParts() and captionParts() refuse an expired id until this has been done.
void RecordingProcessor::dropExpiredRequests(const std::string& id) {
    const Date now = now_->date();
    store_->update(id, [&](Recording& recording) {
        for (RecordingPart& part : recording.parts) {
            if (isRequestExpired(part.requestID, now)) part.requestID.clear();
            if (isRequestExpired(part.captionRequestID, now)) part.captionRequestID.clear();
        }
        if (recording.job) {
            if (isRequestExpired(recording.job->minutesRequestID, now)) {
                // The source describes what the id was sent with, so the two go together.
                recording.job->minutesRequestID.clear();
                recording.job->minutesSource.clear();
            }
            // New requests are left to a person: automatic passes skip the job until a resume by
            // hand clears the block.
            recording.job->autoBlocked = true;
        }
        recording.lastError.clear();
    });
}

// Gives up the job but keeps all results. Only a recording still marked as processing changes
// state, to ready if it has a transcript and to failed otherwise.
void RecordingProcessor::dismiss(const std::string& id) {
    store_->update(id, [](Recording& recording) {
        recording.job.reset();
        recording.lastError.clear();
        if (recording.state == RecordingState::processing) {
            recording.state =
                recording.hasTranscript() ? RecordingState::ready : RecordingState::failed;
        }
    });
}

// Runs inside catch blocks that rethrow afterwards, so a failing store is only ignored here and
// the step's own error reaches the caller.
void RecordingProcessor::recordFailure(const std::string& id, const std::exception_ptr& error,
                                       bool keepJob) noexcept {
    if (!isCurrent_()) return;
    const std::string code = failureCode(error);
    const bool final = isFinalError(error);
    ignoringFailure("recordings: recording a failure", [&] {
        store_->update(id, [&](Recording& recording) {
            recording.lastError = code;
            // A recording that already has a transcript stays usable when a later step fails;
            // lastError alone tells of the failure.
            recording.state =
                recording.hasTranscript() ? RecordingState::ready : RecordingState::failed;
            if (!keepJob) {
                recording.job.reset();
            } else if (final && recording.job) {
                // The job stays for a person to resume, but automatic passes leave it alone.
                recording.job->autoBlocked = true;
            }
        });
    });
}

// ---- Transcription.

void RecordingProcessor::transcribe(const std::string& id, bool regenerate, bool resume,
                                    const std::optional<std::string>& context, bool automatic,
                                    std::stop_token stop) {
    transcribe(id, regenerate, resume, context, automatic, Progress(), std::move(stop));
}

void RecordingProcessor::transcribe(const std::string& id, bool regenerate, bool resume,
                                    const std::optional<std::string>& context, bool automatic,
                                    const Progress& progress, std::stop_token stop) {
    checkCancelled(stop);
    requireCurrent();
    // Taken before anything changes. transcribeParts() later compares the transcript with this
    // copy to find edits made during the run.
    const std::optional<Recording> snapshot = store_->load(id);
    if (!snapshot) throw APIError(404, "not_found");
    // Set once the parts have been marked for a new transcript. A resumed run then skips the check
    // below, which has been passed already.
    const bool prepared = snapshot->job && snapshot->job->prepared;
    // A part whose audio lies only in the cloud cannot be heard again either, and stays as it
    // is, still downloadable.
    if (regenerate && !prepared &&
        std::any_of(snapshot->parts.begin(), snapshot->parts.end(), [](const RecordingPart& part) {
            return part.audioUnavailable || part.remote;
        })) {
        // Thrown before the job is written, so a refused request leaves the recording as it was.
        throw APIError(409, "audio_not_saved");
    }

    const Date startedAt = now_->date();
    bool keptRegenerate = false;
    store_->update(id, [&](Recording& recording) {
        // Only a job of the same mode is continued. A resume that finds another job, or none,
        // starts a new one like a first run.
        if (resume && recording.job && recording.job->mode == transcribeMode) {
            if (!automatic) clearAutomaticFields(*recording.job);
            // The stored job may ask for a new transcript even if this call does not; the flag
            // decides at the end whether the transcript is replaced.
            keptRegenerate = recording.job->regenerate;
        } else {
            RecordingJob job;
            job.mode = transcribeMode;
            job.context = context;
            job.startedAt = startedAt;
            job.regenerate = regenerate;
            recording.job = std::move(job);
        }
        recording.lastError.clear();
        recording.state = RecordingState::processing;
    });

    try {
        transcribeParts(id, regenerate, keptRegenerate, context, *snapshot, progress, stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::optional<APIError> apiError = apiErrorOf(error);
        // A conflict or missing audio would come up again on a repeat, so the job is dropped.
        // Other failures keep it for a resume.
        const bool keepJob =
            !(apiError && (apiError->status == 409 || apiError->code == "audio_not_saved"));
        recordFailure(id, error, keepJob);
        throw;
    }
}

void RecordingProcessor::transcribeParts(const std::string& id, bool regenerate,
                                         bool keptRegenerate,
                                         const std::optional<std::string>& context,
                                         const Recording& snapshot, const Progress& progress,
                                         std::stop_token stop) {
    if (regenerate) {
        const std::optional<Recording> current = store_->load(id);
        // Marking happens once for each job. Doing it again on a resume would send the parts that
        // were already answered a second time.
        if (current && current->job && !current->job->prepared) {
            store_->update(id, [](Recording& recording) {
                for (RecordingPart& part : recording.parts) {
                    part.pending = true;
                    part.requestID.clear();
                }
                // Set in the same update as the parts, so the flag and the marks are stored
                // together.
                if (recording.job) recording.job->prepared = true;
            });
        }
    }

    bool sent = false;
    const std::optional<Recording> start = store_->load(id);
    // The count is fixed for the run so that progress has a steady total. If parts disappear
    // meanwhile, the bounds check in the loop ends it.
    const int total = start ? static_cast<int>(start->parts.size()) : 0;
    for (int i = 0; i < total; ++i) {
        checkCancelled(stop);
        requireCurrent();
        const std::optional<Recording> current = store_->load(id);
        if (!current || static_cast<std::size_t>(i) >= current->parts.size()) break;
        const RecordingPart& part = current->parts[static_cast<std::size_t>(i)];
        // This is what lets a resumed run go on where it stopped: with three parts and the first
        // answered, it reports 1 of 3 and sends the second.
        if (isFinished(part)) {
            report(progress, i + 1, total);
            continue;
        }

        std::optional<Bytes> audio = store_->partAudio(id, i);
        if (!audio) {
            // Audio that lies elsewhere may still arrive, so a remote part stays pending. A local
            // part without audio is closed for good.
            if (!part.remote) {
                store_->updatePart(id, i, [](RecordingPart& missing) {
                    missing.audioUnavailable = true;
                    missing.pending = false;
                });
            }
            // A new transcript needs every part, while an ordinary run goes on with the parts it
            // can hear.
            if (regenerate) throw APIError(409, "audio_not_saved");
            report(progress, i + 1, total);
            continue;
        }

        std::string requestID = part.requestID;
        if (!requestID.empty()) {
            // An expired id is not quietly replaced, because that would be a new request;
            // dropExpiredRequests() has to clear it first.
            if (isRequestExpired(requestID, now_->date())) {
                throw APIError(400, "voice_request_expired");
            }
        } else {
            requestID = DovraAPI::newRequestID(now_->date());
            // Kept before the request goes out, so a cut-off request is repeated under it.
            const std::optional<Recording> stored = store_->updatePart(
                id, i, [&](RecordingPart& asked) { asked.requestID = requestID; });
            if (!stored) break;  // deleted: no answer could be kept
        }

        std::optional<std::string> sentContext = context;
        // The context stored with the job wins over the argument, so a repeat under the same id
        // carries what the first attempt sent.
        if (const std::optional<Recording> again = store_->load(id);
            again && again->job && again->job->context) {
            sentContext = again->job->context;
        }

        try {
            const TranscribeResult result =
                backend_->transcribe(*audio, requestID, sentContext, stop);
            sent = true;
            // Frees the audio before the answer is stored, so it is not held any longer than the
            // request needs it.
            audio.reset();
            // An answer that arrives after a cancellation is not stored, but its id is, so the
            // next attempt repeats the same request.
            checkCancelled(stop);
            requireCurrent();
            store_->updatePart(id, i, [&](RecordingPart& answered) {
                // Text and noSpeech exclude each other, and with pending cleared either one makes
                // isFinished() true.
                answered.text = result.noSpeech ? std::string() : result.text;
                answered.noSpeech = result.noSpeech;
                answered.pending = false;
            });
        } catch (const APIError& error) {
            // The service will not take this id again: the next attempt asks under a new one.
            if ((error.code == "meeting_time_limit" || error.code == "transcription_failed") &&
                isCurrent_()) {
                ignoringFailure("recordings: dropping a refused request id", [&] {
                    store_->updatePart(id, i,
                                       [](RecordingPart& refused) { refused.requestID.clear(); });
                });
            }
            throw;
        }
        report(progress, i + 1, total);
    }

    if (!sent) {
        // Parts are there but none could be heard, and there is no text from before: this run
        // made nothing.
        const std::optional<Recording> current = store_->load(id);
        // A part known to hold no speech was heard, so a recording with one such part still ends
        // as ready. Two parts without audio and without any text end in the error.
        if (current && !current->parts.empty() && !current->hasTranscript() &&
            std::none_of(current->parts.begin(), current->parts.end(),
                         [](const RecordingPart& part) { return part.noSpeech; })) {
            throw APIError(409, "audio_not_saved");
        }
    }

    // A run that only fills gaps leaves an existing transcript alone; a first transcript or a
    // requested new one may be written.
    const bool replaceTranscript = regenerate || keptRegenerate || snapshot.transcript.empty();
    store_->update(id, [&](Recording& recording) {
        recording.job.reset();
        recording.lastError.clear();
        recording.state = RecordingState::ready;
        recording.original = recording.partText();
        // An edit made during the run wins: if the transcript was "A" at the start and is "B" now,
        // it stays "B" and only original receives the new text.
        if (recording.transcript == snapshot.transcript && replaceTranscript) {
            recording.transcript = recording.original;
        }
    });
}

// ---- Captions and minutes.

void RecordingProcessor::prepareStep(const std::string& id, const char* mode,
                                     const std::string& format,
                                     const std::optional<std::string>& context, bool resume,
                                     bool automatic) {
    // Writes the job that captions and minutes share before they send anything. Continuing a job
    // keeps its request ids, context and format, while a new one starts without ids and so leads
    // to a new request.
    const Date startedAt = now_->date();
    store_->update(id, [&](Recording& recording) {
        if (resume && recording.job && recording.job->mode == mode) {
            // An automatic resume must keep these fields, since resumePending() has just counted
            // the attempt in them.
            if (!automatic) clearAutomaticFields(*recording.job);
        } else {
            RecordingJob job;
            job.mode = mode;
            job.format = format;
            job.context = context;
            job.startedAt = startedAt;
            recording.job = std::move(job);
        }
        recording.lastError.clear();
        recording.state = RecordingState::processing;
    });
}

void RecordingProcessor::makeCaptions(const std::string& id, bool resume,
                                      const std::optional<std::string>& context, bool automatic,
                                      std::stop_token stop) {
    checkCancelled(stop);
    requireCurrent();
    // Stored before the first request, so a run that is cut off leaves a job that
    // pendingRecordings() can find.
    prepareStep(id, captionsMode, "", context, resume, automatic);
    try {
        captionParts(id, context, stop);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::optional<APIError> apiError = apiErrorOf(error);
        // Only missing audio drops the job, as a repeat would find none either.
        recordFailure(id, error, !(apiError && apiError->code == "audio_not_saved"));
        throw;
    }
}

void RecordingProcessor::captionParts(const std::string& id,
                                      const std::optional<std::string>& context,
                                      std::stop_token stop) {
    const std::optional<Recording> first = store_->load(id);
    if (!first) throw APIError(404, "not_found");
    const int total = static_cast<int>(first->parts.size());
    bool found = false;
    for (int i = 0; i < total; ++i) {
        checkCancelled(stop);
        requireCurrent();
        const std::optional<Bytes> audio = store_->partAudio(id, i);
        // Parts without audio are passed over; the step fails only if no part gives captions.
        if (!audio) continue;
        const std::optional<Recording> current = store_->load(id);
        // Falls back to the copy from the start if the part is gone by now, so the index stays
        // within bounds.
        const RecordingPart part = current && static_cast<std::size_t>(i) < current->parts.size()
                                       ? current->parts[static_cast<std::size_t>(i)]
                                       : first->parts[static_cast<std::size_t>(i)];
        // Captions from an earlier attempt count as found, so a resume with nothing left to send
        // still ends well.
        if (part.captionsReady) {
            found = true;
            continue;
        }

        std::string requestID = part.captionRequestID;
        if (requestID.empty()) {
            requestID = DovraAPI::newRequestID(now_->date());
            const std::optional<Recording> stored = store_->updatePart(
                id, i, [&](RecordingPart& asked) { asked.captionRequestID = requestID; });
            if (!stored) return;  // deleted: no captions could be kept
        } else if (isRequestExpired(requestID, now_->date())) {
            throw APIError(400, "voice_request_expired");
        }

        std::optional<std::string> sentContext = context;
        // As in transcribeParts(), the job's own context goes first, to keep a repeated request
        // the same.
        if (const std::optional<Recording> again = store_->load(id);
            again && again->job && again->job->context) {
            sentContext = again->job->context;
        }
        const std::vector<CaptionCue> cues =
            backend_->captions(*audio, requestID, sentContext, stop);
        checkCancelled(stop);
        requireCurrent();
        store_->updatePart(id, i, [&](RecordingPart& answered) {
            answered.cues = cues;
            answered.captionsReady = true;
            // The request is settled, so its id goes and cannot expire later. captionsReady now
            // keeps the part from being asked again, even if it has no cues.
            answered.captionRequestID.clear();
        });
        found = true;
    }
    if (!found) throw APIError(409, "audio_not_saved");
    store_->update(id, [](Recording& recording) {
        recording.job.reset();
        recording.lastError.clear();
        // Captions alone do not make a recording ready; that takes a transcript.
        recording.state =
            recording.hasTranscript() ? RecordingState::ready : RecordingState::failed;
    });
}

void RecordingProcessor::makeMinutes(const std::string& id, const std::string& format, bool resume,
                                     bool automatic, std::stop_token stop) {
    // The format, the recording and its text are all checked before prepareStep(), so a refusal
    // writes no job and no lastError.
    if (format != conciseFormat && format != detailedFormat) throw APIError(400, "invalid_body");
    checkCancelled(stop);
    requireCurrent();
    const std::optional<Recording> recording = store_->load(id);
    if (!recording) throw APIError(404, "not_found");
    const std::string text = recording->minutesInput();
    // Counts user-perceived characters, so a single letter between spaces is still no speech and
    // is not sent.
    if (graphemeCount(trimWhitespacesAndNewlines(text)) <= 1) throw APIError(422, "no_speech");
    // Ties a request id to the exact format and text it was made for; a change in either calls for
    // a new id.
    const std::string fingerprint = minutesRequestText(format, text);
    // An automatic run may only repeat a request already made: same text, same format, and an id
    // still alive. Anything else would be a new request, which needs a person.
    if (automatic && recording->job) {
        const RecordingJob& job = *recording->job;
        if (job.minutesRequestID.empty() || job.minutesSource != fingerprint ||
            isRequestExpired(job.minutesRequestID, now_->date())) {
            throw APIError(409, "resume_needs_person");
        }
    }

    prepareStep(id, minutesMode, format, std::nullopt, resume, automatic);
    try {
        minutesRequest(id, format, text, fingerprint, stop);
    } catch (...) {
        // The job is kept after every failure here, so a person can resume it.
        recordFailure(id, std::current_exception(), true);
        throw;
    }
}

void RecordingProcessor::minutesRequest(const std::string& id, const std::string& format,
                                        const std::string& text, const std::string& fingerprint,
                                        std::stop_token stop) {
    std::string requestID;
    std::string source;
    if (const std::optional<Recording> current = store_->load(id); current && current->job) {
        requestID = current->job->minutesRequestID;
        source = current->job->minutesSource;
    }
    // Only a live id with a matching source is repeated. Otherwise a new id and its source are
    // stored together, before the request goes out.
    if (requestID.empty() || source != fingerprint || isRequestExpired(requestID, now_->date())) {
        requestID = DovraAPI::newRequestID(now_->date());
        const std::optional<Recording> stored = store_->update(id, [&](Recording& recording) {
            // The job was given up in the meantime. Nothing is changed, and the check after the
            // update reports it.
            if (!recording.job) return;
            recording.job->minutesRequestID = requestID;
            recording.job->minutesSource = fingerprint;
        });
        if (!stored) return;  // deleted: nothing to keep minutes in
        // Given up meanwhile: an answer under an id the job does not hold is never kept.
        if (!stored->job) throw APIError(409, "resume_needs_person");
    }

    const std::string answer = backend_->minutes(text, format, requestID, stop);
    checkCancelled(stop);
    requireCurrent();
    const Date createdAt = now_->date();
    store_->update(id, [&](Recording& recording) {
        // The text was edited while the backend worked, so the answer describes an older version.
        // Both checks come before the first change, so a throw leaves the recording as the
        // callback got it.
        if (recording.minutesInput() != text) throw APIError(409, "resume_needs_person");
        // The job now holds another id or is gone, so this answer belongs to a request that was
        // replaced or given up.
        if (!recording.job || recording.job->minutesRequestID != requestID) {
            throw APIError(409, "resume_needs_person");
        }
        recording.minutes = MinutesDocument{answer, format, createdAt};
        recording.job.reset();
        recording.lastError.clear();
        recording.state = RecordingState::ready;
    });
}

// ---- Pending jobs.

std::vector<std::string> RecordingProcessor::pendingRecordings() const {
    const Date now = now_->date();
    std::vector<RecordingSummary> rows = store_->summaries();
    // Rows without a pending job are removed first, so only the remaining recordings are loaded in
    // full.
    std::erase_if(rows, [](const RecordingSummary& row) { return !row.pending; });
    // The oldest come first, and equal dates keep the store's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RecordingSummary& a, const RecordingSummary& b) {
                         return orderKey(a.createdAt) < orderKey(b.createdAt);
                     });
    std::vector<std::string> ids;
    for (const RecordingSummary& row : rows) {
        const std::optional<Recording> recording = store_->load(row.id);
        if (!recording || !recording->job) continue;
        const RecordingJob& job = *recording->job;
        if (job.autoBlocked.value_or(false)) continue;
        // A limit of 3 lets a job with 2 counted attempts run once more and skips it at 3.
        if (job.autoAttempts && *job.autoAttempts > automaticAttempts - 1) continue;
        if (job.nextAutoAt && now < *job.nextAutoAt) continue;
        // Expired requests are left out, since repeating them takes a person's decision.
        if (recoveryAt(*recording, now) != RecordingRecovery::resume) continue;
        if (!isKnownMode(job.mode)) continue;
        ids.push_back(row.id);
    }
    return ids;
}

// Works through the list one job at a time and returns how many steps ended without an error. A
// failure moves on to the next recording, unless it is one that would stop the others too.
int RecordingProcessor::resumePending(const std::string& context, const ChangeCallback& changed,
                                      std::stop_token stop) {
    int finished = 0;
    for (const std::string& id : pendingRecordings()) {
        if (stop.stop_requested() || !isCurrent_()) break;
        const std::optional<Recording> recording = store_->load(id);
        // Gone or given up since the list was made: the rest waits for the next pass.
        if (!recording || !recording->job) break;

        // Counted before the step runs, so an attempt that never returns still counts.
        RecordingJob job = *recording->job;
        // The wait doubles with each attempt: the base for the first, twice that for the second,
        // four times for the third. The sum saturates and the exponent stays within 0 to 62, so
        // even an odd stored count gives a finite factor.
        const std::int64_t attempt = saturatingAdd(job.autoAttempts.value_or(0), 1);
        const double wait =
            automaticBaseWait *
            std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(attempt - 1, 0, 62)));
        job.autoAttempts = attempt;
        job.nextAutoAt = Date{now_->date().secondsSince2001 + wait};
        bool started = false;
        ignoringFailure("recordings: counting an automatic attempt", [&] {
            started = store_->update(id, [&](Recording& stored) { stored.job = job; }).has_value();
        });
        // If the attempt could not be counted, the step does not run, since it could then repeat
        // without limit.
        if (!started) continue;

        const std::optional<std::string> stepContext =
            job.context ? job.context : std::optional<std::string>(context);
        std::exception_ptr failure;
        try {
            // Each step is called as an automatic resume, which keeps the job and the attempt just
            // counted. A step that succeeds clears the job, and the count goes with it.
            if (job.mode == captionsMode) {
                makeCaptions(id, true, stepContext, true, stop);
            } else if (job.mode == minutesMode) {
                makeMinutes(id, job.format, true, true, stop);
            } else {
                transcribe(id, job.regenerate, true, stepContext, true, stop);
            }
        } catch (...) {
            failure = std::current_exception();
            log::info("recordings: an automatic step ended: {}", log::currentFailure());
        }

        if (!failure) {
            ++finished;
            // Loaded again because the step changed the stored recording. A failing callback does
            // not undo the success or stop the pass.
            if (const std::optional<Recording> after = store_->load(id); after && changed) {
                ignoringFailure("recordings: reporting a finished recording",
                                [&] { changed(*after); });
            }
            continue;
        }
        if (!isCurrent_()) break;
        // Also covers errors thrown before a step reaches recordFailure(), such as the refusal of
        // an automatic minutes run. Without the block the job would be tried again on later
        // passes.
        if (isFinalError(failure)) {
            ignoringFailure("recordings: blocking automatic attempts", [&] {
                store_->update(id, [](Recording& stored) {
                    if (stored.job) stored.job->autoBlocked = true;
                });
            });
        }
        if (isCancellation(failure)) break;
        // These answers concern more than one recording, so sending the next one now would
        // probably meet the same refusal. The remaining jobs stay stored for a later pass.
        if (const std::optional<APIError> apiError = apiErrorOf(failure)) {
            if (apiError->status == 402 || apiError->status == 429 ||
                apiError->code == "meeting_time_limit") {
                break;
            }
        }
    }
    return finished;
}

}  // namespace dovra
