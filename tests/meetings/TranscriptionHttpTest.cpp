// Transcription of recordings against the stand-in: real speech, then one table of runs over
// the edge cases, each checked in the record and in the request ids the stand-in saw.

#include "ProcessorHttpFixture.hpp"

#include "audio/AACEncoder.hpp"
#include "tests/support/SpokenWords.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 24 hours in milliseconds, 24 * 3600 * 1000. The tests place request ids around this age: exactly
// at it, 1 ms below it and 5 ms above it.
constexpr std::int64_t kDayMs = 86'400'000;

// Reads the clip at the moment of the call, so a test has to make sure that kGoForward exists
// before it calls this.
Bytes goForwardAac() { return AACEncoder::encode(rawSamples(kGoForward), 0.0); }

using Progress = std::vector<std::pair<int, int>>;

// Adds nothing to the fixture; the name gives these tests a suite of their own.
class TranscriptionHttpTest : public ProcessorHttpTest {};

// Follows one real clip from the stored audio to the list of summaries. The part, the original,
// the transcript and the snippet must end as the same string, and the id saved with the part must
// be the one that was sent.
TEST_F(TranscriptionHttpTest, RealSpeechAsAPartIsHeard) {
    if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
    const Recording made = store_->create("Walk", RecordingSource::recording, std::nullopt,
                                          RecordingState::processing);
    store_->appendPart(made.id, goForwardAac(), 0, 2600);
    Progress progress;
    processor_->transcribe(made.id, false, false, std::nullopt, false,
                           [&](int done, int total) { progress.emplace_back(done, total); }, {});

    const Recording after = stored(made.id);
    // Only the form that spoken() returns is compared with fixed words. The exact string is taken
    // from the record and then used to require that the other fields match it character for
    // character.
    const std::string heard = after.parts[0].text;
    EXPECT_EQ(spoken(heard), "go forward ten meters");
    EXPECT_FALSE(after.parts[0].pending);
    EXPECT_EQ(after.transcript, heard);
    EXPECT_EQ(after.original, heard);
    EXPECT_EQ(after.state, RecordingState::ready);
    EXPECT_EQ(after.job, std::nullopt);
    // ElementsAre fixes the number of calls as well as their values: one part gives a single (1,
    // 1), with no (0, 1) at the start.
    EXPECT_THAT(progress, ElementsAre(std::pair(1, 1)));
    EXPECT_THAT(idsSeen("transcribe"), ElementsAre(after.parts[0].requestID));
    EXPECT_EQ(store_->summaries().at(0).snippet, heard);
}

// One run: the recording it starts from, the stand-in's scripts, the call and what must hold.
struct TranscriptionRun {
    // Goes into SCOPED_TRACE, so a failed expectation in a check can be traced to its row.
    const char* name;
    int parts;
    // Changes the record before the run and before the "before" copy is read, so its changes
    // belong to the baseline. Rows that need no change pass {}.
    std::function<void(Recording&)> shape;
    // A single object is one answer; an array is handed out in order, so the parts of a two-part
    // regeneration receive "new one" and then "new two".
    json scripts;  // "byPath" of the state document "meetings"
    // Makes the call under test and returns its result as text. Rows that also have to touch files
    // do so here, because shape sees nothing but the record.
    std::function<std::string(ProcessorHttpTest&, const std::string& id)> act;
    // Either "ok" or the status and the code with a space between them, such as "409 conflict".
    std::string outcome;
    // Receives the record from before and after the run, and the ids of the transcribe requests in
    // that run.
    std::function<void(const Recording& before, const Recording& after,
                       const std::vector<std::string>& seen)>
        check;
};

// The screens' first transcription of an import.
std::string transcribeOnce(ProcessorHttpTest&, RecordingProcessor& processor,
                           const std::string& id) {
    // The flags after the id ask for a regeneration and for a resumption; the one after the
    // optional context marks the run as automatic. The final {} is an empty stop token, which can
    // never ask for a stop.
    return outcomeOf([&] { processor.transcribe(id, false, false, std::nullopt, false, {}); });
}

