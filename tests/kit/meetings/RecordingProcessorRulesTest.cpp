// The processor's shared bookkeeping: final errors, request-id age, the recovery test, and
// the two user actions on an interrupted job.

#include "MeetingsTestSupport.hpp"

#include "foundation/CancellationError.hpp"
#include "meetings/MeetingBackend.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "service/DovraAPI.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace dovra::test {
namespace {

// These rules never reach the service.
class NoBackend final : public MeetingBackend {
public:
    // Throwing, rather than returning an empty result, keeps a rule that did call the service from
    // carrying on with made-up data.
    MeetingStatus status(std::stop_token) override { throw std::logic_error("no call expected"); }
    TranscribeResult transcribe(const Bytes&, const std::string&, const std::optional<std::string>&,
                                std::stop_token) override {
        throw std::logic_error("no call expected");
    }
    std::vector<CaptionCue> captions(const Bytes&, const std::string&,
                                     const std::optional<std::string>&, std::stop_token) override {
        throw std::logic_error("no call expected");
    }
    std::string minutes(const std::string&, const std::string&, const std::string&,
                        std::stop_token) override {
        throw std::logic_error("no call expected");
    }
};

// E is deduced from the argument, so the pointer holds that exact type. Passing APIError(500,
// "internal") gives an exception that can still be caught as APIError with its status and code.
template <class E>
std::exception_ptr errorOf(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Joins the base fixture's store_ and clock_ to a real processor. The base is built first, so both
// are ready when processor_ takes them.
class RecordingProcessorRulesTest : public RecordingStoreFixture {
protected:
    // Declared before processor_, whose callback reads it, so the flag is built first and
    // destroyed last. The callback loads it on each call, which lets a test close the account
    // halfway through.
    std::atomic<bool> open_{true};
    RecordingProcessor processor_{store_, std::make_shared<NoBackend>(),
                                  [this] { return open_.load(); }, clock_};

    // A request id made `ageMs` before the clock's now.
    std::string idAged(std::int64_t ageMs) const {
        // The id carries its creation time, so age is set by moving that time back from the
        // fixture's clock, not by waiting. 1000 gives a fresh id; 86'400'000 gives one exactly 24
        // hours old.
        return DovraAPI::newRequestID(
            Date::fromMillisecondsSince1970(clock_->date().millisecondsSince1970() - ageMs));
    }
};

// The table fixes the order of the checks. A few codes are final whatever the status, so 503
// "unavailable" may be retried but 503 "login_required" may not. Otherwise status 0 and 500 to 599
// are not final, while 400 to 499 and 600 are. Cancellation is final; other exception types and a
// null pointer are not.
TEST(RecordingProcessorRules, FinalErrors) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool final;
    };
    const Case cases[] = {
        {"cancellation", errorOf(CancellationError()), true},
        {"no answer", errorOf(APIError(0, "network")), false},
        {"500", errorOf(APIError(500, "internal")), false},
        {"503", errorOf(APIError(503, "unavailable")), false},
        {"599", errorOf(APIError(599, "x")), false},
        {"400", errorOf(APIError(400, "bad")), true},
        {"401", errorOf(APIError(401, "unauthorized")), true},
        {"404", errorOf(APIError(404, "not_found")), true},
        {"409", errorOf(APIError(409, "conflict")), true},
        {"429", errorOf(APIError(429, "rate_limited")), true},
        {"499", errorOf(APIError(499, "x")), true},
        {"600", errorOf(APIError(600, "x")), true},
        {"502 transcription_failed", errorOf(APIError(502, "transcription_failed")), true},
        {"503 meeting_time_limit", errorOf(APIError(503, "meeting_time_limit")), true},
        {"0 voice_request_expired", errorOf(APIError(0, "voice_request_expired")), true},
        {"500 audio_not_saved", errorOf(APIError(500, "audio_not_saved")), true},
        {"0 account_changed", errorOf(APIError(0, "account_changed")), true},
        {"503 login_required", errorOf(APIError(503, "login_required")), true},
        {"another error", errorOf(std::runtime_error("disk full")), false},
        {"nothing", std::exception_ptr(), false},
    };
    for (const Case& c : cases) {
        // The rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isFinalError(c.error), c.final);
    }
}

