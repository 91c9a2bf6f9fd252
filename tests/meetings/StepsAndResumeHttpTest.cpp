// Captions, minutes and the automatic resumption of pending jobs against the stand-in.

#include "ProcessorHttpFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 24 × 60 × 60 × 1000 ms. The tests use an id aged one millisecond less than this as still good,
// and an id of exactly this age as expired.
constexpr std::int64_t kDayMs = 86'400'000;

class StepsHttpTest : public ProcessorHttpTest {
protected:
    // A recording whose two parts were transcribed.
    std::string transcribed(const std::function<void(Recording&)>& more = {}) {
        // The fixture starts part i at i × 60,000 ms, which is why these two texts appear under
        // the stamps 00:00:00 and 00:01:00 in the timed text.
        return recording(2, [&](Recording& r) {
            r.parts[0].pending = false;
            r.parts[0].text = "go forward ten meters";
            r.parts[1].pending = false;
            r.parts[1].text = "turn left";
            // Both part texts have to be set by now, since the joined text is derived from them.
            // Transcript and original start out equal, which stands for a recording the user has
            // not edited.
            r.original = r.partText();
            r.transcript = r.original;
            // Runs last, so a case can override what was just filled in, for example blank the
            // transcript again.
            if (more) more(r);
        });
    }

    std::string minutes(const std::string& id, const std::string& format, bool resume = false,
                        bool automatic = false) {
        // Turns the step's result into one comparable string: "ok" when it returns, otherwise
        // status and code such as "409 resume_needs_person". The empty stop token means these runs
        // cannot be cancelled.
        return outcomeOf([&] { processor_->makeMinutes(id, format, resume, automatic, {}); });
    }
};

TEST_F(StepsHttpTest, MinutesAreMadeFromTheTimedTextAndReplacedOnARemake) {
    const std::string id = transcribed();
    EXPECT_EQ(minutes(id, "concise"), "ok");
    Recording after = stored(id);
    ASSERT_TRUE(after.minutes);
    EXPECT_EQ(after.minutes->text, "# Minutes\n- **go** forward ten meters\n- **turn** left");
    EXPECT_EQ(after.minutes->format, "concise");
    // Exact equality works because the fake clock stands still until the test moves it.
    EXPECT_EQ(after.minutes->createdAt, clock_->date());
    EXPECT_EQ(after.job, std::nullopt);
    EXPECT_EQ(after.state, RecordingState::ready);
    const std::vector<std::string> first = idsSeen("minutes");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(meetingJobs().at(first[0]).at("text"),
              "[00:00:00] go forward ten meters\n"
              "[00:01:00] turn left");

    // The user's remake: a new id, the new document in place of the old.
    clock_->setDate(Date{clock_->date().secondsSince2001 + 60});
    scriptMeetings({{"minutes", {{"text", "# Detailed"}}}});
    EXPECT_EQ(minutes(id, "detailed"), "ok");
    after = stored(id);
    // Comparing the whole document shows that text, format and creation date were all replaced;
    // the date is now 60 seconds after the first one.
    EXPECT_EQ(after.minutes, (MinutesDocument{"# Detailed", "detailed", clock_->date()}));
    EXPECT_EQ(idsSeen("minutes").size(), 2u);
}