TEST_F(TranscriptionHttpTest, EdgeCasesOfARun) {
    // These two ids pin the comparison to the millisecond: an age of 86'400'000 is refused,
    // 86'399'999 is still sent. A check with > in place of >= would let the first one through.
    const std::string old = idAged(kDayMs);
    const std::string young = idAged(kDayMs - 1);
    // The two contexts differ in their dictionary word alone, so the last row can tell whether the
    // job's context or the one passed to the call was sent.
    const std::string jobContext = meetingContextHeader("Job", {});
    const std::string passContext = meetingContextHeader("Pass", {});
    // processor_ comes from the captured this; the fixture reference is there to fit the type of
    // act and is just passed on.
    auto plain = [this](ProcessorHttpTest& t, const std::string& id) {
        return transcribeOnce(t, *processor_, id);
    };
    // Sets the regeneration flag. Finished parts are then sent again and a filled transcript is
    // replaced, neither of which a plain run does.
    auto regenerate = [this](ProcessorHttpTest&, const std::string& id) {
        return outcomeOf([&] { processor_->transcribe(id, true, false, std::nullopt, false, {}); });
    };
    // Differs from the automatic resumption below in one flag, and that flag decides whether the
    // job's automatic fields are cleared.
    auto resumeByUser = [this](ProcessorHttpTest&, const std::string& id) {
        return outcomeOf([&] { processor_->transcribe(id, false, true, std::nullopt, false, {}); });
    };
    auto resumeAutomatically = [this](ProcessorHttpTest&, const std::string& id) {
        return outcomeOf([&] { processor_->transcribe(id, false, true, std::nullopt, true, {}); });
    };
    // A job that has automatic attempts behind it. autoBlocked is set to false and not left empty,
    // so that a run which clears the field can be told from one which leaves it alone.
    auto failedAttempt = [](Recording& r) {
        r.state = RecordingState::processing;
        r.job = jobOf("transcribe");
        r.job->autoAttempts = 2;
        r.job->nextAutoAt = Date{1};
        r.job->autoBlocked = false;
    };

    // Each row reads in the order of the struct: name, number of parts, change to the record,
    // scripts, call, outcome, check. A new row needs no other setup, since the loop below starts
    // afresh for each one.
    const TranscriptionRun runs[] = {
        {"no parts: finishes at once", 0, [](Recording& r) { r.transcript = "kept"; },
         json::object(), plain, "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_EQ(after.state, RecordingState::ready);
             EXPECT_EQ(after.job, std::nullopt);
             // With no parts there is nothing to join, so the original becomes empty. The
             // transcript keeps its text, because a filled one is replaced only in a regeneration.
             EXPECT_EQ(after.original, "");
             EXPECT_EQ(after.transcript, "kept");
             EXPECT_THAT(seen, IsEmpty());
         }},
        {"no parts: a regeneration empties the transcript", 0,
         [](Recording& r) { r.transcript = "kept"; }, json::object(), regenerate, "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>&) {
             // The same record under a regeneration: now the empty join of zero parts does replace
             // "kept".
             EXPECT_EQ(after.transcript, "");
         }},
        {"finished parts are not sent again",
         3,
         [](Recording& r) {
             // Two kinds of finished part: one with text, one found to be silent. Neither is
             // pending, so a single request for the third part is expected.
             r.parts[0].pending = false;
             r.parts[0].text = "done";
             r.parts[1].pending = false;
             r.parts[1].noSpeech = true;
         },
         {{"transcribe", {{"text", "third"}}}},
         plain,
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_THAT(seen, ElementsAre(after.parts[2].requestID));
             // A part that is not sent gets no id either, so an empty one here means that the run
             // left it alone.
             EXPECT_EQ(after.parts[0].requestID, "");
             // The silent part adds no blank line: "done", nothing and "third" are joined to
             // "done\nthird".
             EXPECT_EQ(after.original, "done\nthird");
             EXPECT_EQ(after.transcript, "done\nthird");
         }},
        {"an id exactly 24 hours old", 1, [&](Recording& r) { r.parts[0].requestID = old; },
         json::object(), plain, "400 voice_request_expired",
         [&](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_THAT(seen, IsEmpty());
             // The run does not swap the old id for a new one by itself. It stays in the record,
             // recovery() reports it as expired, and dropExpiredRequests() is the separate step
             // that clears the way.
             EXPECT_EQ(after.parts[0].requestID, old);
             ASSERT_TRUE(after.job);
             EXPECT_EQ(after.job->autoBlocked, true);
             EXPECT_EQ(after.lastError, "voice_request_expired");
             EXPECT_EQ(after.state, RecordingState::failed);
             EXPECT_EQ(processor_->recovery(after), RecordingRecovery::expired);
         }},
        {"an id a millisecond younger is sent again",
         1,
         [&](Recording& r) { r.parts[0].requestID = young; },
         {{"transcribe", {{"text", "hi"}}}},
         plain,
         "ok",
         [&](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_THAT(seen, ElementsAre(young));
             EXPECT_EQ(after.parts[0].requestID, young);
         }},
        {"503 keeps the job unblocked and the id for the retry",
         1,
         {},
         {{"transcribe", {{"error", {{"status", 503}, {"code", "unavailable"}}}}}},
         plain,
         "503 unavailable",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_THAT(seen, ElementsAre(after.parts[0].requestID));
             ASSERT_TRUE(after.job);
             // Left empty here, whereas the 403 and 400 answers in the rows below set it to true.
             // That difference is what keeps the job open to an automatic retry.
             EXPECT_EQ(after.job->autoBlocked, std::nullopt);
             EXPECT_EQ(after.lastError, "unavailable");
             // The final state depends on whether there is any text. This recording has none and
             // ends as failed; the 409 row starts with "earlier" and ends as ready.
             EXPECT_EQ(after.state, RecordingState::failed);
         }},
        {"the time limit empties the id and blocks the job",
         1,
         {},
         {{"transcribe", {{"error", {{"status", 403}, {"code", "meeting_time_limit"}}}}}},
         plain,
         "403 meeting_time_limit",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             // Only the number can be checked, because the id that was sent is no longer in the
             // record to compare with.
             EXPECT_EQ(seen.size(), 1u);
             EXPECT_EQ(after.parts[0].requestID, "");
             // The part still waits for its text. With its id emptied, a later run has to ask
             // under a new one.
             EXPECT_TRUE(after.parts[0].pending);
             EXPECT_EQ(after.job->autoBlocked, true);
         }},
        {"a 409 removes the job and keeps the id",
         1,
         [](Recording& r) { r.parts[0].text = "earlier"; },
         {{"transcribe", {{"error", {{"status", 409}, {"code", "conflict"}}}}}},
         plain,
         "409 conflict",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_EQ(after.job, std::nullopt);
             // Having text does not make a part finished: this one holds "earlier" but is still
             // pending, so it was sent.
             EXPECT_THAT(seen, ElementsAre(after.parts[0].requestID));
             EXPECT_EQ(after.state, RecordingState::ready) << "it has text from before";
             EXPECT_EQ(after.lastError, "conflict");
         }},
        {"other client errors block the job",
         1,
         {},
         {{"transcribe", {{"error", {{"status", 400}, {"code", "unsupported_audio"}}}}}},
         plain,
         "400 unsupported_audio",
         [](const Recording&, const Recording& after, const std::vector<std::string>&) {
             EXPECT_EQ(after.job->autoBlocked, true);
             // The id stays here, unlike after the time limit, although both errors block the job.
             EXPECT_NE(after.parts[0].requestID, "");
         }},
        {"missing audio is marked and skipped",
         2,
         {},
         {{"transcribe", {{"text", "second"}}}},
         [&](ProcessorHttpTest& t, const std::string& id) {
             // The file goes after the recording has been stored and before the run starts, so the
             // record still counts on audio that is no longer there.
             removePartAudio(id, 0);
             return transcribeOnce(t, *processor_, id);
         },
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             // The part is marked and also taken out of the pending ones, so it does not hold up
             // the recording. The one request seen is for the second part.
             EXPECT_TRUE(after.parts[0].audioUnavailable);
             EXPECT_FALSE(after.parts[0].pending);
             EXPECT_EQ(after.parts[0].text, "");
             EXPECT_EQ(after.parts[1].text, "second");
             EXPECT_EQ(seen.size(), 1u);
             EXPECT_EQ(after.state, RecordingState::ready);
         }},
        {"no part's audio: nothing was made",
         2,
         {},
         json::object(),
         [&](ProcessorHttpTest& t, const std::string& id) {
             removePartAudio(id, 0);
             removePartAudio(id, 1);
             return transcribeOnce(t, *processor_, id);
         },
         "409 audio_not_saved",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             // The 409 is decided without a request. One missing file still ends in "ok" in the
             // row above; here no part is left that could give a text.
             EXPECT_THAT(seen, IsEmpty());
             EXPECT_EQ(after.job, std::nullopt);
             EXPECT_EQ(after.state, RecordingState::failed);
             EXPECT_EQ(after.lastError, "audio_not_saved");
         }},
        {"a part whose audio is in the cloud stays downloadable",
         2,
         [](Recording& r) {
             // The part is finished and its audio lies elsewhere, so the local file that is
             // removed below is not a loss and must not be recorded as one.
             r.parts[0].remote = true;
             r.parts[0].pending = false;
         },
         {{"transcribe", {{"text", "local"}}}},
         [&](ProcessorHttpTest& t, const std::string& id) {
             removePartAudio(id, 0);
             return transcribeOnce(t, *processor_, id);
         },
         "ok",
         [](const Recording& before, const Recording& after, const std::vector<std::string>& seen) {
             // Compares the whole part, so a change to any compared field would show, not just a
             // wrong audioUnavailable.
             EXPECT_EQ(after.parts[0], before.parts[0]);
             EXPECT_FALSE(after.parts[0].audioUnavailable);
             EXPECT_EQ(after.parts[1].text, "local");
             EXPECT_EQ(seen.size(), 1u);
         }},
        {"a regeneration refuses a cloud part before writing", 2,
         [](Recording& r) {
             r.parts[0].remote = true;
             r.parts[1].text = "old";
         },
         json::object(), regenerate, "409 audio_not_saved",
         [](const Recording& before, const Recording& after, const std::vector<std::string>& seen) {
             // Equality of the whole record shows that the refusal comes before any preparation:
             // the second part still has "old", and no job or error was written.
             EXPECT_EQ(after, before);
             EXPECT_THAT(seen, IsEmpty());
         }},
        {"a regeneration refuses missing audio before writing", 2,
         [](Recording& r) {
             r.parts[0].audioUnavailable = true;
             // A job of another mode is put there on purpose. An accepted transcription would take
             // its place, so finding it unchanged shows that the refusal came first.
             r.job = jobOf("minutes");
             r.state = RecordingState::processing;
         },
         json::object(), regenerate, "409 audio_not_saved",
         [](const Recording& before, const Recording& after, const std::vector<std::string>&) {
             EXPECT_EQ(after, before);
         }},
        {"a regeneration sends every part again",
         2,
         [](Recording& r) {
             // Every part starts as finished, so a plain run would send none of them. The
             // regeneration has to open them again.
             for (RecordingPart& part : r.parts) {
                 part.pending = false;
                 part.text = "old";
                 part.requestID = "v1.1.old";
             }
             r.transcript = "old\nold";
         },
         {{"transcribe", json::array({{{"text", "new one"}}, {{"text", "new two"}}})}},
         regenerate,
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_EQ(seen.size(), 2u);
             EXPECT_EQ(after.transcript, "new one\nnew two");
             // The new text is asked for under a new id; the used one is not sent a second time.
             EXPECT_NE(after.parts[0].requestID, "v1.1.old");
         }},
        {"a resumed regeneration job replaces a filled transcript",
         2,
         [](Recording& r) {
             r.state = RecordingState::processing;
             r.job = jobOf("transcribe");
             // Stands for a regeneration that was interrupted after its preparation, with the
             // second part already done. The call itself passes false for regeneration, so the
             // flag saved in the job has to carry the intent.
             r.job->regenerate = true;
             r.job->prepared = true;
             r.parts[1].pending = false;
             r.parts[1].text = "kept";
             r.transcript = "before";
         },
         {{"transcribe", {{"text", "redone"}}}},
         resumeByUser,
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_EQ(seen.size(), 1u);
             // Part 0 is asked again and part 1 keeps its text, giving "redone\nkept". Preparing a
             // second time would have lost "kept"; ignoring the job's flag would have left
             // "before".
             EXPECT_EQ(after.transcript, "redone\nkept");
         }},
        {"without a regeneration a filled transcript stays",
         1,
         [](Recording& r) { r.transcript = "mine"; },
         {{"transcribe", {{"text", "heard"}}}},
         plain,
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>&) {
             EXPECT_EQ(after.transcript, "mine");
             // The original follows the parts even when the transcript is left as it was.
             EXPECT_EQ(after.original, "heard");
         }},
        {"no speech stores an empty text",
         2,
         {},
         {{"transcribe", json::array({{{"text", ""}}, {{"text", "words"}}})}},
         plain,
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>&) {
             // An empty answer is a result and not an error: the part is marked as silent, and the
             // join of "" and "words" is "words" with no newline in front.
             EXPECT_TRUE(after.parts[0].noSpeech);
             EXPECT_EQ(after.parts[0].text, "");
             EXPECT_EQ(after.transcript, "words");
         }},
        {"a resumed job of another mode is replaced",
         1,
         [](Recording& r) {
             // The job that is found belongs to "minutes", so there is nothing for a transcription
             // to resume. It starts a job of its own.
             r.job = jobOf("minutes");
             r.job->minutesRequestID = "v1.1.m";
         },
         {{"transcribe", {{"text", "t"}}}},
         resumeByUser,
         "ok",
         [](const Recording&, const Recording& after, const std::vector<std::string>& seen) {
             // Neither job remains: the old one was replaced, and the new one is removed once the
             // run succeeds.
             EXPECT_EQ(after.job, std::nullopt);
             EXPECT_EQ(seen.size(), 1u);
         }},
        {"the user's resumption clears the automatic fields",
         1,
         failedAttempt,
         {{"transcribe", {{"error", {{"status", 500}, {"code", "internal"}}}}}},
         resumeByUser,
         "500 internal",
         [](const Recording&, const Recording& after, const std::vector<std::string>&) {
             // The starting values were 2, Date{1} and false. All three end empty even though the
             // run fails again, because a 500 does not fill them in.
             EXPECT_EQ(after.job->autoAttempts, std::nullopt);
             EXPECT_EQ(after.job->nextAutoAt, std::nullopt);
             EXPECT_EQ(after.job->autoBlocked, std::nullopt);
         }},
        {"the automatic resumption leaves them",
         1,
         failedAttempt,
         {{"transcribe", {{"error", {{"status", 500}, {"code", "internal"}}}}}},
         resumeAutomatically,
         "500 internal",
         [](const Recording& before, const Recording& after, const std::vector<std::string>&) {
             // The whole job is compared, so the count stays at 2 even after this failed automatic
             // run. transcribe() does not count the attempt itself.
             EXPECT_EQ(after.job, before.job);
         }},
        {"the job's own context goes with each request",
         1,
         [&](Recording& r) {
             // The job carries "Job" while the call passes "Pass". A resumed job has to go on with
             // the context it was started with.
             r.job = jobOf("transcribe");
             r.job->context = jobContext;
         },
         {{"transcribe", {{"text", "Job"}}}},
         [&](ProcessorHttpTest&, const std::string& id) {
             return outcomeOf(
                 [&] { processor_->transcribe(id, false, true, passContext, false, {}); });
         },
         "ok",
         [&](const Recording&, const Recording& after, const std::vector<std::string>&) {
             EXPECT_EQ(meetingJobs().at(after.parts[0].requestID).at("context").at("dictionary"),
                       "Job");
         }},
    };
    for (const TranscriptionRun& run : runs) {
        SCOPED_TRACE(run.name);
        resetStandin();
        scriptMeetings(run.scripts);
        const std::string id = recording(run.parts, run.shape);
        const Recording before = stored(id);
        // EXPECT and not ASSERT, so the row's own check still runs after a wrong outcome and later
        // rows are not lost.
        EXPECT_EQ(run.act(*this, id), run.outcome);
        run.check(before, stored(id), idsSeen("transcribe"));
    }
}

