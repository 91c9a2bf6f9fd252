/*
 * Opens, closes, reopens and erases accounts over one root folder and one defaults store, and
 * checks what carries over. Texts and settings are found again by the same user, while archived
 * audio and voice evidence go at the close. Stores held past a close may still be read but must
 * not write, because a later account of the same user works on the same files. The last tests
 * check how voiceOptions() puts together dictionary, style and template from the account's stores.
 */
#include "DovraAccountTestFixture.hpp"

#include "auth/AccountLifetime.hpp"
#include "foundation/Json.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/Text.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "platform/APIError.hpp"
#include "storage/SealedFile.hpp"
#include "stores/AppStyleError.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJob.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/SyncStore.hpp"
#include "usage/TimeSavedService.hpp"
#include "usage/TimeZone.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace dovra::test {
namespace {

using ::testing::IsEmpty;

const Bytes kAudio{1, 2, 3, 4};

class DovraAccountTest : public DovraAccountFixture {};

TEST_F(DovraAccountTest, CloseNotifiesOnceAndRemovesArchivedAudioAndVoiceEvidenceOnly) {
    auto account = open();
    account->history().audio()->setEnabled(true);
    const HistoryEntry entry =
        account->history().add("hello", "dictation", Date{1000}, std::nullopt, kAudio);
    // Confirmed before the close, since the later absence of the audio would mean little if it had
    // never been stored.
    ASSERT_TRUE(account->history().audio()->hasAudio(entry.id));
    ASSERT_EQ(account->dictionary().upsert("Kubernetes", ""), std::nullopt);
    // Written directly, without consent or a real recording, because the close is expected to
    // remove them by location.
    writeFile(account->directory() / "voice-evidence.sealed");
    writeFile(account->directory() / "voice-evidence" / "kept.sealed");

    int notifications = 0;
    const void* lifetime = account->lifetime().get();
    Subscription observing = NotificationCenter::defaultCenter().addObserver(
        AccountLifetime::didCloseNotification(), [&](const void* object) {
            if (object == lifetime) ++notifications;
        });

    account->close();
    const std::set<std::string> afterFirst = tree(account->directory());
    // The sync state (the edits' observer made this device's id) stays like the texts.
    EXPECT_EQ(afterFirst,
              (std::set<std::string>{"history.sealed", "dictionary.sealed", "sync.sealed"}));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(account->isClosed());

    // A second close is allowed and does nothing: no further notification and no change to the
    // files.
    account->close();
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(account->isClosed());
    EXPECT_EQ(tree(account->directory()), afterFirst);

    try {
        account->history().add("late", "dictation", Date{2000});
        ADD_FAILURE() << "a closed history saved";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "account_changed");
    }
}

TEST_F(DovraAccountTest, SameUserFindsItsDataAgainButNotTheArchivedAudio) {
    auto first = open("user-a");
    first->history().audio()->setEnabled(true);
    const HistoryEntry entry =
        first->history().add("hello", "dictation", Date{1000}, std::nullopt, kAudio);
    ASSERT_EQ(first->dictionary().upsert("Kubernetes", ""), std::nullopt);
    // A check that a running flow can take along and call later to learn whether its account is
    // still the open one.
    auto captured = first->isCurrent();
    EXPECT_TRUE(captured());
    first->close();

    auto other = open("user-b");
    EXPECT_NE(other->directory(), first->directory());
    EXPECT_NE(other->folder(), first->folder());
    EXPECT_THAT(other->dictionary().terms(), IsEmpty());
    // The check belongs to the account object and not to the user: it turns false at the close and
    // stays false below, even when "user-a" is opened again.
    EXPECT_FALSE(captured());
    EXPECT_TRUE(other->isCurrent()());
    other->close();

    auto again = open("user-a");
    EXPECT_FALSE(captured());
    EXPECT_TRUE(again->isCurrent()());
    EXPECT_EQ(again->directory(), AccountPaths::accountDirectory("user-a", root_));
    EXPECT_EQ(again->folder(), AccountPaths::folderName("user-a"));
    ASSERT_EQ(again->dictionary().terms().size(), 1u);
    // The entry's text is found again under its old ID, while its audio was removed by the first
    // close.
    ASSERT_TRUE(again->history().entry(entry.id));
    EXPECT_FALSE(again->history().audio()->hasAudio(entry.id));
}

