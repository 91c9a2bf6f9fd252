// How a take ends: delivery into the account, failure with its next action, dismissal.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stores/CustomTextStore.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

namespace dovra::test {
namespace {

// The tests call the engine's ending steps directly with ready-made results and failures, so no
// take has to be recorded or recognised first.
class DictationEngineEndings : public DictationEngineFixture {
protected:
    void SetUp() override {
        DictationEngineFixture::SetUp();
        // A skip in the base SetUp() returns only from that function. Without this check the code
        // below would use an account that was never opened.
        if (IsSkipped()) return;
        makeEngine();
        // A heard "my address" is this snippet's trigger and "1 Main Street" its replacement; the
        // delivery table depends on both.
        account->customText().saveSnippet(std::nullopt, "Address", "my address", "1 Main Street");
    }

    // A job saved with its audio, as a finished take leaves it.
    PendingJob savedJob() {
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(clock->date());
        job.options = account->voiceOptions(std::nullopt);
        job.createdAt = clock->date();
        account->pending().save(job, audio);
        return job;
    }
    // Looks only for the .job file, whose name comes from the request ID, so files of other jobs
    // do not disturb the answer.
    bool filesOf(const PendingJob& job) {
        return pendingFiles().count(PendingJobStore::fileStem(job.requestID) + ".job") == 1;
    }