// Three parts with a silent one in the middle. The first is heard and reports (1, 3), the second
// is skipped but still counts as (2, 3), and the stop is noticed before the third is asked.
TEST_F(TranscriptionHttpTest, ProgressCountsSkippedPartsAndACancelBetweenPartsIsRecorded) {
    scriptMeetings({{"transcribe", {{"text", "first"}}}});
    const std::string id = recording(3, [](Recording& r) {
        r.parts[1].pending = false;
        r.parts[1].noSpeech = true;
    });
    std::stop_source stop;
    Progress progress;
    const std::string outcome = outcomeOf([&] {
        processor_->transcribe(
            id, false, false, std::nullopt, false,
            [&](int done, int total) {
                progress.emplace_back(done, total);
                // Asking for the stop inside the callback places it between the second and the
                // third part without relying on timing.
                if (done == 2) stop.request_stop();
            },
            stop.get_token());
    });
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_THAT(progress, ElementsAre(std::pair(1, 3), std::pair(2, 3)));
    const Recording after = stored(id);
    EXPECT_EQ(after.parts[0].text, "first");
    EXPECT_EQ(after.parts[2].requestID, "") << "the third part was never asked";
    EXPECT_THAT(idsSeen("transcribe"), ElementsAre(after.parts[0].requestID));
    EXPECT_EQ(after.lastError, "cancelled");
    // The cancel is kept as lastError, yet the state is ready, because the first part already has
    // text.
    EXPECT_EQ(after.state, RecordingState::ready);
    ASSERT_TRUE(after.job);
    // A cancel blocks the job for automatic runs, so it waits for the user to resume it.
    EXPECT_EQ(after.job->autoBlocked, true);

    // Cancelled before it starts: nothing is written.
    std::stop_source early;
    early.request_stop();
    EXPECT_EQ(outcomeOf([&] {
                  processor_->transcribe(id, false, true, std::nullopt, false, early.get_token());
              }),
              "cancelled");
    // A resumption by the user would clear autoBlocked, so equality with the earlier record shows
    // that the stop is looked at before the job is touched.
    EXPECT_EQ(stored(id), after);
}