// A dictionary or preferences store held past its account (by a window, an import, a sync
// observer) must not write over what a later account of the same user keeps.
TEST_F(DovraAccountTest, AfterCloseTheDictionaryAndPreferencesRefuseWritesAndStillRead) {
    auto first = open("user-a");
    ASSERT_EQ(first->dictionary().upsert("Kubernetes", ""), std::nullopt);
    const std::string kept = first->dictionary().terms().at(0).id;
    VoicePreferences chosen;
    chosen.style = "casual";
    first->preferences().save(chosen);
    first->close();

    // The later account writes after the first has closed, so the first one's dictionary no longer
    // matches the file. Saving that old view would lose "Grafana".
    auto again = open("user-a");
    ASSERT_EQ(again->dictionary().upsert("Grafana", ""), std::nullopt);
    VoicePreferences current;
    current.style = "business";
    again->preferences().save(current);

    DictionaryStore& oldDictionary = first->dictionary();
    PreferencesStore& oldPreferences = first->preferences();
    // The closures refer to the first account's stores, which `first` keeps alive. Each must fail
    // by itself, so one refusal cannot hide another write that goes through.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"add a term", [&] { oldDictionary.upsert("Prometheus", ""); }},
        {"edit a term", [&] { oldDictionary.upsert("Kubernetes", "k8s", kept); }},
        {"delete a term", [&] { oldDictionary.remove(kept); }},
        {"save preferences", [&] { oldPreferences.save(chosen); }},
        {"update preferences",
         [&] { oldPreferences.update([](VoicePreferences& p) { p.style = "academic"; }); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        try {
            write();
            ADD_FAILURE() << "a closed account's store wrote";
        } catch (const APIError& error) {
            EXPECT_EQ(error.code, "account_changed");
        }
    }
    // A merge from another device is turned down with an empty result where the local edits throw.
    EXPECT_EQ(oldDictionary.mergeRemote("remote-id", "Loki", ""), std::nullopt);

    // The old dictionary still shows its own single term, although the file now holds two.
    EXPECT_EQ(oldDictionary.terms().size(), 1u) << "reading still works";
    // Unlike the dictionary, the old preferences store reads what the later account saved:
    // "business", not its own "casual".
    EXPECT_EQ(oldPreferences.preferences().style, "business");
    // A fresh account reads what was really stored, so this is the proof that none of the refused
    // writes got through.
    auto third = open("user-a");
    std::vector<std::string> words;
    for (const DictionaryTerm& term : third->dictionary().terms()) words.push_back(term.term);
    EXPECT_EQ(words, (std::vector<std::string>{"Grafana", "Kubernetes"}));
    EXPECT_EQ(third->preferences().preferences().style, "business");
}

TEST_F(DovraAccountTest, OpeningAndReadingCreateNothingOnDisk) {
    auto account = open();
    account->voiceOptions(std::string("com.example.mail"));
    account->history().entries();
    account->customText().templates();
    account->appStyles().entries();
    account->audioRetentionDays();
    // With no recordings to delete, applying the retention leaves no trace on disk either.
    account->applyTextRetention();
    EXPECT_FALSE(std::filesystem::exists(root_));
    EXPECT_THAT(defaults_->keys(), IsEmpty());
}

// Reads every setting as an integer, a Boolean as 0 or 1.
int readSetting(const DovraAccount& account, std::string_view prefix) {
    if (prefix == DovraAccount::audioRetentionKeyPrefix) return account.audioRetentionDays();
    if (prefix == DovraAccount::textRetentionKeyPrefix) return account.textRetentionDays();
    return account.autoRecoveryEnabled() ? 1 : 0;
}

TEST_F(DovraAccountTest, StoredSettingsCountOnlyWhenAllowed) {
    struct Case {
        std::string_view prefix;
        std::optional<DefaultsValue> stored;
        int expected;
    };
    // A stored value counts only if both its type and its number are right. For audio, 45 is no
    // choice and "7" or 7.0 has the wrong type, so the default of 30 applies. Text falls back to
    // 0, and 7 is a choice for audio only. Auto recovery needs a real Boolean, so the integer 1
    // reads as off.
    const Case cases[] = {
        {"audioRetentionDays.", std::nullopt, 30},
        {"audioRetentionDays.", DefaultsValue{std::int64_t{45}}, 30},
        {"audioRetentionDays.", DefaultsValue{std::string("7")}, 30},
        {"audioRetentionDays.", DefaultsValue{7.0}, 30},
        {"audioRetentionDays.", DefaultsValue{std::int64_t{0}}, 0},
        {"audioRetentionDays.", DefaultsValue{std::int64_t{90}}, 90},
        {"textRetentionDays.", std::nullopt, 0},
        {"textRetentionDays.", DefaultsValue{std::int64_t{7}}, 0},
        {"textRetentionDays.", DefaultsValue{std::int64_t{365}}, 365},
        {"textRetentionDays.", DefaultsValue{true}, 0},
        {"autoRecoveryEnabled.", std::nullopt, 0},
        {"autoRecoveryEnabled.", DefaultsValue{true}, 1},
        {"autoRecoveryEnabled.", DefaultsValue{std::int64_t{1}}, 0},
    };
    // One account serves all the cases while the defaults change beneath it, so settings have to
    // be read afresh at each call and not kept from opening.
    auto account = open("user-a");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " case " + std::to_string(&c - cases));
        const std::string key = std::string(c.prefix) + AccountPaths::folderName("user-a");
        // Clears the previous case's value, without which the cases that store nothing would read
        // that one.
        defaults_->remove(key);
        if (c.stored) defaults_->set(key, *c.stored);
        EXPECT_EQ(readSetting(*account, c.prefix), c.expected);
    }
}

