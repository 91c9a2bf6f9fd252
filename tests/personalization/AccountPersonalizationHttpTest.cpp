#include "PersonalizationHttpSupport.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "personalization/PersonalizationService.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dovra::test {
namespace {

using nlohmann::json;

constexpr const char* kProfile = "/v1/personalize/profile";
constexpr const char* kSpeakers = "/v1/personalize/speakers";

class AccountPersonalizationHttpTest : public PersonalizationHttpTest {
protected:
    // The base has to be set up first, because the account is built from its members. The account
    // gets a subfolder of its own, apart from the scratch_ folder used for the audio.
    void SetUp() override {
        PersonalizationHttpTest::SetUp();
        account_ = std::make_unique<DovraAccount>(SignedInUser{"user-a", "a@example.com"}, api_,
                                                  box_, scratch_ / "app", defaults_,
                                                  std::vector<std::string>{}, clock_);
    }

    // Consent with hints, an analysis, evidence on and a reference.
    void activate() {
        PersonalizationStore& store = *account_->personalization();
        store.grantConsent(clock_->date());
        store.setUseHints(true);
        VoiceAnalysis analysis;
        analysis.accent = "soft";
        // The epoch is read at the moment of storing, so the analysis counts as belonging to the
        // current one.
        store.storeAnalysis(analysis, clock_->date(), store.epoch(), false);
        account_->evidence()->setEnabled(true);
        // The reference completes the setup: evidence that is enabled without one does not count
        // as active. A failed ASSERT in a helper leaves only the helper, so the calling test would
        // go on.
        ASSERT_TRUE(account_->evidence()->setReference(
            wavPCM(fileBytes(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav"))));
    }

    // A delivered dictation: its history entry, then its audio kept as the engine hands it.
    std::string deliver(const std::filesystem::path& clip, std::int64_t ms) {
        // The entry comes first because the audio is kept under its id and with its creation time.
        // Maintenance later matches the two.
        const HistoryEntry entry = account_->history().add("text", "dictation", clock_->date());
        const Bytes audio = asDictation(clip, scratch_, entry.id);
        // The duration is what the caller states and is not measured here: the same clip goes in
        // as 21'000 in one test and as 5'000 in others.
        EXPECT_TRUE(
            account_->voiceEvidence()->keepDictation(entry.id, audio, ms, true, entry.createdAt));
        return entry.id;
    }

    // Shared with the account, so a time read from it in a test can be compared exactly with one
    // that the account stored.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    std::unique_ptr<DovraAccount> account_;
};

TEST_F(AccountPersonalizationHttpTest, AddsThePromptLinesToTheDictionaryText) {
    ASSERT_EQ(account_->dictionary().upsert("Kubernetes", ""), std::nullopt);
    // Taken before activation, as the baseline that the added lines are wrapped around.
    const std::string plain = account_->voiceOptions(std::nullopt).dictionary;
    activate();
    account_->personalization()->setRegion(SpeakerRegion{"GB", "Leeds", ""});
    // The speaker line goes in front of the dictionary and the voice line after it. The region's
    // empty third field leaves no tab behind, whereas the voice line keeps a tab for each of its
    // three empty fields.
    EXPECT_EQ(account_->voiceOptions(std::nullopt).dictionary,
              "@speaker\tGB\tLeeds\n" + plain + "\n@voice\tsoft\t\t\t");
}

TEST_F(AccountPersonalizationHttpTest, MaintenanceChecksAndRefreshesKeptDictations) {
    activate();
    const std::string id =
        deliver(kLibrivox / "sense_and_sensibility_01_austen_64kb-0890.wav", 21'000);
    standin().script({{"path", kSpeakers}, {"json", {{"selfShare", 0.99}}}});
    standin().setStateDocument("personalizeSwaps",
                               json::array({{{"spoken", "marry"}, {"written", "mary"}}}));
    // This one call is expected to do both jobs: get the speaker share for the kept dictation and
    // send its audio for a profile.
    account_->performMaintenance(60);
    const KeptDictation kept = *account_->evidence()->keptEntry(id);
    EXPECT_EQ(kept.share, 0.99);
    EXPECT_TRUE(kept.profiled);
    const EvidenceState state = account_->evidence()->state();
    EXPECT_EQ(state.checkedAt, clock_->date().millisecondsSince1970());
    ASSERT_EQ(state.observations.size(), 1u);
    EXPECT_EQ(state.observations[0].pairs,
              (std::vector<std::vector<std::string>>{{"marry", "mary"}}));
    // The upload was the decoded clip as WAV, in recording mode.
    const RecordedRequest upload = standin().requests(kProfile).back();
    EXPECT_NE(upload.query.find("&mode=recording"), std::string::npos);
    EXPECT_EQ(upload.body.substr(0, 4), "RIFF");
    // The stored analysis stays as the reading left it.
    EXPECT_EQ(account_->personalization()->analysis()->accent, "soft");
}

TEST_F(AccountPersonalizationHttpTest, MaintenanceOnlyPrunesAnInactiveStore) {
    activate();
    const std::string id =
        deliver(kLibrivox / "sense_and_sensibility_01_austen_64kb-0890.wav", 5'000);
    // With its history entry gone, the dictation has nothing left to belong to.
    account_->history().remove(id);
    account_->evidence()->removeAll();
    account_->evidence()->setEnabled(true);
    // Enabled, no reference: not active.
    account_->evidence()->update(
        account_->evidence()->currentEpoch(), false, [&](EvidenceState& s) {
            // "ffff" matches no entry in the history, so this observation is an orphan that
            // pruning has to remove.
            s.observations.push_back({"ffff", clock_->date().millisecondsSince1970(), {}});
        });
    account_->performMaintenance(60);
    EXPECT_TRUE(account_->evidence()->state().observations.empty());
    // Pruning is local work: an inactive store must not send audio to the speaker check.
    EXPECT_TRUE(standin().requests(kSpeakers).empty());
}

TEST_F(AccountPersonalizationHttpTest, CloseAndErasureRemoveTheEvidence) {
    activate();
    deliver(kLibrivox / "sense_and_sensibility_01_austen_64kb-0890.wav", 5'000);
    const auto folder = account_->directory();
    const auto epoch = account_->evidence()->currentEpoch();
    account_->close();
    // The epoch moves on at close, so work that started under the old number can be told apart.
    EXPECT_GT(account_->evidence()->currentEpoch(), epoch);
    EXPECT_FALSE(std::filesystem::exists(folder / "voice-evidence.sealed"));
    EXPECT_FALSE(std::filesystem::exists(folder / "voice-evidence"));
    // Close removes the voice evidence only. The personalization record stays until the erasure
    // below.
    EXPECT_TRUE(std::filesystem::exists(folder / "personalization.sealed"));

    const auto personalEpoch = account_->personalization()->epoch();
    account_->erase(scratch_ / "tmp");
    // Read again after close, so the step of exactly one belongs to the erasure alone.
    EXPECT_EQ(account_->personalization()->epoch(), personalEpoch + 1);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Nothing that runs late brings the folder back.
    account_->personalization()->clearProfile();
    account_->personalization()->reset();
    EXPECT_FALSE(
        account_->voiceEvidence()->keepDictation("abcd", {1}, 5'000, true, clock_->date()));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AccountPersonalizationHttpTest, PrivacyActionsSayWhenKeptAudioStayed) {
    activate();
    deliver(kLibrivox / "sense_and_sensibility_01_austen_64kb-0890.wav", 5'000);
    // A folder with something in it where the record should be cannot be removed, whatever
    // the user's rights.
    const auto record = account_->directory() / "voice-evidence.sealed";
    std::filesystem::remove(record);
    std::filesystem::create_directories(record / "inner");
    EXPECT_THROW(account_->evidence()->setEnabled(false), std::filesystem::filesystem_error);
    // The audio folder is gone although the call threw: failing to remove the record does not stop
    // the removal of the audio.
    EXPECT_FALSE(std::filesystem::exists(account_->directory() / "voice-evidence"));

    // Clearing the profile runs every step, then says so.
    EXPECT_THROW(account_->personalization()->clearProfile(), std::filesystem::filesystem_error);
    // The analysis is cleared despite the exception, so the error reports what stayed and does not
    // undo the rest.
    EXPECT_EQ(account_->personalization()->analysis(), std::nullopt);
    EXPECT_TRUE(account_->personalization()->isConsented());
    EXPECT_THROW(account_->personalization()->reset(), std::filesystem::filesystem_error);
    // This is where the two actions differ: clearing the profile keeps the consent, a reset
    // withdraws it, even when the removal fails.
    EXPECT_FALSE(account_->personalization()->isConsented());
    // Close and erasure stay silent.
    EXPECT_NO_THROW(account_->close());
}

}  // namespace
}  // namespace dovra::test
