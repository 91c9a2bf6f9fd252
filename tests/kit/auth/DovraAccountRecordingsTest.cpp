/*
 * Checks the recordings an account keeps: that store and processor share one object, that
 * retention periods expire audio and delete text, and that a closed or erased account writes
 * nothing more. Recordings are created with dates counted back from the account's clock, so each
 * test picks an age on one side of the limit. Audio and text expire separately: first the audio
 * goes while the record stays, later the record itself.
 */
#include "DovraAccountTestFixture.hpp"

#include "meetings/RecordingProcessor.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"

#include <gmock/gmock.h>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kDay = 86'400;

// Turns a call into one comparable string: "ok" if it returns, or status and code such as "401
// account_changed". Errors of other types pass through and fail the test.
std::string apiOutcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const APIError& error) {
        return std::to_string(error.status) + " " + error.code;
    }
}

class DovraAccountRecordingsTest : public DovraAccountFixture {
protected:
    // A settled recording with one part of audio, created `daysAgo` before the clock's now.
    std::string recordingFrom(DovraAccount& account, double daysAgo) {
        // The part is appended after creation because it needs the new recording's ID. Its bytes
        // are what hasAudio() later looks for.
        RecordingStore& store = *account.recordings();
        const Recording made = store.create("Meeting", RecordingSource::imported,
                                            Date{clock_->date().secondsSince2001 - daysAgo * kDay},
                                            RecordingState::ready);
        store.appendPart(made.id, Bytes{1, 2, 3}, 0, 1000);
        return made.id;
    }

    // Looks at part 0 alone, which is enough because recordingFrom() stores a single part.
    static bool hasAudio(DovraAccount& account, const std::string& id) {
        return account.recordings()->partAudio(id, 0).has_value();
    }
};

TEST_F(DovraAccountRecordingsTest, StoreAndProcessorLiveInTheAccountFolderAndShareOneStore) {
    auto account = open();
    EXPECT_EQ(account->recordings()->root(), account->directory() / "recordings");
    EXPECT_EQ(account->recordingJobs()->store(), account->recordings());
    // Asking for the store and the processor must not create folders; that is left to the first
    // write.
    EXPECT_FALSE(std::filesystem::exists(root_));
}

TEST_F(DovraAccountRecordingsTest, ChoosingAnAudioRetentionExpiresAudioAtOnce) {
    auto account = open();
    const std::string old = recordingFrom(*account, 8);
    const std::string recent = recordingFrom(*account, 6);
    account->setAudioRetentionDays(45);  // not a choice: ignored
    account->setAudioRetentionDays(0);   // keep for ever
    EXPECT_TRUE(hasAudio(*account, old));
    // The setter applies the new period itself, with no maintenance run: at a limit of 7 days the
    // recording of 8 days ago loses its audio and the one of 6 days ago keeps it.
    account->setAudioRetentionDays(7);
    EXPECT_FALSE(hasAudio(*account, old));
    // The record outlives its audio and carries a flag that says the audio has expired.
    EXPECT_TRUE(account->recordings()->load(old)->audioExpired);
    EXPECT_TRUE(hasAudio(*account, recent));

    account->close();
    // Two days on, the recent recording is 8 days old and would lose its audio if the account were
    // still open.
    clock_->setDate(Date{clock_->date().secondsSince2001 + 2 * kDay});
    account->setAudioRetentionDays(7);
    EXPECT_TRUE(hasAudio(*account, recent)) << "a closed account's retention does nothing";
}

TEST_F(DovraAccountRecordingsTest, UpkeepExpiresAudioThenDeletesOldText) {
    auto account = open();
    const std::string textGone = recordingFrom(*account, 100);
    const std::string audioGone = recordingFrom(*account, 40);
    const std::string kept = recordingFrom(*account, 5);
    // Stored directly, so the settings' own expiry does not run first.
    defaults_->set("audioRetentionDays." + account->folder(), std::int64_t{30});
    defaults_->set("textRetentionDays." + account->folder(), std::int64_t{90});

    // With limits of 30 days for audio and 90 for text, the recording of 100 days ago is deleted,
    // the one of 40 days keeps its text but loses its audio, and the one of 5 days keeps both.
    account->performMaintenance(5);
    EXPECT_EQ(account->recordings()->load(textGone), std::nullopt);
    EXPECT_TRUE(account->recordings()->load(audioGone)->audioExpired);
    EXPECT_TRUE(hasAudio(*account, kept));
    std::vector<std::string> listed;
    for (const RecordingSummary& row : account->recordings()->summaries()) listed.push_back(row.id);
    // Newest first: 5 days old, then 40.
    EXPECT_THAT(listed, ElementsAre(kept, audioGone));

    // Ninety days later the two are 95 and 130 days old, both past the text limit, and the return
    // value is the number deleted.
    EXPECT_EQ(account->applyTextRetention(Date{clock_->date().secondsSince2001 + 90 * kDay}), 2);
    EXPECT_THAT(account->recordings()->summaries(), IsEmpty());
}

TEST_F(DovraAccountRecordingsTest, AClosedAccountsProcessorWritesNothing) {
    auto account = open();
    const std::string id = recordingFrom(*account, 1);
    const Recording before = *account->recordings()->load(id);
    account->close();
    // The processor of a closed account reports the same error as the stores do, and the
    // comparison at the end shows that the recording was not altered.
    EXPECT_EQ(apiOutcome([&] {
                  account->recordingJobs()->transcribe(id, false, false, std::nullopt, false, {});
              }),
              "401 account_changed");
    EXPECT_EQ(account->applyTextRetention(Date{1e12}), 0);
    EXPECT_EQ(*account->recordings()->load(id), before);
}

TEST_F(DovraAccountRecordingsTest, AfterErasureALateWriteCreatesNoFolder) {
    auto account = open();
    const std::string id = recordingFrom(*account, 1);
    ScratchFolder temporary;
    account->erase(temporary.path());
    ASSERT_FALSE(std::filesystem::exists(account->directory()));

    // An erased account still hands out its store, so a caller that comes late gets an error to
    // handle and not a null pointer.
    RecordingStore& store = *account->recordings();
    EXPECT_EQ(apiOutcome([&] {
                  store.create("Late", RecordingSource::recording, std::nullopt,
                               RecordingState::recording);
              }),
              "401 account_changed");
    EXPECT_EQ(apiOutcome([&] {
                  store.addCloudRecording("abc", "Late", Date{0}, "t", {{0, 1}});
              }),
              "401 account_changed");
    // This ID did exist before the erasure, and yet the error is about the account and not about
    // an unknown recording.
    EXPECT_EQ(apiOutcome([&] { store.appendPart(id, Bytes{1}, 0, 1); }), "401 account_changed");
    EXPECT_THAT(store.summaries(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(account->directory()));
}

}  // namespace
}  // namespace dovra::test
