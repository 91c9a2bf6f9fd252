/*
 * Drives a store that keeps a person's consent, voice analysis and region in sealed files inside
 * an account folder. The fixture opens one store over that folder, lends it a clock read from now_
 * and collects its notices in changes_ and resets_, so a test can act, then compare state, files
 * and notices. Consent must be granted before local writes, and the epoch counts generations so
 * that a result begun under an earlier one can be turned away. Clears leave a time behind, which
 * later decides whether a value pulled from sync may come back. Several tests replace the files
 * under the open store and expect the next read to see them.
 */
#include "personalization/PersonalizationStore.hpp"

#include "personalization/PersonalizationError.hpp"
#include "tests/kit/stores/AccountFolderFixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace dovra {
namespace {

using Kind = PersonalizationError::Kind;

class PersonalizationStoreTest : public test::AccountFolderFixture {
protected:
    // The store calls back into this member whenever it needs the time, so assigning now_ in a
    // test moves the clock of a store that is already open.
    Date now_ = Date::fromSecondsSince1970(1'700'000'000);
    std::vector<std::vector<std::string>> changes_;
    int resets_ = 0;

    std::shared_ptr<PersonalizationStore> makeStore() {
        // The callbacks capture this, so they write into the fixture that made the store; a handle
        // kept beyond the fixture would call into a destroyed object.
        auto store =
            PersonalizationStore::shared(account_, box_, isCurrent(), [this] { return now_; });
        store->setOnChange(
            [this](const std::vector<std::string>& keys) { changes_.push_back(keys); });
        store->setOnReset([this] { ++resets_; });
        return store;
    }
    // Declared after now_, changes_ and resets_ because members are built in this order:
    // makeStore() hands out callbacks that use them. Destruction runs the other way, so this
    // handle goes first.
    std::shared_ptr<PersonalizationStore> store_ = makeStore();

    static VoiceAnalysis sampleAnalysis() {
        VoiceAnalysis analysis;
        analysis.accent = "soft";
        analysis.words = {"kubernetes"};
        return analysis;
    }

    // The grant has to come first, since both setters and storeAnalysis throw without consent. The
    // epoch is read after it, because the grant moves it. Clearing changes_ at the end lets a test
    // count just the notices of its own actions.
    void consentWithProfile() {
        store_->grantConsent(now_);
        store_->setUseHints(true);
        store_->storeAnalysis(sampleAnalysis(), now_, store_->epoch(), false);
        store_->setRegion(SpeakerRegion{"GB", "West Yorkshire Leeds City", ""});
        changes_.clear();
    }

    // Checks the kind as well as the type. ADD_FAILURE records the missing error without ending
    // the test, and an exception of another type passes through the handler and fails the test.
    static void expectError(Kind kind, const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const PersonalizationError& error) {
            EXPECT_EQ(error.kind(), kind);
        }
    }
};

TEST_F(PersonalizationStoreTest, StartsEmptyAndTouchesNoFile) {
    EXPECT_FALSE(store_->isConsented());
    EXPECT_FALSE(store_->usesHints());
    EXPECT_EQ(store_->analysis(), std::nullopt);
    EXPECT_EQ(store_->region(), std::nullopt);
    EXPECT_EQ(store_->analysedAt(), std::nullopt);
    // Without consent the given text comes back untouched, with no line added around it.
    EXPECT_EQ(store_->promptLines("text", {}, 1000), "text");
    EXPECT_EQ(store_->syncedValue("voice_profile"), std::nullopt);
    EXPECT_EQ(store_->syncedValue("speaker_region"), std::nullopt);
    // Reading must not create the file: the getters above ran, and the folder is still empty.
    EXPECT_TRUE(names().empty());
}

TEST_F(PersonalizationStoreTest, RefusesWritesWithoutConsentOrAccount) {
    expectError(Kind::consentRequired, [&] { store_->setUseHints(true); });
    expectError(Kind::consentRequired,
                [&] { store_->storeAnalysis(sampleAnalysis(), now_, store_->epoch(), false); });
    // Removing a region is refused as well: without consent the call fails whatever its argument.
    expectError(Kind::consentRequired, [&] { store_->setRegion(std::nullopt); });
    store_->grantConsent(now_);
    // The epoch began at 0 and the three refused writes left it there, so the grant makes it 1.
    EXPECT_EQ(store_->epoch(), 1u);
    // Consent and hints are separate switches: granting the first leaves the second off.
    EXPECT_FALSE(store_->usesHints());
    // An upload that read the epoch before a new consent cannot store.
    const auto before = store_->epoch();
    // The epoch goes from 1 to 2 here, so the value held in before is stale for the next call.
    store_->grantConsent(now_);
    expectError(Kind::accountChanged,
                [&] { store_->storeAnalysis(sampleAnalysis(), now_, before, false); });
    // The same stale epoch is accepted once the last argument is true, so that flag lifts the
    // comparison.
    store_->storeAnalysis(sampleAnalysis(), now_, before, true);
    EXPECT_EQ(store_->analysis(), sampleAnalysis());
    *open_ = false;
    // Consent still stands at this point, so the refusal comes from the account no longer being
    // current; that is why the kind differs from the one at the top of the test.
    expectError(Kind::accountChanged, [&] { store_->grantConsent(now_); });
    expectError(Kind::accountChanged, [&] { store_->setUseHints(false); });
}

TEST_F(PersonalizationStoreTest, KeepsHabitsOfTheStoredAnalysisAndReports) {
    store_->grantConsent(now_);
    VoiceAnalysis first = sampleAnalysis();
    first.habits = std::vector<std::vector<std::string>>{{"gonna", "going to"}};
    store_->storeAnalysis(first, now_, store_->epoch(), false);
    // This analysis carries no habits. Storing it must not wipe the ones from the first, while the
    // rest is replaced, and it is reported under its own key like the first.
    store_->storeAnalysis(sampleAnalysis(), now_, store_->epoch(), false);
    EXPECT_EQ(store_->analysis()->habits, first.habits);
    EXPECT_EQ(changes_,
              (std::vector<std::vector<std::string>>{{"voice_profile"}, {"voice_profile"}}));
    // Once the last handle is gone the next open is a new store over the same folder: it reads
    // the same state, its epoch at 0.
    const std::optional<VoiceAnalysis> kept = store_->analysis();
    store_.reset();
    auto other = PersonalizationStore::shared(account_, box_, isCurrent(), [this] { return now_; });
    EXPECT_EQ(other->analysis(), kept);
    EXPECT_EQ(other->epoch(), 0u);
}

TEST_F(PersonalizationStoreTest, FitsPromptLinesIntoTheBudget) {
    consentWithProfile();
    const std::string speaker = "@speaker\tGB\tWest Yorkshire Leeds City";
    const std::string voice = "@voice\tsoft\t\t\tkubernetes";
    // With no text to put between them the two lines are joined by one line break, without an
    // empty line in the middle.
    EXPECT_EQ(store_->promptLines("", {}, 1000), speaker + "\n" + voice);
    EXPECT_EQ(store_->promptLines("dict", {}, 1000), speaker + "\ndict\n" + voice);
    // Room for the voice line but not the speaker line.
    EXPECT_EQ(store_->promptLines("dict", {}, 4 + 1 + voice.size()), "dict\n" + voice);
    EXPECT_EQ(store_->promptLines("dict", {}, 4 + 1 + speaker.size()), speaker + "\ndict");
    // The budget limits the added lines, not the caller's text: "dict" has 4 characters and is
    // returned whole for a budget of 3.
    EXPECT_EQ(store_->promptLines("dict", {}, 3), "dict");
    // Learned pairs join the voice line as swaps.
    EXPECT_EQ(store_->promptLines("", {{"Tree", "three"}}, 1000),
              speaker + "\n@voice\tsoft\t\ttree=three\tkubernetes");
    // The stored profile and the consent stay in place; turning hints off is enough to keep both
    // lines out.
    store_->setUseHints(false);
    EXPECT_EQ(store_->promptLines("dict", {}, 1000), "dict");
}

TEST_F(PersonalizationStoreTest, ClearsAndResetsWithClearTimes) {
    consentWithProfile();
    const auto epoch = store_->epoch();
    // A clear removes the profile and switches hints off but leaves consent standing. It also
    // moves the epoch, so an analysis still under way cannot be stored afterwards.
    store_->clearProfile(Date::fromMillisecondsSince1970(5000));
    EXPECT_EQ(resets_, 1);
    EXPECT_EQ(store_->epoch(), epoch + 1);
    EXPECT_TRUE(store_->isConsented());
    EXPECT_FALSE(store_->usesHints());
    EXPECT_EQ(store_->analysis(), std::nullopt);
    // Both keys arrive in a single notice, in this order.
    EXPECT_EQ(changes_.back(), (std::vector<std::string>{"voice_profile", "speaker_region"}));
    EXPECT_EQ(store_->syncedValue("voice_profile")->kind,
              PersonalizationStore::SyncedValue::Kind::cleared);
    EXPECT_EQ(store_->syncedValue("voice_profile")->ms, 5000);
    // Clearing the region again, earlier: the record keeps the later time.
    store_->setRegion(std::nullopt, Date::fromMillisecondsSince1970(3000));
    EXPECT_EQ(store_->syncedValue("speaker_region")->ms, 5000);
    store_->setRegion(std::nullopt, Date::fromMillisecondsSince1970(9000));
    EXPECT_EQ(store_->syncedValue("speaker_region")->ms, 9000);
    // The time given lies before both recorded ones, so neither moves: the region stays at 9000
    // and the voice profile at 5000. The reset deletes the state file, yet the clear times outlive
    // it.
    store_->reset(Date::fromMillisecondsSince1970(-20));
    EXPECT_EQ(resets_, 2);
    EXPECT_FALSE(store_->isConsented());
    EXPECT_FALSE(std::filesystem::exists(account_ / "personalization.sealed"));
    EXPECT_EQ(store_->syncedValue("speaker_region")->ms, 9000);
    EXPECT_EQ(store_->syncedValue("voice_profile")->ms, 5000);
}

TEST_F(PersonalizationStoreTest, AppliesPulledValuesAgainstClearTimes) {
    store_->grantConsent(now_);
    store_->clearProfile(Date::fromMillisecondsSince1970(10'000));
    const Json pulled = sampleAnalysis().jsonObject();
    // stored says whether an analysis is held after the call, not whether this call wrote one;
    // epochStep is how far the epoch must move.
    struct Case {
        Json value;
        std::int64_t ms;
        bool stored;
        std::uint64_t epochStep;
    };
    // A value no newer than the local clear is ignored outright; any other pull names a new
    // generation, also one that does not parse.
    const std::vector<Case> cases = {
        {pulled, 9'999, false, 0},
        {pulled, 10'000, false, 0},
        {pulled, 10'001, true, 1},
        {Json(), 1, false, 1},  // null always applies: the analysis goes
        {Json{{"mood", 1}}, 20'000, false, 1},
    };
    // The cases share one store and build on each other: the third puts an analysis in place,
    // which the fourth, a null, removes despite its time of 1. Reordering them would change what
    // they prove.
    for (const Case& c : cases) {
        const auto epoch = store_->epoch();
        store_->applySynced("voice_profile", c.value, c.ms);
        EXPECT_EQ(store_->epoch(), epoch + c.epochStep);
        EXPECT_EQ(store_->analysis().has_value(), c.stored) << c.value.dump() << c.ms;
    }
    // No callback fires for pulled values, so they are not sent back out.
    EXPECT_EQ(changes_.size(), 1u);
    // Without consent a pulled profile is kept but not read, nor offered to sync.
    store_->reset();
    // One millisecond past now_ makes the value newer than a clear recorded at now_, so it is not
    // ignored for its age.
    store_->applySynced("voice_profile", pulled, PersonalizationStore::milliseconds(now_) + 1);
    EXPECT_EQ(store_->analysis(), std::nullopt);
    // The time of the analysis can be read without consent, which shows that the pulled value was
    // kept while analysis() withholds it.
    EXPECT_TRUE(store_->analysedAt());
    EXPECT_EQ(store_->syncedValue("voice_profile"), std::nullopt);
}

TEST_F(PersonalizationStoreTest, StoresAPulledValueWithoutTimeAtTheLocalTime) {
    store_->grantConsent(now_);
    // A time of 0 stands for no time, so the store uses its own clock in its place.
    store_->applySynced("speaker_region", Json{{"country", "DE"}, {"area", ""}, {"accent", ""}}, 0);
    EXPECT_EQ(store_->region(), (SpeakerRegion{"DE", "", ""}));
    EXPECT_EQ(store_->syncedValue("speaker_region")->ms, PersonalizationStore::milliseconds(now_));
    EXPECT_EQ(*store_->syncedValue("speaker_region")->object,
              (Json{{"country", "DE"}, {"area", ""}, {"accent", ""}}));
    // An analysis without its time is offered with the current time.
    writeSealed("personalization.sealed", Json{{"consentVersion", "v1"},
                                               {"useHints", false},
                                               {"analysis", sampleAnalysis().coded()}});
    // The file written above holds an analysis without a time, so the answer must follow the clock
    // at the moment of the call.
    now_ = Date::fromMillisecondsSince1970(7000);
    EXPECT_EQ(store_->syncedValue("voice_profile")->ms, 7000);
    EXPECT_TRUE(changes_.empty());
}

TEST_F(PersonalizationStoreTest, ReadsDamagedOrIncompleteFilesAsNothing) {
    writeRaw("personalization.sealed", "garbage");
    EXPECT_FALSE(store_->isConsented());
    // Consent alone is not a readable record: useHints is required too, and its absence makes the
    // whole file count as nothing.
    writeSealed("personalization.sealed", Json{{"consentVersion", "v1"}});
    EXPECT_FALSE(store_->isConsented());
    // One field of the wrong type spoils the complete record; the consent beside it is not
    // salvaged.
    writeSealed(
        "personalization.sealed",
        Json{{"consentVersion", "v1"}, {"useHints", true}, {"region", Json{{"country", 1}}}});
    EXPECT_FALSE(store_->isConsented());
    writeSealed("personalization.sealed", Json{{"consentVersion", "v1"}, {"useHints", true}});
    EXPECT_TRUE(store_->usesHints());
}

TEST_F(PersonalizationStoreTest, AnUnreadableFileIsKeptAsideAndGrantsNothing) {
    // Consent stands in it, but a key is missing: the record cannot be read.
    writeSealed("personalization.sealed",
                Json{{"consentVersion", "v1"}, {"analysis", sampleAnalysis().coded()}});
    // Keeps the exact bytes, so the copy set aside later can be compared with what stood in the
    // file before.
    const std::string state = test::ScratchFolder::read(account_ / "personalization.sealed");
    writeRaw("personalization-cleared.sealed", "garbage");
    EXPECT_FALSE(store_->isConsented());

    // A pulled value is written, the unreadable state copied aside first.
    store_->applySynced("speaker_region", Json{{"country", "DE"}, {"area", ""}, {"accent", ""}},
                        5000);
    // The new state starts from nothing: consent that stood in the unreadable record is not
    // carried over, so the pulled region stays hidden.
    EXPECT_FALSE(store_->isConsented());
    EXPECT_EQ(store_->region(), std::nullopt);
    std::set<std::string> files = names();
    // Must stop the test on failure, because the code below removes two known names and
    // dereferences the first one left.
    ASSERT_EQ(files.size(), 3u);
    files.erase("personalization.sealed");
    files.erase("personalization-cleared.sealed");
    const std::string stateCopy = *files.begin();
    EXPECT_TRUE(stateCopy.starts_with("personalization-recovery-")) << stateCopy;
    EXPECT_EQ(test::ScratchFolder::read(account_ / stateCopy), state);
    // The pull writes the state alone, so the damaged clear times are still in their place and
    // have no copy yet.
    EXPECT_EQ(test::ScratchFolder::read(account_ / "personalization-cleared.sealed"), "garbage");

    // So are the clear times before a clear writes them.
    store_->clearProfile();
    files = names();
    // One more file than before, not two: the state became readable with the pull, so this clear
    // copies just the clear times aside.
    ASSERT_EQ(files.size(), 4u);
    for (const char* kept : {"personalization.sealed", "personalization-cleared.sealed"})
        files.erase(kept);
    files.erase(stateCopy);
    const std::string clearedCopy = *files.begin();
    EXPECT_TRUE(clearedCopy.starts_with("personalization-cleared-recovery-")) << clearedCopy;
    EXPECT_EQ(test::ScratchFolder::read(account_ / clearedCopy), "garbage");
    EXPECT_EQ(store_->syncedValue("voice_profile")->kind,
              PersonalizationStore::SyncedValue::Kind::cleared);
    EXPECT_FALSE(store_->isConsented());
}

TEST_F(PersonalizationStoreTest, PrivacyActionsReportWhatStayedBehind) {
    consentWithProfile();
    // A folder with something in it where the file should be: neither written nor removed.
    std::filesystem::remove(account_ / "personalization.sealed");
    std::filesystem::create_directories(account_ / "personalization.sealed" / "inner");
    // The failure is raised at the end, after the other steps: the reset notice, the change notice
    // and the clear time have all gone through, as the next checks show.
    EXPECT_THROW(store_->clearProfile(), std::exception);
    EXPECT_EQ(resets_, 1);
    EXPECT_EQ(changes_.size(), 1u);
    EXPECT_EQ(store_->syncedValue("speaker_region")->kind,
              PersonalizationStore::SyncedValue::Kind::cleared);
    EXPECT_THROW(store_->reset(), std::exception);
    EXPECT_EQ(resets_, 2);
    EXPECT_EQ(changes_.size(), 2u);
    // A reset notice that fails is reported after every other step.
    std::filesystem::remove_all(account_ / "personalization.sealed");
    store_->grantConsent(now_);
    // Replaces the counting callback, so resets_ stands still from here on.
    store_->setOnReset([] { throw std::runtime_error("kept audio stayed"); });
    const auto epoch = store_->epoch();
    // The callback's own exception reaches the caller, while the new epoch and the lost consent
    // show that the reset itself was carried out.
    EXPECT_THROW(store_->reset(), std::runtime_error);
    EXPECT_EQ(store_->epoch(), epoch + 1);
    EXPECT_FALSE(store_->isConsented());
}

TEST_F(PersonalizationStoreTest, ErasureLeavesNoFileBehind) {
    consentWithProfile();
    const auto epoch = store_->epoch();
    // Goes further than reset, which leaves the clear times: after an erasure the folder holds no
    // file.
    store_->erase();
    EXPECT_EQ(store_->epoch(), epoch + 1);
    EXPECT_TRUE(names().empty());
    std::filesystem::remove_all(account_);
    // With the folder gone, clearing, resetting and pulling must neither throw nor bring it back.
    store_->clearProfile();
    store_->reset();
    store_->applySynced("voice_profile", sampleAnalysis().jsonObject(), 99);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

}  // namespace
}  // namespace dovra
