/*
 * Fills an account's folder, settings and temporary audio, erases it, and checks what is gone,
 * what a neighbouring account keeps and how late writes are turned away. A shared fill() gives
 * accounts the same files and setting keys, so trees and key lists can be compared before and
 * after. Stores are used past the erasure or close on purpose: some refuse by throwing, others do
 * nothing in silence, so the tests also look at the disk, the settings or the pending count
 * afterwards.
 */
#include "DovraAccountTestFixture.hpp"

#include "auth/AccountLifetime.hpp"
#include "foundation/Json.hpp"
#include "foundation/NotificationCenter.hpp"
#include "meetings/RecordingStore.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "platform/APIError.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "sync/SyncStore.hpp"
#include "usage/TimeSavedService.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace dovra::test {
namespace {

using ::testing::IsEmpty;

// Passes only if the write throws an APIError whose code is "account_changed". A write that
// returns normally is reported as a failure, and an exception of another type is not caught here,
// so it leaves the helper and fails the test as well.
template <typename Write>
void expectAccountChanged(Write write) {
    try {
        write();
        ADD_FAILURE() << "the write went through";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "account_changed");
    }
}

class DovraAccountEraseTest : public DovraAccountFixture {
protected:
    // Handed to erase() as the folder to search for temporary audio, so no test touches the real
    // one.
    ScratchFolder temporary_;

    // Data in every store and every file the account may leave behind.
    void fill(DovraAccount& account) {
        // Archiving is switched on before the add, so that the bytes passed with the entry have an
        // archive to go to.
        account.history().audio()->setEnabled(true);
        account.history().add("hello", "dictation", Date{1000}, std::nullopt, Bytes{1, 2, 3});
        // No value back means the term was accepted. A failing ASSERT here returns from fill()
        // alone, and the calling test carries on.
        ASSERT_EQ(account.dictionary().upsert("Kubernetes", ""), std::nullopt);
        account.preferences().save(VoicePreferences{});
        account.customText().saveTemplate(std::nullopt, "Mail", "Best regards");
        account.appStyles().setStyle("com.example.mail", "business");
        // Together with the saved preferences, these three settings give the account four keys in
        // the defaults, the number the first test counts for its second account.
        account.setAudioRetentionDays(90);
        account.setTextRetentionDays(365);
        account.setAutoRecoveryEnabled(true);
        // Placed directly by name instead of through their stores: erasure has to take the whole
        // folder, whatever the files hold.
        for (const char* name :
             {"personalization.sealed", "personalization-cleared.sealed", "voice-evidence.sealed",
              "voice-evidence/kept.sealed", "pending/v1.1.job", "pending/v1.1.audio",
              "recordings/index.sealed", "time-saved.sealed", "sync.sealed"}) {
            writeFile(account.directory() / name);
        }
    }
};

TEST_F(DovraAccountEraseTest, RemovesFolderSettingsAndTemporaryAudioOfThisAccountOnly) {
    auto account = open("user-a");
    fill(*account);
    auto other = open("user-b");
    fill(*other);
    // Names on both sides of the match. "dovra-" with ".m4a" goes, and so does "dovra-import-"
    // with any of the endings here, even upper case or none; "dovra-1.wav", a foreign prefix, a
    // letter before the prefix and a ".part" ending stay.
    for (const char* name :
         {"dovra-1.m4a", "dovra-2.m4a", "dovra-1.wav", "other.m4a", "xdovra-3.m4a",
          "dovra-.m4a.part", "dovra-import-AB.mp3", "dovra-import-CD.WAV", "dovra-import-EF"}) {
        writeFile(temporary_.path() / name);
    }
    // A playback folder has to go along with the file inside it, so removal must cope with a
    // directory that is not empty.
    std::filesystem::create_directory(temporary_.path() / "dovra-play-AB");
    writeFile(temporary_.path() / "dovra-play-AB" / "part-0.m4a");
    const std::set<std::string> otherFiles = tree(other->directory());
    std::vector<std::string> otherKeys;
    // Setting keys end with the account's folder name, which is how one user's keys are told from
    // another's. Filtering keeps the order of keys(), so the result can later be compared with the
    // whole list.
    for (const std::string& key : defaults_->keys()) {
        if (key.ends_with(other->folder())) otherKeys.push_back(key);
    }
    ASSERT_EQ(otherKeys.size(), 4u);

    int notifications = 0;
    // The notification centre is shared by the process, so the observer counts only the
    // notification that carries this account's lifetime object. The account stays alive through
    // the test, so the address cannot be reused.
    const void* lifetime = account->lifetime().get();
    Subscription observing = NotificationCenter::defaultCenter().addObserver(
        AccountLifetime::didCloseNotification(), [&](const void* object) {
            if (object == lifetime) ++notifications;
        });

    // Called on an account that is still open: the checks below show that erase() also closes it
    // and announces that once.
    account->erase(temporary_.path());

    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(account->isClosed());
    EXPECT_FALSE(std::filesystem::exists(account->directory()));
    // Equality with the other account's four keys proves two things at once: none of the erased
    // account's keys is left and none of the neighbour's is lost.
    EXPECT_EQ(defaults_->keys(), otherKeys);
    EXPECT_EQ(
        ScratchFolder::names(temporary_.path()),
        (std::set<std::string>{"dovra-1.wav", "other.m4a", "xdovra-3.m4a", "dovra-.m4a.part"}));
    // Reading from an erased account stays possible and gives empty lists instead of throwing.
    EXPECT_THAT(account->dictionary().terms(), IsEmpty());
    EXPECT_THAT(account->history().entries(), IsEmpty());
    EXPECT_EQ(tree(other->directory()), otherFiles);
    EXPECT_TRUE(other->isCurrent()());
}