TEST_F(DovraAccountTest, SettingRetentionStoresOnlyAllowedValues) {
    struct Case {
        std::string_view prefix;
        int value;
        bool stored;
    };
    // Both settings accept 0, 30 and 90. Beyond these, 7 belongs to audio alone and 365 to text
    // alone.
    const Case cases[] = {
        {"audioRetentionDays.", 7, true},   {"audioRetentionDays.", 30, true},
        {"audioRetentionDays.", 90, true},  {"audioRetentionDays.", 0, true},
        {"audioRetentionDays.", 45, false}, {"audioRetentionDays.", 365, false},
        {"audioRetentionDays.", -1, false}, {"textRetentionDays.", 0, true},
        {"textRetentionDays.", 30, true},   {"textRetentionDays.", 90, true},
        {"textRetentionDays.", 365, true},  {"textRetentionDays.", 7, false},
        {"textRetentionDays.", 1, false},
    };
    auto account = open("user-a");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + std::to_string(c.value));
        const std::string key = std::string(c.prefix) + AccountPaths::folderName("user-a");
        defaults_->remove(key);
        if (c.prefix == DovraAccount::audioRetentionKeyPrefix) {
            account->setAudioRetentionDays(c.value);
        } else {
            account->setTextRetentionDays(c.value);
        }
        if (c.stored) {
            // Read back as an integer, since a value of another type would be ignored by the
            // getters.
            EXPECT_EQ(defaults_->integerValue(key), std::optional<std::int64_t>(c.value));
            EXPECT_EQ(readSetting(*account, c.prefix), c.value);
        } else {
            // A refused value is not rounded or replaced by the default; the key simply stays
            // absent.
            EXPECT_EQ(defaults_->value(key), std::nullopt);
        }
    }
    account->setAutoRecoveryEnabled(true);
    EXPECT_EQ(defaults_->boolValue("autoRecoveryEnabled." + AccountPaths::folderName("user-a")),
              std::optional<bool>(true));
    EXPECT_TRUE(account->autoRecoveryEnabled());
}