    const Bytes audio = Bytes(64, 7);
};

// The rows run one after another on the same engine and account, so history, evidence, time
// records and syncs are compared with counts taken just before each delivery.
TEST_F(DictationEngineEndings, DeliveryTable) {
    struct Case {
        const char* name;
        VoiceTextResult result;
        bool freshTake;
        bool onDevice;
        bool instruction;
        std::int64_t activeMs;
        std::string delivered;
        // The outer optional says whether an entry is written, the inner one whether that entry
        // has heard text. A bare std::nullopt means no entry, as for the instruction; an empty
        // std::optional<std::string>() means an entry without heard text, as for the blank words.
        std::optional<std::optional<std::string>> heardText;  // none: no history entry
        std::size_t evidence;
        std::size_t timeSavedRecords;
        bool filesStay;
    };
    // The first three rows differ in origin: the trigger is replaced only for a fresh take from
    // the service, while the device's words and a job sent again are delivered unchanged. Evidence
    // follows the same rule, but a fresh device take still gets a time record. The instruction row
    // delivers the second text of its result, "make it short", and leaves no history, evidence or
    // record.
    const std::vector<Case> cases = {
        {"a fresh service take whose words are a snippet's trigger",
         {"My address.", "My Address", std::nullopt},
         true,
         false,
         false,
         4200,
         "1 Main Street",
         std::optional<std::string>("My Address"),
         1,
         1,
         false},
        {"the same words recognised on the device",
         {"my address", "my address", std::nullopt},
         true,
         true,
         false,
         4200,
         "my address",
         std::optional<std::string>("my address"),
         0,
         1,
         false},
        {"the same words from a job sent again",
         {"My address.", "my address", std::nullopt},
         false,
         false,
         false,
         4200,
         "My address.",
         std::optional<std::string>("my address"),
         0,
         0,
         false},
        {"blank heard text",
         {"Hello.", " \n ", std::nullopt},
         true,
         false,
         false,
         900,
         "Hello.",
         std::optional<std::string>(),
         1,
         1,
         false},
        {"an active time of 0",
         {"Hello.", "hello", std::nullopt},
         true,
         false,
         false,
         0,
         "Hello.",
         std::optional<std::string>("hello"),
         1,
         1,
         false},
        {"an instruction delivers the words as spoken",
         {"Rewritten.", "make it short", "short"},
         true,
         false,
         true,
         900,
         "make it short",
         std::nullopt,
         0,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t entriesBefore = history().size();
        const std::size_t evidenceBefore = evidence->keptNow().size();
        const std::size_t recordsBefore = timeSaved->records().size();
        const int syncsBefore = timeSaved->syncs.load();
        const PendingJob job = savedJob();
        const std::optional<std::string> text = runFlow(engine->deliver(
            job, c.result, "dictation", c.freshTake, c.activeMs, c.instruction, c.onDevice, audio));
        EXPECT_EQ(text, c.delivered);
        EXPECT_EQ(engine->state().value(), DictationState::finished(c.delivered));
        EXPECT_EQ(engine->progress().value(), 1.0);
        EXPECT_FALSE(engine->retryAvailable().value());
        EXPECT_FALSE(engine->lastJob());
        if (c.heardText) {
            ASSERT_EQ(history().size(), entriesBefore + 1);
            // Entry 0 is the newest, so this is the row's own entry although earlier rows have
            // left theirs.
            EXPECT_EQ(history()[0].text, c.delivered);
            EXPECT_EQ(history()[0].heardText, *c.heardText);
        } else {
            EXPECT_EQ(history().size(), entriesBefore);
        }
        // deliver() hands back the text before the evidence and time records are written, and the
        // job's files are also checked only after this. Counting earlier could miss a write still
        // under way.
        ASSERT_TRUE(until([&] { return engine->deliveryWritesDone(); }));
        EXPECT_EQ(evidence->keptNow().size() - evidenceBefore, c.evidence);
        const auto records = timeSaved->records();
        // Has to be an assertion that ends the test, because back() on an empty list below would
        // be undefined.
        ASSERT_EQ(records.size() - recordsBefore, c.timeSavedRecords);
        if (c.timeSavedRecords == 1) {
            EXPECT_EQ(records.back().id, job.requestID);
            EXPECT_EQ(records.back().activeMs, c.activeMs);
            // The record gets the heard words as they came, not the delivered text: "My Address"
            // in the first row, where "1 Main Street" was delivered, and " \n " in the blank row,
            // although history stores no heard text there.
            EXPECT_EQ(records.back().text, c.result.heard);
            EXPECT_EQ(records.back().kind, "dictation");
            EXPECT_EQ(records.back().languages, (std::vector<std::string>{"en-US"}));
        }
        // The sync starts for every fresh service delivery, whether the record counted or not.
        const int syncs = c.freshTake && !c.onDevice && !c.instruction ? 1 : 0;
        EXPECT_TRUE(until([&] { return timeSaved->syncs.load() - syncsBefore == syncs; }));
        EXPECT_EQ(filesOf(job), c.filesStay);
    }
}

// A history that cannot take the entry, or an account that has closed, loses nothing: the
// text is still delivered and the job's files stay for recovery.
TEST_F(DictationEngineEndings, DeliveryKeepsTheJobWhenTheAccountCannotTakeIt) {
    const PendingJob job = savedJob();
    // Closing after the job is saved but before delivery leaves the files in place while history
    // can no longer take the entry.
    account->close();
    const std::optional<std::string> text = runFlow(engine->deliver(
        job, {"Hello.", "hello", std::nullopt}, "dictation", true, 1000, false, false, audio));
    EXPECT_EQ(text, "Hello.");
    EXPECT_EQ(engine->state().value(), DictationState::finished("Hello."));
    EXPECT_TRUE(history().empty());
    ASSERT_TRUE(until([&] { return engine->deliveryWritesDone(); }));
    EXPECT_TRUE(evidence->kept.empty());
    EXPECT_TRUE(timeSaved->records().empty());
    // The saved job is now the only lasting copy, so it may not be removed as after a normal
    // delivery.
    EXPECT_TRUE(filesOf(job));
}

TEST_F(DictationEngineEndings, FailureTable) {
    struct Case {
        const char* name;
        NextAction next;
        bool instruction;
        NextAction shown;
        bool kept;
    };
    // A job is kept for retry unless it was an instruction or the next action is a new recording.
    // An instruction cannot be sent again, so its retry and restart are shown as newRecording,
    // while quota stays as it is, though its job is dropped too.
    const std::vector<Case> cases = {
        {"wait", NextAction::wait, false, NextAction::wait, true},
        {"retry", NextAction::retry, false, NextAction::retry, true},
        {"login", NextAction::login, false, NextAction::login, true},
        {"new recording", NextAction::newRecording, false, NextAction::newRecording, false},
        {"an instruction's retry", NextAction::retry, true, NextAction::newRecording, false},
        {"an instruction's restart", NextAction::restart, true, NextAction::newRecording, false},
        {"an instruction's quota", NextAction::quota, true, NextAction::quota, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PendingJob job = savedJob();
        engine->fail(job, VoiceFailure(c.next, "message", "code"), c.instruction);
        EXPECT_EQ(engine->state().value(),
                  DictationState::failed(VoiceFailure(c.shown, "message", "code")));
        EXPECT_EQ(engine->progress().value(), 0.0);
        // The retry offer, the files on disk and lastJob() must agree: an offer without files
        // would have nothing to send.
        EXPECT_EQ(engine->retryAvailable().value(), c.kept);
        EXPECT_EQ(filesOf(job), c.kept);
        if (c.kept) {
            ASSERT_TRUE(engine->lastJob());
            EXPECT_EQ(engine->lastJob()->requestID, job.requestID);
            EXPECT_TRUE(engine->lastJob()->sent);  // a retry asks for the result first
        } else {
            EXPECT_FALSE(engine->lastJob());
        }
        // Clears the row's job so that the next one starts without it. It also runs for rows whose
        // files fail() has already removed.
        account->pending().remove(job.requestID);
    }
}

// Dismissing a failure keeps what a retry needs; dismissing while a take runs does nothing.
TEST_F(DictationEngineEndings, DismissKeepsTheRetry) {
    const PendingJob job = savedJob();
    engine->fail(job, VoiceFailure(NextAction::wait, "message", "voice_request_pending"), false);
    // Gives dismiss() live words and a raw flag to clear; without them the two checks on live text
    // would prove nothing.
    engine->setLive("words", true);
    engine->dismiss();
    EXPECT_TRUE(engine->state().value().isIdle());
    EXPECT_EQ(engine->liveText().value(), "");
    EXPECT_FALSE(engine->liveIsRaw().value());
    EXPECT_TRUE(engine->retryAvailable().value());
    ASSERT_TRUE(engine->lastJob());
    EXPECT_TRUE(filesOf(job));

    // A null answer means the take started; a refusal would come back as text. A kept retry does
    // not block a new take.
    ASSERT_EQ(startTake(), std::nullopt);
    engine->dismiss();
    EXPECT_TRUE(engine->state().value().isRecording());
    // Once cancel() has ended the recording, dismiss() must leave the engine idle.
    engine->cancel();
    engine->dismiss();
    EXPECT_TRUE(engine->state().value().isIdle());
}

}  // namespace
}  // namespace dovra::test