TEST_F(StepsHttpTest, MinutesRefusalsBeforeTheStepTakesTheRecordingOver) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> shape;
        std::string format;
        bool automatic;
        std::string outcome;
    };
    // Combined below with a foreign source text, so age cannot be the reason for that refusal. The
    // day-old id is paired with the matching text, which leaves age as the sole reason.
    const std::string young = idAged(kDayMs - 1);
    const std::string old = idAged(kDayMs);
    auto minutesJob = [](std::string requestID, std::string source) {
        // Captures by value because the returned lambda outlives the parameters of the outer one.
        return [requestID, source](Recording& r) {
            r.job = jobOf("minutes");
            r.job->format = "concise";
            r.job->minutesRequestID = requestID;
            r.job->minutesSource = source;
        };
    };
    // Has to match what the step builds for an unshaped transcribed recording in the concise
    // format. If the timed text or the part offsets change, this literal must follow, or the
    // day-old case would be refused for its text instead of its age.
    const std::string fingerprint =
        minutesRequestText("concise", "[00:00:00] go forward ten meters\n[00:01:00] turn left");
    // The empty-format case also blanks the transcript and still expects 400, which pins the
    // order: format is checked before text. The one-character case shows that surrounding
    // whitespace does not count, as " x\n" is three characters long but holds a single letter.
    const Case cases[] = {
        {"an unknown format", {}, "long", false, "400 invalid_body"},
        {"an empty format", [](Recording& r) { r.transcript = ""; }, "", false, "400 invalid_body"},
        {"one character", [](Recording& r) { r.transcript = " x\n"; }, "concise", false,
         "422 no_speech"},
        {"nothing at all",
         [](Recording& r) {
             // Transcript, original and part texts are all blanked so that none of them can supply
             // text for the request.
             r.transcript = "";
             r.original = "";
             for (RecordingPart& part : r.parts) part.text = "";
         },
         "concise", false, "422 no_speech"},
        {"automatic without a stored id", minutesJob("", fingerprint), "concise", true,
         "409 resume_needs_person"},
        {"automatic with another text's id", minutesJob(young, "{}"), "concise", true,
         "409 resume_needs_person"},
        {"automatic with an id a day old", minutesJob(old, fingerprint), "concise", true,
         "409 resume_needs_person"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = transcribed(c.shape);
        const Recording before = stored(id);
        // The automatic flag is passed for resume as well, so a case is either a person's fresh
        // request or an automatic resumption, with no mixture of the two.
        EXPECT_EQ(minutes(id, c.format, c.automatic, c.automatic), c.outcome);
        // Whole-record equality: a refusal at this stage may not leave a job, an error or a
        // changed state behind.
        EXPECT_EQ(stored(id), before);
    }
    EXPECT_THAT(idsSeen("minutes"), IsEmpty());
    EXPECT_EQ(minutes("0000", "concise"), "404 not_found");

    // Two characters are enough.
    const std::string two = transcribed([](Recording& r) { r.transcript = "ok"; });
    EXPECT_EQ(minutes(two, "concise"), "ok");
    // The edited transcript differs from the original, so it is sent as it stands, without time
    // stamps.
    EXPECT_EQ(meetingJobs().at(idsSeen("minutes").at(0)).at("text"), "ok");
}

TEST_F(StepsHttpTest, AnEditWhileMinutesAreHeldKeepsTheAnswerOut) {
    // The hold keeps the answer back until release, which opens a window between request and reply
    // in which the test can change the recording.
    scriptMeetings({{"minutes", {{"text", "# Stale"}, {"hold", true}}}});
    const std::string id = transcribed();
    Running run(
        [&](std::stop_token stop) { processor_->makeMinutes(id, "concise", false, false, stop); });
    // Must come before the edit. Otherwise the edit could land before the step reads its text, and
    // the new text would simply be sent with nothing stale about the answer.
    standin().waitForHeld(kMinutes, 1);
    store_->update(id, [](Recording& r) { r.transcript = "rewritten by the user"; });
    standin().release(kMinutes);
    EXPECT_EQ(run.join(), "409 resume_needs_person");
    const Recording after = stored(id);
    EXPECT_EQ(after.minutes, std::nullopt);
    EXPECT_EQ(after.lastError, "resume_needs_person");
    ASSERT_TRUE(after.job);
    // Blocking keeps later automatic passes away from this job, while the request id stays on it.
    // The recording itself goes back to ready, because its transcript is still usable.
    EXPECT_EQ(after.job->autoBlocked, true);
    EXPECT_EQ(after.job->minutesRequestID, idsSeen("minutes").at(0));
    EXPECT_EQ(after.state, RecordingState::ready);
}

TEST_F(StepsHttpTest, ADeletionWhileMinutesAreHeldStoresNothing) {
    scriptMeetings({{"minutes", {{"text", "# Gone"}, {"hold", true}}}});
    const std::string id = transcribed();
    Running run(
        [&](std::stop_token stop) { processor_->makeMinutes(id, "detailed", false, false, stop); });
    standin().waitForHeld(kMinutes, 1);
    store_->deleteRecording(id);
    standin().release(kMinutes);
    // A deletion is not an error for the step: it ends normally, and storing the late answer must
    // not bring the folder back.
    EXPECT_EQ(run.join(), "ok");
    EXPECT_FALSE(std::filesystem::exists(store_->root() / id));
}