TEST_F(DovraAccountTest, TextRetentionDeletesNothingWhileNoRecordingsAreKept) {
    auto account = open();
    account->setTextRetentionDays(30);
    // The date is far ahead, so any recording would be past 30 days. The zero therefore comes from
    // having none.
    EXPECT_EQ(account->applyTextRetention(Date{1e9}), 0);
    account->close();
    EXPECT_EQ(account->applyTextRetention(), 0);
}

TEST_F(DovraAccountTest, TextRetentionSparesUnsentMemosAndTombstonesTheRest) {
    auto account = open();
    account->syncStore()->adoptEpoch({"memo"}, 1);
    // Both recordings get the same date, far older than 30 days, so the queued memo is the only
    // difference between them.
    const Date old = Date::fromSecondsSince1970(1'600'000'000);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        ids.push_back(
            account->recordings()
                ->create("meeting", RecordingSource::recording, old, RecordingState::ready)
                .id);
    }
    // Queues a change for the second recording that has not been sent yet. Deleting the recording
    // now would lose it.
    account->syncStore()->enqueue("memo", ids[1], false, Json{{"text", "unsent"}});
    // Choosing the period applies it at once, so no separate call to applyTextRetention() is
    // needed here.
    account->setTextRetentionDays(30);

    EXPECT_FALSE(account->recordings()->load(ids[0]));
    EXPECT_TRUE(account->recordings()->load(ids[1]));
    // The deleted recording leaves a tombstone in the sync store. The spared one must have none,
    // and its queued change must still be there.
    EXPECT_TRUE(account->syncStore()->hasTextTombstone(ids[0]));
    EXPECT_FALSE(account->syncStore()->hasTextTombstone(ids[1]));
    EXPECT_TRUE(account->syncStore()->hasPendingOp("memo", ids[1]));
}

TEST_F(DovraAccountTest, ErasureRemovesTheSyncStateForGood) {
    auto account = open();
    account->syncStore()->adoptEpoch({"dictionary"}, 1);
    // Adopting an epoch has already written the sync file, so the erasure below has something to
    // remove.
    ASSERT_TRUE(std::filesystem::exists(account->directory() / SyncStore::fileName));
    account->erase(root_ / "tmp");
    // Dropped without an error; the folder's absence is the evidence.
    account->syncStore()->enqueue("dictionary", "late", true, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(account->directory()));
}

// Every file under `folder` with its bytes.
std::map<std::string, std::string> contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            files[std::filesystem::relative(it->path(), folder).string()] =
                ScratchFolder::read(it->path());
        }
    }
    return files;
}

// Each kind of write an account's stores take, tried on an account held past its close (by a
// window, a flow still running). Refusals are expected; only what reaches the disk counts.
void tryEveryWrite(DovraAccount& account) {
    PendingJob job;
    job.requestID = "v1.9.late";
    // Dated now by the account's clock, so the job cannot be turned down or dropped for its age.
    job.createdAt = account.clock()->date();
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"pending job", [&] { account.pending().save(job, bytesOf("audio")); }},
        {"sync queue",
         [&] { account.syncStore()->enqueue("memo", "late", false, Json::object()); }},
        {"snippet",
         [&] { account.customText().saveSnippet(std::nullopt, "Late", "late words", "Text"); }},
        {"template", [&] { account.customText().saveTemplate(std::nullopt, "Late", "Text"); }},
        {"app style", [&] { account.appStyles().setStyle("org.example.editor", "casual"); }},
        {"recent app", [&] { account.appStyles().noteApp("org.example.notes"); }},
        {"consent", [&] { account.personalization()->grantConsent(Date{5}); }},
        {"evidence", [&] { account.evidence()->setEnabled(true); }},
        {"time saved",
         [&] { account.timeSavedService()->record("late", 1000, "Hello.", {}, "dictation"); }},
        {"recording",
         [&] {
             account.recordings()->create("Late", RecordingSource::recording, std::nullopt,
                                          RecordingState::ready);
         }},
        {"history", [&] { account.history().add("late", "dictation", Date{1000}); }},
        {"term", [&] { account.dictionary().upsert("Late", ""); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        try {
            write();
        } catch (const std::exception&) {
        }
    }
}