TEST_F(TranscriptionHttpTest, AStopAbandonsTheRequestInFlightAndTheRetrySendsItsId) {
    // The first answer is held back and the second is for the retry, so "at last" can come only
    // from the second request.
    scriptMeetings({{"transcribe", json::array({{{"hold", true}}, {{"text", "at last"}}})}});
    const std::string id = recording(1);
    Running run([&](std::stop_token stop) {
        processor_->transcribe(id, false, false, std::nullopt, false, stop);
    });
    // Without this wait the stop could arrive before the request is sent, and the test would show
    // a cancel before the start and not one in flight.
    standin().waitForHeld(kTranscribe, 1);
    run.stop();
    EXPECT_EQ(run.join(), "cancelled");
    const Recording interrupted = stored(id);
    // The id is in the record although no answer ever came. That is what allows the retry to
    // repeat the same request.
    const std::string asked = interrupted.parts[0].requestID;
    EXPECT_THAT(idsSeen("transcribe"), ElementsAre(asked));
    EXPECT_EQ(interrupted.lastError, "cancelled");
    EXPECT_EQ(processor_->recovery(interrupted), RecordingRecovery::resume);

    processor_->transcribe(id, false, true, std::nullopt, false, {});
    const Recording after = stored(id);
    EXPECT_EQ(after.parts[0].requestID, asked);
    EXPECT_EQ(after.transcript, "at last");
    EXPECT_EQ(meetingJobs().at(asked).at("requests"), 2);
}