TEST_F(DovraAccountEraseTest, LaterWritesThroughErasedStoresFailAndRecreateNothing) {
    auto account = open("user-a");
    fill(*account);
    account->erase(temporary_.path());

    expectAccountChanged([&] { account->dictionary().upsert("Late", ""); });
    expectAccountChanged([&] { account->dictionary().remove("any"); });
    expectAccountChanged([&] { account->preferences().save(VoicePreferences{}); });
    expectAccountChanged([&] { account->history().add("late", "dictation", Date{2000}); });
    // The custom text and app style stores are held only to throwing something here; the error's
    // type and code are left open.
    EXPECT_ANY_THROW(account->customText().saveTemplate(std::nullopt, "Late", "Text"));
    EXPECT_ANY_THROW(account->appStyles().setStyle("com.example.mail", "casual"));
    expectAccountChanged([&] {
        account->recordings()->create("Late", RecordingSource::imported, std::nullopt,
                                      RecordingState::processing);
    });
    // The sync store refuses without an error, so these two calls have nothing to assert. The
    // missing folder at the end of the test is their check.
    account->syncStore()->enqueue("memo", "late", false, Json{{"text", "late"}});
    account->syncStore()->deviceID();  // would store a new device id
    // Time saved reports its refusal through the return value, where false means nothing was
    // recorded.
    EXPECT_FALSE(
        account->timeSavedService()->record("late", 1000, "late words", {"en"}, "dictation"));
    EXPECT_ANY_THROW(account->personalization()->grantConsent(Date{3000}));

    // A settings screen still open on the erased account writes nothing back.
    account->setAutoRecoveryEnabled(true);
    account->setAudioRetentionDays(90);
    account->setTextRetentionDays(365);
    // The setters return nothing and do not throw, so the keys are searched for the account's
    // folder name instead.
    for (const std::string& key : defaults_->keys()) {
        EXPECT_FALSE(key.ends_with(account->folder())) << key;
    }

    // Checked after all the late writes, since any one of them could have created the folder
    // again.
    EXPECT_FALSE(std::filesystem::exists(account->directory()));
    EXPECT_EQ(defaults_->value("voicePreferences." + account->folder()), std::nullopt);
    EXPECT_THAT(account->dictionary().terms(), IsEmpty());
}

// A store held past its account's close writes nothing, and the next account of the same user
// gets stores of its own on the same files, which write.
TEST_F(DovraAccountEraseTest, StoresOfAClosedAccountWriteNothingAndTheNextAccountGetsItsOwn) {
    auto account = open("user-a");
    const Recording recording = account->recordings()->create(
        "Meeting", RecordingSource::imported, std::nullopt, RecordingState::processing);
    account->syncStore()->adoptEpoch({"memo"}, 1);
    account->syncStore()->enqueue("memo", "kept", false, Json{{"text", "kept"}});
    // Held as shared pointers so that both stores outlive the close and can be compared by
    // identity with those of the next account.
    std::shared_ptr<RecordingStore> recordings = account->recordings();
    std::shared_ptr<SyncStore> sync = account->syncStore();
    // One object per file while the account is open.
    EXPECT_EQ(RecordingStore::shared(account->directory(), box_, clock_), recordings);
    EXPECT_EQ(SyncStore::shared(account->directory(), box_, {}), sync);
    account->close();

    expectAccountChanged(
        [&] { recordings->update(recording.id, [](Recording& r) { r.title = "Late"; }); });
    expectAccountChanged([&] { sync->takeBatch(8); });
    // Ignored without an error, so the count below stays at 1: the "kept" memo queued before the
    // close.
    sync->enqueue("memo", "late", false, Json{{"text", "late"}});
    EXPECT_EQ(sync->pendingCount(), 1u);
    EXPECT_EQ(recordings->load(recording.id)->title, "Meeting");

    // Same user and same files, but new store objects. If the closed ones were handed out again,
    // the new session could not write.
    auto next = open("user-a");
    EXPECT_NE(next->recordings(), recordings);
    EXPECT_NE(next->syncStore(), sync);
    next->recordings()->update(recording.id, [](Recording& r) { r.title = "Renamed"; });
    next->syncStore()->enqueue("memo", "next", false, Json{{"text", "next"}});
    EXPECT_EQ(next->recordings()->load(recording.id)->title, "Renamed");
    // The "kept" memo from the first session and the "next" one from this session make two, so the
    // queue survived the close.
    EXPECT_EQ(next->syncStore()->pendingCount(), 2u);
}

TEST_F(DovraAccountEraseTest, ErasingAnAccountThatNeverWroteAnythingIsHarmless) {
    auto account = open();
    account->close();
    // Erasing after a close, with no account folder and no temporary folder, has to pass quietly
    // and must not create the root on the way.
    account->erase(temporary_.path() / "missing");
    EXPECT_FALSE(std::filesystem::exists(root_));
    EXPECT_THAT(defaults_->keys(), IsEmpty());
}

// A plain TEST, because removeTemporaryAudio is static and needs no account.
TEST(RemoveTemporaryAudio, IgnoresAMissingFolder) {
    ScratchFolder scratch;
    DovraAccount::removeTemporaryAudio(scratch / "missing");
    EXPECT_THAT(ScratchFolder::names(scratch.path()), IsEmpty());
}

}  // namespace
}  // namespace dovra::test