// Signed out and in again as the same user: the old account object's stores must not write
// over what the new one keeps, and once that account is erased its folder never comes back.
TEST_F(DovraAccountTest, NoStoreOfAClosedAccountWritesAndAnErasedFolderStaysGone) {
    auto first = open("user-a");
    // Creates the personalization state before the close, so the late consent at Date{5} has an
    // earlier one at Date{1} that it could overwrite.
    first->personalization()->grantConsent(Date{1});
    first->close();
    auto again = open("user-a");
    ASSERT_EQ(again->dictionary().upsert("Grafana", ""), std::nullopt);
    again->customText().saveSnippet(std::nullopt, "Sign-off", "sign me off", "Best wishes");
    // Taken after the new account's last write, so any later difference comes from the old
    // account.
    const std::map<std::string, std::string> kept = contents(again->directory());

    tryEveryWrite(*first);
    EXPECT_EQ(contents(again->directory()), kept);

    again->erase(root_ / "tmp");
    ASSERT_FALSE(std::filesystem::exists(again->directory()));
    // Both generations are tried, the account closed earlier and the one just erased. Either could
    // bring the folder back by creating it for a write.
    tryEveryWrite(*first);
    tryEveryWrite(*again);
    EXPECT_EQ(tree(again->directory()), std::set<std::string>{});
}

// Two objects on one store file each write back their own view and drop the other's writes:
// the stores kept whole in one file are made only by their shared(), one per folder.
TEST_F(DovraAccountTest, StoresKeptWholeCannotBeMadeTwiceOnOneFolder) {
    using Path = const std::filesystem::path&;
    using Box = std::shared_ptr<const SecureBox>;
    using Now = std::function<Date()>;
    using Current = std::function<bool()>;
    // The extra parentheses are needed because the macro would otherwise split the template's
    // arguments at their commas.
    EXPECT_FALSE((std::is_constructible_v<SyncStore, Path, Box, Now>));
    EXPECT_FALSE(
        (std::is_constructible_v<RecordingStore, Path, Box, std::shared_ptr<const Clock>>));
    EXPECT_FALSE(
        (std::is_constructible_v<TimeSavedService, Path, Box, std::shared_ptr<DovraAPI>, Current>));
    EXPECT_FALSE((std::is_constructible_v<PersonalizationStore, Path, Box, Current, Now>));

    auto account = open();
    // Another spelling of the same folder. shared() has to see that both name one place, or it
    // would make a second object on the same files.
    const std::filesystem::path folder = account->directory() / ".";
    auto now = [] { return Date{1}; };
    EXPECT_EQ(SyncStore::shared(folder, box_, now), account->syncStore());
    EXPECT_EQ(RecordingStore::shared(folder, box_, clock_), account->recordings());
    // The null API and the new check do not matter here: the object that exists for the folder is
    // returned, whatever else is passed.
    EXPECT_EQ(TimeSavedService::shared(folder, box_, nullptr, [] { return true; }),
              account->timeSavedService());
    EXPECT_EQ(PersonalizationStore::shared(
                  folder, box_, [] { return true; }, now),
              account->personalization());
    // The evidence store is handed the same personalization object that the account uses.
    EXPECT_EQ(
        VoiceEvidenceStore::shared(
            folder, box_, account->personalization(), [] { return true; }, now, TimeZone::utc()),
        account->evidence());
}

class VoiceOptionsTest : public DovraAccountFixture {};