// The answer arrives after the account has closed. The run must then end without writing anything:
// no text, no error and no change of state.
TEST_F(TranscriptionHttpTest, AnAccountClosedDuringARequestKeepsTheRecordAsItWas) {
    scriptMeetings({{"transcribe", {{"text", "late"}, {"hold", true}}}});
    const std::string id = recording(2);
    Running run([&](std::stop_token stop) {
        processor_->transcribe(id, false, false, std::nullopt, false, stop);
    });
    standin().waitForHeld(kTranscribe, 1);
    // Read while the request is held, so this copy already has the job and the part's id that the
    // run wrote before sending.
    const Recording during = stored(id);
    // Has to come before the release, or the answer could still reach an open account and be
    // stored.
    open_ = false;
    standin().release(kTranscribe);
    EXPECT_EQ(run.join(), "401 account_changed");
    const Recording after = stored(id);
    EXPECT_EQ(after, during);
    // Not failed, as after other errors: the record still looks like a run in progress, with its
    // job in place.
    EXPECT_EQ(after.state, RecordingState::processing);
    EXPECT_TRUE(after.job);
    EXPECT_EQ(after.parts[0].text, "");
    EXPECT_THAT(idsSeen("transcribe"), ElementsAre(after.parts[0].requestID));
}

TEST_F(TranscriptionHttpTest, AnEditOrADeletionDuringARun) {
    // Holding the second answer stops the run when part one is done and part two is in flight, so
    // the edit lands in the middle.
    scriptMeetings(
        {{"transcribe", json::array({{{"text", "one"}}, {{"text", "two"}, {"hold", true}}})}});
    const std::string edited = recording(2);
    Running editing([&](std::stop_token stop) {
        processor_->transcribe(edited, false, false, std::nullopt, false, stop);
    });
    standin().waitForHeld(kTranscribe, 1);
    // The run must not write back a copy of the record that it read before this edit.
    store_->update(edited, [](Recording& r) { r.transcript = "typed by the user"; });
    standin().release(kTranscribe);
    EXPECT_EQ(editing.join(), "ok");
    EXPECT_EQ(stored(edited).original, "one\ntwo");
    // The transcript was empty at the start but is filled by the time the run finishes, and a
    // filled one is left alone without a regeneration.
    EXPECT_EQ(stored(edited).transcript, "typed by the user");

    resetStandin();
    // Now the first answer is held, so at the moment of the deletion one part is in flight and one
    // has not been sent.
    scriptMeetings(
        {{"transcribe", json::array({{{"text", "one"}, {"hold", true}}, {{"text", "two"}}})}});
    const std::string deleted = recording(2);
    Running deleting([&](std::stop_token stop) {
        processor_->transcribe(deleted, false, false, std::nullopt, false, stop);
    });
    standin().waitForHeld(kTranscribe, 1);
    store_->deleteRecording(deleted);
    standin().release(kTranscribe);
    // A recording that disappears during the run is a quiet end and not an error.
    EXPECT_EQ(deleting.join(), "ok");
    EXPECT_EQ(store_->load(deleted), std::nullopt);
    // The late answer for the first part must not create the folder again.
    EXPECT_FALSE(std::filesystem::exists(store_->root() / deleted));
    EXPECT_EQ(idsSeen("transcribe").size(), 1u) << "the second part is never sent";
}