TEST_F(StepsHttpTest, AnInterruptedMinutesRequestIsResumedUnderItsOwnId) {
    // The second entry would be the reply to a request the service takes as new. Seeing it in the
    // recording would mean that the resumption had not reused its id.
    scriptMeetings({{"minutes", json::array({{{"text", "# First answer"}, {"hold", true}},
                                             {{"text", "# Never used"}}})}});
    const std::string id = transcribed();
    Running run(
        [&](std::stop_token stop) { processor_->makeMinutes(id, "concise", false, false, stop); });
    standin().waitForHeld(kMinutes, 1);
    open_ = false;  // the account closes while the answer is on its way
    standin().release(kMinutes);
    // The guard is consulted again after the answer arrives, so the answer is not stored, and the
    // job survives with the id needed to ask again.
    EXPECT_EQ(run.join(), "401 account_changed");
    const Recording interrupted = stored(id);
    ASSERT_TRUE(interrupted.job);
    const std::string asked = interrupted.job->minutesRequestID;
    EXPECT_THAT(idsSeen("minutes"), ElementsAre(asked));

    // The account is open again: the automatic pass sends the stored id once more and the
    // service answers it as it did the first time.
    open_ = true;
    std::vector<Recording> changed;
    // The return value counts the steps that finished, and the callback receives the recording as
    // it is stored after its step.
    EXPECT_EQ(processor_->resumePending(
                  "", [&](const Recording& recording) { changed.push_back(recording); }, {}),
              1);
    const Recording after = stored(id);
    ASSERT_TRUE(after.minutes);
    EXPECT_EQ(after.minutes->text, "# First answer");
    EXPECT_EQ(after.job, std::nullopt);
    EXPECT_THAT(idsSeen("minutes"), ElementsAre(asked));
    // One entry with two requests: the resend went out under the same id and got the first answer
    // again.
    EXPECT_EQ(meetingJobs().at(asked).at("requests"), 2);
    EXPECT_THAT(changed, ElementsAre(after));
}