TEST_F(VoiceOptionsTest, DictionaryKeepsOnlyTheTermsThatFitTheBudget) {
    auto account = open();
    // A list this long only arrives from other devices; local edits stop at the budget.
    std::vector<std::string> stored;
    Json list = Json::array();
    for (int i = 0; i < 30; ++i) {
        // The numbers 100 to 129 all have three digits, so the start "term-100-" is 9 characters
        // long throughout and is padded with 79 more to 88.
        std::string term = "term-" + std::to_string(100 + i) + "-";
        term += std::string(88 - term.size(), 'x');
        list.push_back(Json{{"id", "id-" + std::to_string(i)}, {"term", term}, {"aliases", ""}});
        stored.push_back(term);
    }
    // Written straight to the sealed file, past the budget check of upsert(), and before this test
    // first asks the account for its dictionary.
    SealedFile{account->directory() / "dictionary.sealed", box_}.save(list);

    // Each line costs 89 units, so the first 11 fit in 1000 and the 12th does not.
    std::string expected;
    // Eleven terms of 88 characters with ten line breaks between them make 978 units. A twelfth
    // would bring the text to 1067.
    for (std::size_t i = 0; i < 11; ++i) {
        if (!expected.empty()) expected += '\n';
        expected += stored[i];
    }
    const VoiceOptions options = account->voiceOptions(std::nullopt);
    EXPECT_EQ(options.dictionary, expected);
    // The budget is counted in UTF-16 units and not in bytes, which makes a difference once terms
    // go beyond ASCII.
    EXPECT_LE(utf16Length(options.dictionary), 1000u);
}

TEST_F(VoiceOptionsTest, AppStyleOverridesThePreferredStyleAndTheSelectedTemplateTravels) {
    auto account = open();
    VoicePreferences preferences;
    preferences.style = "casual";
    preferences.strength = 4;
    preferences.translationTarget = "de";
    account->preferences().save(preferences);
    // Saved with a capital M and looked up in lower case below, so application identifiers are
    // matched without regard to case.
    account->appStyles().setStyle("com.example.Mail", "business");
    // A second template that is never selected, to show that the selection decides and not mere
    // presence.
    account->customText().saveTemplate(std::nullopt, "Unused", "Not this one");
    const std::string id = account->customText().saveTemplate(std::nullopt, "Mail", "Best regards");
    account->customText().selectTemplate(id);

    const VoiceOptions inMail = account->voiceOptions(std::string("com.example.mail"));
    // The application's own style wins over the preferred "casual", while strength and translation
    // target still come from the preferences.
    EXPECT_EQ(inMail.style, "business");
    EXPECT_EQ(inMail.template_, "Best regards");
    EXPECT_EQ(inMail.strength, 4);
    EXPECT_EQ(inMail.translationTarget, "de");
    // An application without a style of its own gets the preferred style, and so does a call that
    // names no application.
    EXPECT_EQ(account->voiceOptions(std::string("org.example.other")).style, "casual");
    EXPECT_EQ(account->voiceOptions(std::nullopt).style, "casual");

    account->close();
    // After the close the selected template is no longer given out, and the call still returns
    // options instead of throwing.
    EXPECT_EQ(account->voiceOptions(std::nullopt).template_, "");
}

TEST_F(VoiceOptionsTest, OwnApplicationsAreNeverStyled) {
    // The second argument lists the identifiers that count as the program's own. Its upper-case
    // letters differ from the lookups below on purpose, since the match has to ignore case.
    auto account = open("user-a", {"COM.Dovra.Voice"});
    // Refused on an open account, so the error is about the application and has its own type, not
    // the "account_changed" of a closed one.
    EXPECT_THROW(account->appStyles().setStyle("com.dovra.voice", "business"), AppStyleError);
    EXPECT_EQ(account->voiceOptions(std::string("com.dovra.voice")).style, "standard");
}

}  // namespace
}  // namespace dovra::test