// The way out of an expired id takes two steps: dropping the id changes recovery() from expired to
// resume, and a resumption by the user then asks under a new one.
TEST_F(TranscriptionHttpTest, DroppingAnExpiredIdLetsTheNextRunAskUnderANewOne) {
    scriptMeetings({{"transcribe", {{"text", "fresh"}}}});
    const std::string old = idAged(kDayMs + 5);
    const std::string id = recording(1, [&](Recording& r) {
        r.state = RecordingState::processing;
        r.job = jobOf("transcribe");
        r.parts[0].requestID = old;
    });
    EXPECT_EQ(processor_->recovery(stored(id)), RecordingRecovery::expired);
    // An expired recording is not offered for automatic work, although its job is still there.
    EXPECT_EQ(processor_->pendingRecordings(), std::vector<std::string>{});
    processor_->dropExpiredRequests(id);
    EXPECT_EQ(processor_->recovery(stored(id)), RecordingRecovery::resume);
    EXPECT_EQ(processor_->pendingRecordings(), std::vector<std::string>{})
        << "blocked until the user acts";
    // Passes false for the automatic flag, which lifts the block, as the table's row on the user's
    // resumption shows for the automatic fields.
    processor_->transcribe(id, false, true, std::nullopt, false, {});
    const Recording after = stored(id);
    EXPECT_NE(after.parts[0].requestID, old);
    EXPECT_THAT(idsSeen("transcribe"), ElementsAre(after.parts[0].requestID));
    EXPECT_EQ(after.transcript, "fresh");
}

}  // namespace
}  // namespace dovra::test