TEST_F(StepsHttpTest, CaptionsRuns) {
    const std::string young = idAged(kDayMs - 1);
    const std::string old = idAged(kDayMs);
    // The second cue starts and ends at 800 ms. Having no length, it does not reach the recording,
    // so the first case expects a single cue.
    const json cues = json::array({{{"startMs", 0}, {"endMs", 800}, {"text", "go forward"}},
                                   {{"startMs", 800}, {"endMs", 800}, {"text", "dropped"}}});
    struct Case {
        const char* name;
        int parts;
        std::function<void(Recording&)> shape;
        std::vector<int> withoutAudio;
        std::string outcome;
        std::function<void(const Recording&, const std::vector<std::string>&)> check;
    };
    const Case cases[] = {
        {"ready and silent parts are skipped; cues stored as returned",
         3,
         [](Recording& r) {
             // Part 0 is already captioned and part 1 loses its audio, which leaves part 2 as the
             // one request. Its text also lets the recording end as ready.
             r.parts[0].captionsReady = true;
             r.parts[2].text = "words";
         },
         {1},
         "ok",
         [](const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_EQ(seen.size(), 1u);
             EXPECT_EQ(after.parts[2].cues, (std::vector<CaptionCue>{{0, 800, "go forward"}}));
             EXPECT_TRUE(after.parts[2].captionsReady);
             EXPECT_EQ(after.parts[2].captionRequestID, "");
             // A part without audio is passed over rather than marked ready, yet it does not keep
             // the job open.
             EXPECT_FALSE(after.parts[1].captionsReady);
             EXPECT_EQ(after.job, std::nullopt);
             EXPECT_EQ(after.state, RecordingState::ready);
         }},
        {"without a transcript the recording ends failed",
         1,
         {},
         {},
         "ok",
         [](const Recording& after, const std::vector<std::string>&) {
             EXPECT_EQ(after.job, std::nullopt);
             // The captions themselves succeed here. The final state follows from the recording
             // having no transcript text.
             EXPECT_EQ(after.state, RecordingState::failed);
         }},
        {"no audio at all",
         2,
         {},
         {0, 1},
         "409 audio_not_saved",
         [](const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_THAT(seen, IsEmpty());
             EXPECT_EQ(after.job, std::nullopt);
             EXPECT_EQ(after.lastError, "audio_not_saved");
         }},
        {"no parts",
         0,
         {},
         {},
         "409 audio_not_saved",
         [](const Recording& after, const std::vector<std::string>&) {
             EXPECT_EQ(after.job, std::nullopt);
         }},
        {"a young caption id is sent again",
         1,
         [&](Recording& r) { r.parts[0].captionRequestID = young; },
         {},
         "ok",
         [&](const Recording&, const std::vector<std::string>& seen) {
             // The stored id is reused instead of a new one being made, so an interrupted request
             // keeps its identity.
             EXPECT_THAT(seen, ElementsAre(young));
         }},
        {"an old caption id stops after the parts before it",
         2,
         [&](Recording& r) { r.parts[1].captionRequestID = old; },
         {},
         "400 voice_request_expired",
         [&](const Recording& after, const std::vector<std::string>& seen) {
             // Parts go in order and are saved one by one: part 0 is sent and stored before the
             // expired id of part 1 stops the run. The old id stays in place and was not sent.
             EXPECT_EQ(seen.size(), 1u);
             EXPECT_TRUE(after.parts[0].captionsReady);
             EXPECT_EQ(after.parts[1].captionRequestID, old);
             ASSERT_TRUE(after.job);
             EXPECT_EQ(after.job->autoBlocked, true);
             EXPECT_EQ(after.lastError, "voice_request_expired");
         }},
        {"a job of another mode is replaced",
         1,
         [](Recording& r) {
             r.job = jobOf("minutes");
             r.parts[0].text = "t";
         },
         {},
         "ok",
         [](const Recording& after, const std::vector<std::string>& seen) {
             EXPECT_EQ(seen.size(), 1u);
             EXPECT_EQ(after.job, std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetStandin();
        scriptMeetings({{"captions", {{"cues", cues}}}});
        const std::string id = recording(c.parts, c.shape);
        for (int index : c.withoutAudio) removePartAudio(id, index);
        EXPECT_EQ(outcomeOf([&] { processor_->makeCaptions(id, true, std::nullopt, true, {}); }),
                  c.outcome);
        // An ASSERT inside a check leaves just that lambda, so the remaining cases still run.
        c.check(stored(id), idsSeen("captions"));
    }
}

TEST_F(StepsHttpTest, WhichJobsAPassTakesUpAndInWhatOrder) {
    const Date now = clock_->date();
    struct Case {
        const char* name;
        double createdAt;
        std::function<void(RecordingJob&, Recording&)> shape;
        bool taken;
    };
    // Rows to be taken must be listed by ascending date, since the expected list is built in table
    // order: 10, 20, 40, 70, 90, 90. The unknown mode has date 0 and would come out first if it
    // were wrongly accepted.
    const Case cases[] = {
        {"a new job", 10, {}, true},
        {"two attempts made", 20, [](RecordingJob& j, Recording&) { j.autoAttempts = 2; }, true},
        {"three attempts made", 30, [](RecordingJob& j, Recording&) { j.autoAttempts = 3; }, false},
        {"due exactly now", 40, [&](RecordingJob& j, Recording&) { j.nextAutoAt = now; }, true},
        {"due a second later", 50,
         [&](RecordingJob& j, Recording&) { j.nextAutoAt = Date{now.secondsSince2001 + 1}; },
         false},
        {"blocked", 60, [](RecordingJob& j, Recording&) { j.autoBlocked = true; }, false},
        {"not blocked", 70, [](RecordingJob& j, Recording&) { j.autoBlocked = false; }, true},
        {"an unknown mode", 0, [](RecordingJob& j, Recording&) { j.mode = "export"; }, false},
        {"an expired request", 80,
         [&](RecordingJob&, Recording& r) { r.parts[0].requestID = idAged(kDayMs); }, false},
        {"tied with the next, listed first", 90, {}, true},
        {"tied with the one before", 90, {}, true},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string id = recording(
            1,
            [&](Recording& r) {
                RecordingJob job = jobOf("transcribe");
                if (c.shape) c.shape(job, r);
                r.job = job;
                r.state = RecordingState::processing;
            },
            Date{c.createdAt});
        if (c.taken) expected.push_back(id);
    }
    // Date 5 puts this recording ahead of the expected ones, so including it by mistake would show
    // at once.
    store_->create("Without a job", RecordingSource::imported, Date{5}, RecordingState::ready);
    // Oldest first; rows of equal date in the store's order (the order their rows were written).
    EXPECT_EQ(processor_->pendingRecordings(), expected);
}

TEST_F(StepsHttpTest, APassCountsEachAttemptAndEndsOnWhatWaitingCannotCure) {
    const Date now = clock_->date();
    // Leaving out the attempts keeps the counter unset, which is distinct from zero and lets later
    // checks tell that a pass never reached the recording.
    auto pending = [&](double createdAt, std::optional<std::int64_t> attempts = std::nullopt) {
        return recording(
            1,
            [&](Recording& r) {
                r.job = jobOf("transcribe");
                r.job->autoAttempts = attempts;
                r.state = RecordingState::processing;
            },
            Date{createdAt});
    };

    // Nothing pending: no step, no callback.
    int calls = 0;
    EXPECT_EQ(processor_->resumePending("", [&](const Recording&) { ++calls; }, {}), 0);
    EXPECT_EQ(calls, 0);

    // 503 is tried again later; the pass goes on.
    const std::string busy = pending(1);
    // Starts with two attempts, so this run is its third and last permitted one. Being newer than
    // the busy recording, it gets the second scripted answer.
    const std::string fine = pending(2, 2);
    scriptMeetings({{"transcribe", json::array({{{"error", {{"status", 503}, {"code", "busy"}}}},
                                                {{"text", "done"}}})}});
    // The failed step is neither counted nor reported to the callback, so both numbers are 1
    // although two recordings were tried.
    EXPECT_EQ(processor_->resumePending("", [&](const Recording&) { ++calls; }, {}), 1);
    EXPECT_EQ(calls, 1);
    Recording after = stored(busy);
    ASSERT_TRUE(after.job);
    EXPECT_EQ(after.job->autoAttempts, 1);
    EXPECT_EQ(after.job->nextAutoAt, Date{now.secondsSince2001 + 300});
    EXPECT_EQ(after.job->autoBlocked, std::nullopt);
    EXPECT_EQ(stored(fine).transcript, "done");
    EXPECT_EQ(stored(fine).job, std::nullopt);

    // Due again after its wait; the waits double: 300, 600, 1200 s, then no more attempts.
    for (std::int64_t attempt = 2; attempt <= 3; ++attempt) {
        // Moves to the exact due time, which already counts as due. One second less would leave
        // nothing pending.
        clock_->setDate(*stored(busy).job->nextAutoAt);
        scriptMeetings({{"transcribe", {{"error", {{"status", 503}, {"code", "busy"}}}}}});
        EXPECT_EQ(processor_->pendingRecordings(), std::vector<std::string>{busy});
        const Date started = clock_->date();
        EXPECT_EQ(processor_->resumePending("", {}, {}), 0);
        after = stored(busy);
        EXPECT_EQ(after.job->autoAttempts, attempt);
        // The wait is 300 × 2^(attempt − 1) seconds: 600 for the second attempt and 1200 for the
        // third.
        EXPECT_EQ(
            after.job->nextAutoAt,
            Date{started.secondsSince2001 + 300 * std::ldexp(1.0, static_cast<int>(attempt - 1))});
    }
    // The due time has come, so the empty list can be put down to the three attempts already made.
    clock_->setDate(*stored(busy).job->nextAutoAt);
    EXPECT_THAT(processor_->pendingRecordings(), IsEmpty());
    store_->deleteRecording(busy);

    // 429 blocks its job and ends the pass: the next recording is not touched.
    resetStandin();
    const std::string limited = pending(3);
    const std::string untouched = pending(4);
    scriptMeetings({{"transcribe", {{"error", {{"status", 429}, {"code", "rate_limited"}}}}}});
    EXPECT_EQ(processor_->resumePending("", {}, {}), 0);
    EXPECT_EQ(stored(limited).job->autoBlocked, true);
    EXPECT_EQ(stored(limited).job->autoAttempts, 1);
    // Still unset rather than 0 or 1: the pass ended before it counted an attempt here.
    EXPECT_EQ(stored(untouched).job->autoAttempts, std::nullopt);
    EXPECT_EQ(idsSeen("transcribe").size(), 1u);

    // A recording deleted during the pass, before its turn, ends the pass there; the ones after
    // it wait for the next pass.
    resetStandin();
    store_->deleteRecording(limited);
    store_->deleteRecording(untouched);
    const std::string first = pending(5);
    const std::string deleted = pending(6);
    const std::string waiting = pending(7);
    scriptMeetings({{"transcribe", {{"text", "x"}, {"hold", true}}}});
    Running pass(
        [&](std::stop_token stop) { EXPECT_EQ(processor_->resumePending("", {}, stop), 1); });
    // Once the first request is held, the pass has already chosen its recordings. Deleting earlier
    // would merely shorten its list and test something else.
    standin().waitForHeld(kTranscribe, 1);
    store_->deleteRecording(deleted);
    standin().release(kTranscribe);
    // "ok" says only that the pass did not throw; the number of finished steps is checked inside
    // the thread.
    EXPECT_EQ(pass.join(), "ok");
    EXPECT_EQ(stored(first).job, std::nullopt);
    EXPECT_EQ(stored(waiting).job->autoAttempts, std::nullopt);
    EXPECT_EQ(processor_->pendingRecordings(), std::vector<std::string>{waiting});
}

TEST_F(StepsHttpTest, APassHandsEachStepTheJobsOwnContextAndItsFormat) {
    // The two headers differ in their dictionary entry, which is read back from the requests below
    // to tell which context was sent.
    const std::string jobContext = meetingContextHeader("Own", {});
    const std::string passContext = meetingContextHeader("Pass", {});
    const std::string own = recording(
        1,
        [&](Recording& r) {
            r.job = jobOf("captions");
            r.job->context = jobContext;
            r.parts[0].text = "t";
        },
        Date{1});
    // Has no context of its own, so the one given to the pass is used.
    const std::string none = recording(
        1, [&](Recording& r) { r.job = jobOf("transcribe"); }, Date{2});
    const std::string minutesID = recording(
        1,
        [&](Recording& r) {
            r.parts[0].pending = false;
            r.parts[0].text = "a long enough text";
            r.job = jobOf("minutes");
            r.job->format = "detailed";
        },
        Date{3});
    // An empty cue list is a valid answer: the captions step finishes and counts toward the
    // result.
    scriptMeetings({{"captions", {{"cues", json::array()}}},
                    {"transcribe", {{"text", "heard"}}},
                    {"minutes", {{"text", "# M"}}}});
    std::vector<std::string> changed;
    // The minutes job has no stored request: an automatic run cannot send one.
    EXPECT_EQ(processor_->resumePending(passContext,
                                        [&](const Recording& r) { changed.push_back(r.id); }, {}),
              2);
    EXPECT_THAT(changed, ElementsAre(own, none));
    const json jobs = meetingJobs();
    EXPECT_EQ(jobs.at(idsSeen("captions").at(0)).at("context").at("dictionary"), "Own");
    EXPECT_EQ(jobs.at(idsSeen("transcribe").at(0)).at("context").at("dictionary"), "Pass");
    const Recording refused = stored(minutesID);
    ASSERT_TRUE(refused.job);
    // Calling the minutes step directly with no stored id leaves the recording unchanged, so this
    // mark comes from the pass. It keeps the job and its format for a person to start again.
    EXPECT_EQ(refused.job->autoBlocked, true);
    EXPECT_EQ(refused.job->format, "detailed");
    EXPECT_THAT(idsSeen("minutes"), IsEmpty());
}

}  // namespace
}  // namespace dovra::test