// An id has three pieces separated by dots, the middle one being its creation time in
// milliseconds. An id that can't be read this way counts as not expired.
TEST(RecordingProcessorRules, RequestIdAge) {
    // Equals 1'700'000'000'000 + 86'400'000, which puts the first id exactly on the 24-hour limit.
    // The limit itself already counts as expired.
    const Date now = Date::fromMillisecondsSince1970(1'700'086'400'000);
    struct Case {
        std::string id;
        bool expired;
    };
    // The middle piece is read as a number, so "1699e9" means 1'699'000'000'000 and is expired.
    // "12 " fails on its trailing space; read as 12 it would be long expired, so the row shows
    // that the whole piece must parse.
    const Case cases[] = {
        {"v1.1700000000000.6f1c2a0e-8d7b-4c39-9a51-2b7d1e0f4c88", true},   // exactly 24 hours
        {"v1.1700000000001.6f1c2a0e-8d7b-4c39-9a51-2b7d1e0f4c88", false},  // 1 ms younger
        {"v1.1699000000000.u", true},
        {"v1..1699000000000..u", true},   // empty pieces are dropped
        {"v1.1699000000000", false},      // two pieces
        {"v1.1699000000000.u.x", false},  // four pieces
        {"v1.abc.u", false},
        {"v1.1699e9.u", true},
        {"v1.12 .u", false},
        {"", false},
        {"...", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(isRequestExpired(c.id, now), c.expired);
    }
}

// The job's mode decides which request id matters, and an old id counts only while its work is
// still open. No job gives none, an old id on open work gives expired, and the remaining cases
// give resume.
TEST_F(RecordingProcessorRulesTest, RecoveryNamesWhatAJobStillAllows) {
    const std::string young = idAged(1000);
    // Exactly 24 hours, the youngest age that counts as expired.
    const std::string old = idAged(86'400'000);
    struct Case {
        const char* name;
        std::function<void(Recording&)> shape;
        RecordingRecovery recovery;
    };
    // Sets the mode alone, so each case below has to name the ids and flags it depends on.
    auto job = [](const char* mode) {
        RecordingJob made;
        made.mode = mode;
        return made;
    };
    // The shapes capture young, old and job by reference, so the table must not outlive this
    // test's scope.
    const Case cases[] = {
        {"no job", [](Recording&) {}, RecordingRecovery::none},
        {"transcription, young id",
         [&](Recording& r) {
             r.job = job("transcribe");
             r.parts[0].requestID = young;
         },
         RecordingRecovery::resume},
        {"transcription, old id on a pending part",
         [&](Recording& r) {
             r.job = job("transcribe");
             // The part's pending flag stays as made() left it. The next case differs by clearing
             // it and adding text, and the answer turns to resume.
             r.parts[0].requestID = old;
         },
         RecordingRecovery::expired},
        {"transcription, old id on a finished part",
         [&](Recording& r) {
             r.job = job("transcribe");
             r.parts[0].requestID = old;
             r.parts[0].pending = false;
             r.parts[0].text = "done";
         },
         RecordingRecovery::resume},
        {"transcription, old id on a finished part without speech",
         [&](Recording& r) {
             r.job = job("transcribe");
             r.parts[0].requestID = old;
             r.parts[0].pending = false;
             r.parts[0].noSpeech = true;
         },
         RecordingRecovery::resume},
        {"transcription, old id on an answered-empty part still pending",
         [&](Recording& r) {
             r.job = job("transcribe");
             r.parts[0].requestID = old;
             // An answer without speech does not close the part by itself. With pending still set,
             // the old id would be used again, so the job is expired.
             r.parts[0].noSpeech = true;
         },
         RecordingRecovery::expired},
        {"captions, old id",
         [&](Recording& r) {
             r.job = job("captions");
             // A captions job is judged by captionRequestID, not by the part's requestID.
             r.parts[0].captionRequestID = old;
         },
         RecordingRecovery::expired},
        {"captions, old id but captions ready",
         [&](Recording& r) {
             r.job = job("captions");
             r.parts[0].captionRequestID = old;
             // Finished captions need no further request, so the age of their id no longer
             // matters.
             r.parts[0].captionsReady = true;
         },
         RecordingRecovery::resume},
        {"minutes, old id without a source",
         [&](Recording& r) {
             r.job = job("minutes");
             // Without a saved source the old id does not hold the job back. The next case adds
             // "{}" as the source, and the same id then makes the job expired.
             r.job->minutesRequestID = old;
         },
         RecordingRecovery::resume},
        {"minutes, old id with a source",
         [&](Recording& r) {
             r.job = job("minutes");
             r.job->minutesRequestID = old;
             r.job->minutesSource = "{}";
         },
         RecordingRecovery::expired},
        {"minutes, young id with a source",
         [&](Recording& r) {
             r.job = job("minutes");
             r.job->minutesRequestID = young;
             r.job->minutesSource = "{}";
         },
         RecordingRecovery::resume},
    };
    const Recording base = made(Date{0}, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case shapes its own copy, so changes don't add up. The copy is not written to the
        // store; recovery() judges the record it is handed.
        Recording recording = base;
        c.shape(recording);
        EXPECT_EQ(processor_.recovery(recording), c.recovery);
    }
}

// Expired ids are emptied in the parts and in the job, while young ones stay. The job itself
// survives but is blocked from automatic attempts.
TEST_F(RecordingProcessorRulesTest, DroppingExpiredRequestsClearsOnlyOldIdsAndBlocksTheJob) {
    const std::string young = idAged(1000);
    // 90'000'000 ms is 25 hours, one hour past the limit.
    const std::string old = idAged(90'000'000);
    const Recording recording = made(Date{0}, 2, RecordingState::processing);
    store_->update(recording.id, [&](Recording& r) {
        // Old and young ids are crossed over the two parts, so both id fields are tested for
        // clearing and for keeping.
        r.parts[0].requestID = old;
        r.parts[0].captionRequestID = young;
        r.parts[1].requestID = young;
        r.parts[1].captionRequestID = old;
        r.job = jobOf("minutes");
        r.job->minutesRequestID = old;
        r.job->minutesSource = "src";
        r.lastError = "voice_request_expired";
    });
    processor_.dropExpiredRequests(recording.id);
    const Recording after = *store_->load(recording.id);
    EXPECT_EQ(after.parts[0].requestID, "");
    EXPECT_EQ(after.parts[0].captionRequestID, young);
    EXPECT_EQ(after.parts[1].requestID, young);
    EXPECT_EQ(after.parts[1].captionRequestID, "");
    EXPECT_EQ(after.job->minutesRequestID, "");
    // The source goes together with the minutes id that it was saved for.
    EXPECT_EQ(after.job->minutesSource, "");
    EXPECT_EQ(after.job->autoBlocked, true);
    EXPECT_EQ(after.lastError, "");
    EXPECT_EQ(after.state, RecordingState::processing);
    // With the old minutes id and its source gone, nothing expired is left in the way, so the job
    // can be resumed by the user.
    EXPECT_EQ(processor_.recovery(after), RecordingRecovery::resume);
    // An id with no recording behind it is ignored rather than reported.
    EXPECT_NO_THROW(processor_.dropExpiredRequests("0000"));
}

// Dismissing removes the job and the last error in each case. The state changes only from
// processing: to ready when there is a transcript, otherwise to failed.
TEST_F(RecordingProcessorRulesTest, DismissingGivesTheJobUp) {
    struct Case {
        const char* name;
        RecordingState state;
        std::string transcript;
        RecordingState after;
    };
    const Case cases[] = {
        {"ready stays ready", RecordingState::ready, "", RecordingState::ready},
        {"processing with text", RecordingState::processing, "text", RecordingState::ready},
        {"processing without text", RecordingState::processing, "", RecordingState::failed},
        {"recording stays", RecordingState::recording, "", RecordingState::recording},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording recording = made(Date{0}, 1, c.state);
        store_->update(recording.id, [&](Recording& r) {
            r.job = jobOf("transcribe");
            r.lastError = "network";
            r.transcript = c.transcript;
        });
        processor_.dismiss(recording.id);
        const Recording after = *store_->load(recording.id);
        EXPECT_EQ(after.job, std::nullopt);
        EXPECT_EQ(after.lastError, "");
        EXPECT_EQ(after.state, c.after);
        // The list row must follow the record, so removing the job also clears its pending flag.
        EXPECT_FALSE(store_->summaries().at(0).pending);
        // Leaves the store empty for the next case; at(0) above relies on there being a single
        // recording.
        store_->deleteRecording(recording.id);
    }
    EXPECT_NO_THROW(processor_.dismiss("0000"));
}

// The stored error is the APIError's code, "cancelled" for a cancellation and "failed" for other
// exceptions. A kept job is blocked when the error is final, and text in a part decides between
// ready and failed.
TEST_F(RecordingProcessorRulesTest, RecordingAFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool keepJob;
        bool withText;
        std::string lastError;
        bool jobKept;
        // Empty means that the block was never set, which differs from a stored false. The
        // "removed" case has no job left to compare it with.
        std::optional<bool> blocked;
        RecordingState state;
    };
    const Case cases[] = {
        {"network, kept", errorOf(APIError(0, "network")), true, false, "network", true,
         std::nullopt, RecordingState::failed},
        {"final, kept", errorOf(APIError(400, "voice_request_expired")), true, true,
         "voice_request_expired", true, true, RecordingState::ready},
        {"cancelled", errorOf(CancellationError()), true, false, "cancelled", true, true,
         RecordingState::failed},
        {"other error", errorOf(std::runtime_error("disk")), true, true, "failed", true,
         std::nullopt, RecordingState::ready},
        {"removed", errorOf(APIError(409, "audio_not_saved")), false, false, "audio_not_saved",
         false, std::nullopt, RecordingState::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording recording = made(Date{0}, 1, RecordingState::processing);
        store_->update(recording.id, [&](Recording& r) {
            r.job = jobOf("transcribe");
            if (c.withText) r.parts[0].text = "heard";
        });
        processor_.recordFailure(recording.id, c.error, c.keepJob);
        const Recording after = *store_->load(recording.id);
        EXPECT_EQ(after.lastError, c.lastError);
        EXPECT_EQ(after.state, c.state);
        // A mismatch here ends the test, since the check of the block below depends on whether a
        // job is left.
        ASSERT_EQ(after.job.has_value(), c.jobKept);
        if (after.job) {
            EXPECT_EQ(after.job->autoBlocked, c.blocked);
        }
    }

    // Once the account is closed nothing is written.
    const Recording recording = made(Date{0}, 1, RecordingState::processing);
    // The processor was built with the callback, so it sees the change at once. With keepJob false
    // the call would otherwise drop the job and set an error, which makes an unchanged record a
    // clear result.
    open_ = false;
    processor_.recordFailure(recording.id, errorOf(APIError(0, "network")), false);
    EXPECT_EQ(*store_->load(recording.id), recording);
    EXPECT_NO_THROW(processor_.recordFailure("0000", errorOf(APIError(0, "x")), true));
}

}  // namespace
}  // namespace dovra::test
