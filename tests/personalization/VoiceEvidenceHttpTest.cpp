#include "PersonalizationHttpSupport.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "personalization/PersonalizationService.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "storage/SealedFile.hpp"
#include "tests/support/RecordedRequest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace dovra::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProfile = "/v1/personalize/profile";
constexpr const char* kSpeakers = "/v1/personalize/speakers";
constexpr std::int64_t kDay = VoiceEvidence::dayMs;
// 2026-03-10 12:00:00 in Tokyo (GMT+9, no daylight saving): 03:00 UTC.
constexpr std::int64_t kNoon = 1'773'111'600'000;

class VoiceEvidenceHttpTest : public PersonalizationHttpTest {
protected:
    void SetUp() override {
        PersonalizationHttpTest::SetUp();
        // The store does not make a missing account folder, as a test below checks, so the fixture
        // has to.
        std::filesystem::create_directories(account_);
        personalization_ =
            PersonalizationStore::shared(account_, box_, isCurrent(), [this] { return now(); });
        service_ = std::make_shared<PersonalizationService>(api_, personalization_, isCurrent());
        std::filesystem::create_directories(scratch_ / "tmp");
        temporary_ = std::make_shared<PrivateTempDir>(scratch_ / "tmp" / "private");
        // The named time zone keeps the day boundaries the same on every machine. From noon in
        // Tokyo, 11 hours later is still the same day and 12 hours later is the next.
        store_ = VoiceEvidenceStore::shared(
            account_, box_, personalization_, isCurrent(), [this] { return now(); },
            TimeZone::named("Asia/Tokyo"), temporary_);
        // Both callbacks read the fixture when called, so a test can delete a dictation or change
        // the retention without telling the store.
        store_->setMemoExists([this](const std::string& id) { return !deleted_.contains(id); });
        store_->setRetentionDays([this] { return retention_.load(); });
    }

    Date now() const { return Date::fromMillisecondsSince1970(nowMs_.load()); }
    std::function<bool()> isCurrent() const {
        return [open = open_] { return open->load(); };
    }

    // Consent, an analysis, evidence on and a reference: the store keeps dictations.
    void activate() {
        // The order matters: setEnabled throws until there are both consent and an analysis, and
        // dictations are refused until there is a reference.
        personalization_->grantConsent(now());
        VoiceAnalysis analysis;
        analysis.accent = "soft";
        personalization_->storeAnalysis(analysis, now(), personalization_->epoch(), true);
        store_->setEnabled(true);
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on with an inactive store.
        ASSERT_TRUE(store_->setReference(readingPCM()));
        ASSERT_TRUE(store_->isActive());
    }

    static Bytes readingPCM() {
        return wavPCM(fileBytes(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav"));
    }

    // By default a 25 s dictation made just now. ageMs moves its creation back, which sets the
    // order of entries. The audio is filler and no real clip, so tests that refresh bring their
    // own decoder.
    bool keep(const std::string& id, std::int64_t ms = 25'000, std::int64_t ageMs = 0,
              std::size_t bytes = 1000) {
        return store_->keepDictation(id, Bytes(bytes, 7), ms, true,
                                     Date::fromMillisecondsSince1970(nowMs_ - ageMs));
    }

    // Puts an entry straight into a wanted state without the server. The epoch is read at the
    // call, so the change counts as current.
    void setKept(const std::string& id, const VoiceEvidenceStore::EntryChange& change) {
        store_->updateKept(store_->currentEpoch(), false, id, change);
    }

    // The id must be one that is kept, since the optional is opened without a check.
    KeptDictation kept(const std::string& id) { return *store_->keptEntry(id); }

    // Scripted answers of the speaker comparison, one per request.
    void shares(const std::vector<json>& answers) {
        // A whole number from 400 up is sent as a refusal with that status, and anything else as
        // selfShare. So {0.5, 413, 0.97} is a share, a refusal and a share, used up in that order.
        for (const json& answer : answers) {
            if (answer.is_number_integer() && answer.get<int>() >= 400)
                standin().script({{"path", kSpeakers},
                                  {"status", answer.get<int>()},
                                  {"json", {{"error", "refused"}}}});
            else
                standin().script({{"path", kSpeakers}, {"json", {{"selfShare", answer}}}});
        }
    }

    // A clip decoder that answers `seconds` of silence, or fails for ids in `failing`.
    VoiceEvidenceStore::ClipDecoder decoderOf(double seconds) {
        // Each clip gets the same length, and each call is counted in decodes_, so a test can show
        // that no audio was read. At 32,000 bytes a second, decoderOf(10) gives 320,000 bytes.
        return [seconds, this](const Bytes&, int, std::stop_token) {
            ++decodes_;
            return Bytes(static_cast<std::size_t>(seconds * 32000), 0);
        };
    }

    // scratch_ is a member of the base class, so it exists by the time this path is built from it.
    std::filesystem::path account_ = scratch_ / "accounts" / "f00d";
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
    std::atomic<std::int64_t> nowMs_{kNoon};
    std::atomic<int> retention_{30};
    std::set<std::string> deleted_;
    int decodes_ = 0;
    std::shared_ptr<PersonalizationStore> personalization_;
    std::shared_ptr<PersonalizationService> service_;
    std::shared_ptr<PrivateTempDir> temporary_;
    std::shared_ptr<VoiceEvidenceStore> store_;
};

TEST_F(VoiceEvidenceHttpTest, SwitchesOnOnlyWithConsentAndAnAnalysis) {
    EXPECT_FALSE(store_->isEnabled());
    EXPECT_THROW(store_->setEnabled(true), VoiceEvidenceError);
    personalization_->grantConsent(now());
    EXPECT_THROW(store_->setEnabled(true), VoiceEvidenceError);
    // The two refused attempts must not have written a record.
    EXPECT_FALSE(std::filesystem::exists(store_->file().url));
    personalization_->storeAnalysis({}, now(), personalization_->epoch(), false);
    store_->setEnabled(true);
    EXPECT_EQ(store_->state(), (EvidenceState{"v1", {}, "", {}, std::nullopt, 0, 0, std::nullopt}));
    // The second field is true as long as there is no reference. After activate() it is false.
    EXPECT_EQ(store_->status(), (VoiceEvidenceStatus{true, true, 0, 0, false}));
    // No reference yet: nothing is kept.
    EXPECT_FALSE(keep("aaaa"));
    // A reading shorter than 1.3 s gives no reference.
    EXPECT_FALSE(store_->setReference(Bytes(41'599, 0)));
    // A reading begun before a reset stores nothing.
    const auto epoch = store_->currentEpoch();
    // Off and on again moves the epoch, so the value taken above is out of date and the reading
    // that carries it is refused. The same reading without an epoch is taken.
    store_->setEnabled(false);
    store_->setEnabled(true);
    EXPECT_FALSE(store_->setReference(readingPCM(), epoch));
    EXPECT_TRUE(store_->setReference(readingPCM()));
    *open_ = false;
    // A closed account ends in a PersonalizationError, where missing consent or a missing analysis
    // gave a VoiceEvidenceError.
    EXPECT_THROW(store_->setEnabled(true), PersonalizationError);
}

TEST_F(VoiceEvidenceHttpTest, KeepsOnlyDictationsWithinItsLimits) {
    activate();
    struct Case {
        std::string id;
        std::int64_t ms;
        std::size_t bytes;
        bool kept;
    };
    // Each refused row breaks a single limit, and the accepted ones sit on the edges: 3,000 to
    // 40,000 ms, up to 800,000 bytes and ids of up to 64 characters. Empty audio, an empty id and
    // an underscore in the id are refused.
    const std::vector<Case> cases = {
        {"aaaa-0001", 2'999, 1000, false},
        {"aaaa-0002", 40'001, 1000, false},
        {"aaaa-0003", 5'000, 800'001, false},
        {"aaaa-0004", 5'000, 0, false},
        {std::string(65, 'a'), 5'000, 1000, false},
        {"aaaa_0005", 5'000, 1000, false},
        {"", 5'000, 1000, false},
        {"aaaa-0006", 3'000, 1000, true},
        {"AbCd-ef09", 40'000, 800'000, true},
        {std::string(64, 'F'), 5'000, 1000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keep(c.id, c.ms, 0, c.bytes), c.kept) << c.id << " " << c.ms << " " << c.bytes;
        // The answer, the record and the folder must agree, so a refused dictation leaves neither
        // an entry nor a file.
        EXPECT_EQ(store_->keptEntry(c.id).has_value(), c.kept) << c.id;
        EXPECT_EQ(std::filesystem::exists(store_->folder() / (c.id + ".audio")), c.kept);
    }
    // Sealed, and kept again only once.
    const std::string sealed = ScratchFolder::read(store_->folder() / "aaaa-0006.audio");
    // Past its first 28 bytes the file must not simply be the thousand filler bytes, or the clip
    // would lie there readable.
    EXPECT_NE(sealed.substr(28), std::string(1000, 7));
    // Keeping an id again replaces its entry and moves it to the end with the new length, 4,000 ms
    // instead of 3,000.
    ASSERT_TRUE(keep("aaaa-0006", 4'000));
    const EvidenceState state = store_->state();
    EXPECT_EQ(state.kept.back().id, "aaaa-0006");
    EXPECT_EQ(state.kept.back().ms, 4'000);
    EXPECT_EQ(std::count_if(state.kept.begin(), state.kept.end(),
                            [](const KeptDictation& k) { return k.id == "aaaa-0006"; }),
              1);
    // A deleted dictation is not kept.
    deleted_.insert("bbbb");
    EXPECT_FALSE(keep("bbbb"));
}

TEST_F(VoiceEvidenceHttpTest, NeverMakesAMissingAccountFolder) {
    activate();
    std::filesystem::remove_all(account_);
    // A keep that made the folder anew would bring back data for an account that has been removed.
    EXPECT_FALSE(keep("aaaa"));
    EXPECT_FALSE(std::filesystem::exists(account_));
}

TEST_F(VoiceEvidenceHttpTest, ExpiresAudioByTheRetention) {
    activate();
    // Pairs of the setting and the days that result. 7 and 29 hold as they are, while 0 and 90
    // both end at 30.
    const std::vector<std::pair<int, int>> cases = {{7, 7}, {0, 30}, {90, 30}, {29, 29}};
    for (const auto& [setting, days] : cases) {
        retention_ = setting;
        // The two clips lie one second to either side of the limit.
        ASSERT_TRUE(keep("aaaa-0001", 5'000, days * kDay - 1000));
        ASSERT_TRUE(keep("aaaa-0002", 5'000, days * kDay + 1000));
        // The count returned is of observations removed, not of clips, so it is 0 although one
        // clip expires.
        EXPECT_EQ(store_->pruneExpired(), 0);
        EXPECT_FALSE(kept("aaaa-0001").audioExpired) << setting;
        // Expiry removes only the audio file. The entry stays and is marked.
        EXPECT_TRUE(kept("aaaa-0002").audioExpired) << setting;
        EXPECT_TRUE(std::filesystem::exists(store_->folder() / "aaaa-0001.audio"));
        EXPECT_FALSE(std::filesystem::exists(store_->folder() / "aaaa-0002.audio"));
    }
}

TEST_F(VoiceEvidenceHttpTest, PrunesGoneAndOldDictationsWithTheirObservations) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 5'000));
    ASSERT_TRUE(keep("aaaa-0002", 5'000));
    ASSERT_TRUE(keep("aaaa-0003", 5'000));
    // 0.97 is above the 0.95 that confirms a short clip, so these two become usable and aaaa-0003
    // does not.
    for (const char* id : {"aaaa-0001", "aaaa-0002"})
        setKept(id, [](KeptDictation& k) { k.shortShare = 0.97; });
    for (const char* id : {"aaaa-0001", "aaaa-0002", "aaaa-0003", "cccc"}) {
        store_->recordRefresh(store_->currentEpoch(), false, id, nowMs_ - 1000, {{"a", "b"}},
                              nowMs_);
    }
    deleted_.insert("aaaa-0002");
    // aaaa-0002 is gone, aaaa-0003 not usable, cccc never kept: three observations go.
    EXPECT_EQ(store_->pruneExpired(), 3);
    EXPECT_FALSE(store_->keptEntry("aaaa-0002"));
    EXPECT_FALSE(std::filesystem::exists(store_->folder() / "aaaa-0002.audio"));
    ASSERT_EQ(store_->state().observations.size(), 1u);
    EXPECT_EQ(store_->state().observations[0].id, "aaaa-0001");
    // Sixty days later the dictation itself goes.
    nowMs_ += VoiceEvidence::windowMs + 1;
    // One millisecond past the window, the last entry goes and takes its observation with it,
    // which is the 1 counted here.
    EXPECT_EQ(store_->pruneExpired(), 1);
    EXPECT_TRUE(store_->state().kept.empty());
    EXPECT_TRUE(ScratchFolder::names(store_->folder()).empty());
}

TEST_F(VoiceEvidenceHttpTest, RemoveAllDuringAKeepWritesNothingBack) {
    // A store whose account test removes everything at the keep's last look: once its audio
    // and its entry are written. The test is also asked under the store's lock, before the
    // entry is there, and does nothing then.
    const SealedFile record{store_->file().url, box_};
    std::atomic<bool> removed{false};
    std::shared_ptr<VoiceEvidenceStore> store;
    auto removeOnceWritten = [&] {
        // Returns true in any case, so the account never looks closed and only the removal can
        // make the keep fail.
        if (removed || !std::filesystem::exists(store->folder() / "abcd.audio")) return true;
        // A record that cannot be loaded counts as not written yet, so the exception is dropped
        // and the next look tries again.
        try {
            // Reads the file itself instead of asking the store, whose lock may be held while this
            // runs.
            const EvidenceState state = EvidenceState::fromJson(record.load());
            if (!state.kept.empty() && state.kept.back().id == "abcd") {
                // Set before the removal, so that this test does nothing if removeAll asks it in
                // turn.
                removed = true;
                store->removeAll();
            }
        } catch (const std::exception&) {
        }
        return true;
    };
    // The fixture's store goes first: the folder has one store at a time.
    store_.reset();
    store = VoiceEvidenceStore::shared(
        account_, box_, personalization_, removeOnceWritten, [this] { return now(); },
        TimeZone::named("Asia/Tokyo"), temporary_);
    // activate() and keep() work on store_, so it has to point to the new store.
    store_ = store;
    activate();
    // The audio and the entry had both been written, yet the keep has to report false, because the
    // removal came before it ended.
    EXPECT_FALSE(keep("abcd"));
    EXPECT_TRUE(removed);
    EXPECT_FALSE(std::filesystem::exists(store_->folder()));
    EXPECT_FALSE(std::filesystem::exists(store_->file().url));
}

TEST_F(VoiceEvidenceHttpTest, ChecksTheNewestEntryFirstWithinTheLimit) {
    activate();
    // The ages make aaaa-0003 the newest. It gets the 0.5 in the first check; in the second,
    // aaaa-0002 gets the 413 and aaaa-0001 the 0.97.
    ASSERT_TRUE(keep("aaaa-0001", 25'000, 3000));
    ASSERT_TRUE(keep("aaaa-0002", 25'000, 2000));
    ASSERT_TRUE(keep("aaaa-0003", 25'000, 1000));
    shares({0.5, 413, 0.97});
    store_->checkSpeakers(*service_, {"en"}, 1);
    EXPECT_EQ(standin().requests(kSpeakers).size(), 1u);
    EXPECT_EQ(kept("aaaa-0003").share, 0.5);
    EXPECT_FALSE(kept("aaaa-0002").checked);
    // A refusal marks the entry checked without a share and does not use up the limit.
    store_->checkSpeakers(*service_, {"en"}, 1);
    // One request from the first check and two from the second: with a limit of 1, the refused
    // entry did not count and the next one was still asked.
    EXPECT_EQ(standin().requests(kSpeakers).size(), 3u);
    EXPECT_TRUE(kept("aaaa-0002").checked);
    EXPECT_EQ(kept("aaaa-0002").share, std::nullopt);
    EXPECT_EQ(kept("aaaa-0001").share, 0.97);
    const json body = json::parse(standin().requests(kSpeakers).back().body);
    EXPECT_EQ(body["languages"], json::array({"en"}));
    // "BwcH" is Base64 for three bytes of 7, the filler that keep() writes, so the audio was
    // opened before it was sent. Only these four characters are compared; the rest is taken from
    // the body itself.
    EXPECT_EQ(body["audio"], "BwcH" + std::string(body["audio"].get<std::string>().substr(4)));
}

TEST_F(VoiceEvidenceHttpTest, StopsQuietlyOnTooManyRequests) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 25'000));
    // A 429 ends the check without an error and a 500 is thrown. Both leave the entry unchecked,
    // so a later check asks about it again.
    shares({429});
    store_->checkSpeakers(*service_, {"en"}, 1);
    EXPECT_FALSE(kept("aaaa-0001").checked);
    shares({500});
    EXPECT_THROW(store_->checkSpeakers(*service_, {"en"}, 1), APIError);
    EXPECT_FALSE(kept("aaaa-0001").checked);
}

TEST_F(VoiceEvidenceHttpTest, ShortChecksOnlyWithoutAConfirmedEntry) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 10'000, 2000));
    ASSERT_TRUE(keep("aaaa-0002", 10'000, 1000));
    // Clips of 10 s get a shortShare, where those of 25 s get a share. The two answers lie just
    // below and exactly on the 0.95 that makes a short clip usable.
    shares({0.9499, 0.95});
    store_->checkSpeakers(*service_, {"en"}, 1);
    EXPECT_EQ(kept("aaaa-0002").shortShare, 0.9499);
    store_->checkSpeakers(*service_, {"en"}, 1);
    EXPECT_EQ(kept("aaaa-0001").shortShare, 0.95);
    EXPECT_TRUE(kept("aaaa-0001").isUsable());
    // A confirmed entry holds further short checks back until it is profiled.
    ASSERT_TRUE(keep("aaaa-0003", 10'000));
    store_->checkSpeakers(*service_, {"en"}, 1);
    // Still two requests: aaaa-0001 is confirmed but not yet profiled, so aaaa-0003 is not sent.
    EXPECT_EQ(standin().requests(kSpeakers).size(), 2u);
    store_->markProfiled(store_->currentEpoch(), false, "aaaa-0001");
    shares({0.2});
    store_->checkSpeakers(*service_, {"en"}, 1);
    EXPECT_EQ(kept("aaaa-0003").shortShare, 0.2);
}

TEST_F(VoiceEvidenceHttpTest, SendsAtMostEightHundredThousandBytes) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 25'000, 2000, 800'000));
    ASSERT_TRUE(keep("aaaa-0002", 25'000, 1000, 800'000));
    // The opened audio of the newest grows past the limit.
    const Bytes larger(800'001, 1);
    // Written past the store, since keepDictation would refuse this size. It is sealed with the
    // same box, so it opens, and the size is one byte over what may be sent.
    writeAtomically(store_->folder() / "aaaa-0002.audio", box_->seal(larger));
    shares({0.99});
    store_->checkSpeakers(*service_, {"en"}, 1);
    EXPECT_TRUE(kept("aaaa-0002").checked);
    EXPECT_EQ(kept("aaaa-0002").share, std::nullopt);
    EXPECT_EQ(kept("aaaa-0001").share, 0.99);
    // The clip that is too large was marked without a request and did not use up the limit, so the
    // older one was still checked.
    EXPECT_EQ(standin().requests(kSpeakers).size(), 1u);
}

TEST_F(VoiceEvidenceHttpTest, DropsAnAnswerThatArrivesAfterARemoval) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 25'000));
    // A share of 1.0 would confirm the entry, so a late write would show.
    standin().script({{"path", kSpeakers}, {"json", {{"selfShare", 1.0}}}, {"hold", true}});
    std::string outcome;
    std::thread check(
        [&] { outcome = personalOutcomeOf([&] { store_->checkSpeakers(*service_, {"en"}, 1); }); });
    standin().waitForHeld(kSpeakers, 1);
    // Runs while the check waits for its answer. Releasing the request only afterwards makes sure
    // that the answer meets an emptied store.
    store_->removeAll();
    standin().release(kSpeakers);
    check.join();
    // The late answer is dropped without an error, and neither the record nor the folder comes
    // back. The outcome is read only after the join.
    EXPECT_EQ(outcome, "ok");
    EXPECT_FALSE(std::filesystem::exists(store_->file().url));
    EXPECT_FALSE(std::filesystem::exists(store_->folder()));
}

TEST_F(VoiceEvidenceHttpTest, AnUnreadableRecordIsNeitherOverwrittenNorEmptiedOfItsAudio) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 5'000));
    const auto clip = store_->folder() / "aaaa-0001.audio";
    const auto now = std::chrono::system_clock::now();
    // Makes the clip old enough to be swept as a leftover, so that its survival below is down to
    // the unreadable record and not to its age. File times follow the system clock, not the
    // fixture's.
    ScratchFolder::setModified(clip, now - staleTemporaryAge - std::chrono::minutes(1));
    // One flipped bit.
    std::string record = ScratchFolder::read(store_->file().url);
    // A single changed bit is enough to keep the sealed record from opening.
    record[record.size() / 2] ^= 0x01;
    ScratchFolder::write(store_->file().url, record);

    // Off while it cannot be read; every upkeep prunes, and none writes or sweeps its audio.
    EXPECT_FALSE(store_->isEnabled());
    store_->upkeep(*service_, {"en"}, "en", decoderOf(10));
    store_->removeLeftovers(now);
    EXPECT_EQ(ScratchFolder::read(store_->file().url), record);
    EXPECT_TRUE(std::filesystem::exists(clip));
    EXPECT_EQ(store_->pruneExpired(), 0);
    EXPECT_EQ(ScratchFolder::read(store_->file().url), record);

    // Switched on again by the user, the damaged record is kept aside first.
    store_->setEnabled(true);
    EXPECT_TRUE(store_->isEnabled());
    std::set<std::string> copies;
    for (const std::string& name : ScratchFolder::names(account_)) {
        if (name.starts_with("voice-evidence-recovery-")) copies.insert(name);
    }
    // One copy, equal byte for byte to the damaged record, so switching on again loses nothing
    // that might still be recovered.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ScratchFolder::read(account_ / *copies.begin()), record);
}

TEST_F(VoiceEvidenceHttpTest, LeftoversOfKilledWritesGoAfterTheGrace) {
    activate();
    ASSERT_TRUE(keep("aaaa-0001", 5'000));
    ASSERT_TRUE(keep("aaaa-0002", 5'000));
    // Expired, but a kill came before its file went.
    setKept("aaaa-0002", [](KeptDictation& k) { k.audioExpired = true; });
    const std::filesystem::path folder = store_->folder();
    // A clip whose entry a kill kept from the record, a temporary of a killed write, and a clip
    // whose entry may still be on its way.
    ScratchFolder::write(folder / "bbbb-0003.audio", "sealed audio");
    ScratchFolder::write(folder / ".bbbb-0004.audio.tmp-Old123", "partial");
    ScratchFolder::write(folder / "bbbb-0005.audio", "sealed audio");
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : ScratchFolder::names(folder)) {
        // All files but bbbb-0005 are one second past the grace, so age alone would let them go.
        ScratchFolder::setModified(folder / name, name == "bbbb-0005.audio"
                                                      ? now - std::chrono::minutes(1)
                                                      : now - staleTemporaryAge - 1s);
    }

    store_->removeLeftovers(now);

    // aaaa-0001 is old but has an entry with live audio, and bbbb-0005 has no entry but is too
    // young. The expired clip, the one without an entry and the temporary are gone.
    EXPECT_EQ(ScratchFolder::names(folder),
              (std::set<std::string>{"aaaa-0001.audio", "bbbb-0005.audio"}));
    EXPECT_TRUE(store_->openKeptAudio(kept("aaaa-0001")));
}

class VoiceEvidenceRefreshTest : public VoiceEvidenceHttpTest {
protected:
    // Confirmed entries, oldest first.
    void confirmed(const std::vector<std::string>& ids) {
        // With two ids the ages are 2,000 and 1,000 ms, so the last id is the newest, which a
        // refresh takes first.
        std::int64_t age = static_cast<std::int64_t>(ids.size()) * 1000;
        for (const std::string& id : ids) {
            ASSERT_TRUE(keep(id, 25'000, age));
            // 0.99 makes the entry usable without a speaker check.
            setKept(id, [](KeptDictation& k) { k.share = 0.99; });
            age -= 1000;
        }
    }
    void answerProfile(const json& swaps) {
        // The mode has to be "recording", or the service gives back no profile for the upload.
        standin().script({{"path", kProfile},
                          {"json", {{"mode", "recording"}, {"profile", {{"swaps", swaps}}}}}});
    }
};

TEST_F(VoiceEvidenceRefreshTest, RecordsOneRefreshPerDayAndTwentyHours) {
    activate();
    confirmed({"aaaa-0001", "aaaa-0002"});
    // Twelve swaps come back, and the observation keeps eight of them.
    json swaps = json::array();
    for (int i = 0; i < 12; ++i)
        swaps.push_back({{"spoken", "s" + std::to_string(i)}, {"written", "w"}});
    answerProfile(swaps);
    ASSERT_TRUE(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(30)));
    const EvidenceState state = store_->state();
    EXPECT_TRUE(kept("aaaa-0002").profiled);
    EXPECT_EQ(state.refreshedAt, nowMs_);
    EXPECT_EQ(state.last, "aaaa-0002");
    ASSERT_EQ(state.observations.size(), 1u);
    EXPECT_EQ(state.observations[0].pairs.size(), 8u);
    // An observation carries the time of the dictation, not that of the refresh.
    EXPECT_EQ(state.observations[0].at, kept("aaaa-0002").createdMs);
    const RecordedRequest upload = standin().requests(kProfile).back();
    EXPECT_EQ(upload.query, "language=en&mode=recording");
    // A header of 44 bytes and 30 s of samples, 960,044 bytes in all.
    EXPECT_EQ(upload.body.size(), 44u + 30 * 32000);

    // The same local day: nothing, and no audio read.
    decodes_ = 0;
    nowMs_ += 11 * 3'600'000;  // 23:00 in Tokyo
    EXPECT_FALSE(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(30)));
    // The next day, 19 h after the refresh: still too soon.
    nowMs_ += 8 * 3'600'000;
    // It is 07:00 in Tokyo now, so the day has changed but only 11 + 8 = 19 hours have passed.
    // Both conditions have to hold.
    EXPECT_FALSE(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(30)));
    // Both refusals came before any decoding.
    EXPECT_EQ(decodes_, 0);
    // Exactly 20 h after it.
    nowMs_ += 3'600'000;
    answerProfile(json::array());
    // A profile without swaps is still a successful refresh, and the older entry has its turn.
    EXPECT_TRUE(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(30)));
    EXPECT_TRUE(kept("aaaa-0001").profiled);
}

TEST_F(VoiceEvidenceRefreshTest, PassesOverShortClipsAndKeepsCancelledOnesUsable) {
    activate();
    confirmed({"aaaa-0001", "aaaa-0002"});
    // The newest decodes to 2.9 s: marked profiled, the next one goes.
    int calls = 0;
    // The first call gives 92,800 bytes, or 2.9 s, and later ones 160,000, or 5 s.
    auto shortThenLong = [&](const Bytes&, int, std::stop_token) {
        return Bytes(++calls == 1 ? 2.9 * 32000 : 5 * 32000, 0);
    };
    answerProfile(json::array());
    ASSERT_TRUE(store_->refreshProfile(*service_, "en", nowMs_, shortThenLong));
    EXPECT_TRUE(kept("aaaa-0002").profiled);
    EXPECT_TRUE(kept("aaaa-0001").profiled);
    // Only the clip that was sent leaves an observation. The short one is marked so that it is not
    // picked again.
    EXPECT_EQ(store_->state().observations.size(), 1u);

    // A decode the time limit cancels ends the refresh and marks nothing.
    confirmed({"aaaa-0003"});
    // Two days on, the refresh above no longer stands in the way.
    nowMs_ += 2 * kDay;
    std::stop_source limit;
    auto cancelled = [&](const Bytes&, int, std::stop_token) -> Bytes {
        // The stop is requested during the decode, as when the time runs out halfway through a
        // clip.
        limit.request_stop();
        throw CancellationError();
    };
    EXPECT_THROW(store_->refreshProfile(*service_, "en", nowMs_, cancelled, limit.get_token()),
                 CancellationError);
    EXPECT_FALSE(kept("aaaa-0003").profiled);
    // The day must not count as tried, or the refresh below, at the same time, would not reach its
    // decoder.
    EXPECT_FALSE(store_->state().triedDay ==
                 VoiceEvidence::dayIndex(nowMs_, TimeZone::named("Asia/Tokyo")));
    // Another failure of the decoder marks the entry.
    auto broken = [](const Bytes&, int, std::stop_token) -> Bytes {
        throw std::runtime_error("no audio track");
    };
    // A decoder that fails without a stop is taken as a fault of the clip: no exception gets out,
    // and the entry is marked so that it is not tried again.
    EXPECT_FALSE(store_->refreshProfile(*service_, "en", nowMs_, broken));
    EXPECT_TRUE(kept("aaaa-0003").profiled);
}

TEST_F(VoiceEvidenceRefreshTest, HandlesRefusalsAndMissingProfiles) {
    activate();
    confirmed({"aaaa-0001", "aaaa-0002"});
    standin().script({{"path", kProfile}, {"status", 413}, {"json", {{"error", "too_large"}}}});
    // A 413 marks the clip as profiled and ends the pass, so aaaa-0001 is still open the next day.
    EXPECT_FALSE(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(10)));
    EXPECT_TRUE(kept("aaaa-0002").profiled);
    nowMs_ += kDay;
    standin().script({{"path", kProfile}, {"status", 429}, {"json", {{"error", "busy"}}}});
    // Unlike in the speaker check, a 429 is thrown here. The clip stays open for a later day.
    EXPECT_THROW(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(10)), APIError);
    EXPECT_FALSE(kept("aaaa-0001").profiled);
    nowMs_ += kDay;
    standin().script({{"path", kProfile}, {"json", {{"profile", json::object()}}}});
    // The answer names no mode and so gives no profile. The clip is not marked, but the state
    // still names it as the last one.
    EXPECT_FALSE(store_->refreshProfile(*service_, "en", nowMs_, decoderOf(10)));
    EXPECT_FALSE(kept("aaaa-0001").profiled);
    EXPECT_EQ(store_->state().last, "aaaa-0001");
}

TEST_F(VoiceEvidenceRefreshTest, RunsTheCheckOnceADayBeforeTheRefresh) {
    activate();
    confirmed({"aaaa-0001"});
    ASSERT_TRUE(keep("aaaa-0002", 25'000));
    // Checked ten hours ago: only the refresh runs.
    store_->markChecked(store_->currentEpoch(), false, nowMs_ - 10 * 3'600'000);
    answerProfile(json::array());
    store_->upkeep(*service_, {"en"}, "en", decoderOf(10));
    EXPECT_TRUE(standin().requests(kSpeakers).empty());
    EXPECT_TRUE(kept("aaaa-0001").profiled);
    // A check time in the future (the clock went back): the check runs and is stamped.
    store_->markChecked(store_->currentEpoch(), false, nowMs_ + 3'600'000);
    shares({0.5});
    store_->upkeep(*service_, {"de"}, "en", decoderOf(10));
    EXPECT_EQ(standin().requests(kSpeakers).size(), 1u);
    EXPECT_EQ(kept("aaaa-0002").share, 0.5);
    EXPECT_EQ(store_->state().checkedAt, nowMs_);
    // A failing check ends the pass before the refresh, and is not retried that day.
    nowMs_ += 2 * kDay;
    confirmed({"aaaa-0003"});
    ASSERT_TRUE(keep("aaaa-0004", 25'000));
    shares({500});
    // upkeep does not pass on the error that checkSpeakers throws for a 500. The check time is
    // stamped all the same, which keeps the failing check from running again that day.
    store_->upkeep(*service_, {"en"}, "en", decoderOf(10));
    EXPECT_FALSE(kept("aaaa-0003").profiled);
    EXPECT_EQ(store_->state().checkedAt, nowMs_);
}

TEST_F(VoiceEvidenceRefreshTest, StoredTimesFarFromNowRunTheDailyWorkOnce) {
    activate();
    confirmed({"aaaa-0001", "aaaa-0002"});
    ASSERT_TRUE(keep("aaaa-0003", 25'000));
    store_->update(store_->currentEpoch(), false, [](EvidenceState& state) {
        // Taking the smallest 64-bit number away from the present time would overflow, so the age
        // of such a stamp cannot come from a plain subtraction. It has to count as long past, and
        // both jobs run.
        state.checkedAt = std::numeric_limits<std::int64_t>::min();
        state.refreshedAt = std::numeric_limits<std::int64_t>::min();
    });
    shares({0.5});
    answerProfile(json::array());
    store_->upkeep(*service_, {"en"}, "en", decoderOf(10));
    EXPECT_EQ(standin().requests(kSpeakers).size(), 1u);
    EXPECT_EQ(standin().requests(kProfile).size(), 1u);
    EXPECT_EQ(store_->state().checkedAt, nowMs_);
    EXPECT_EQ(store_->state().refreshedAt, nowMs_);

    // An hour later both were done today.
    nowMs_ += 3'600'000;
    // One of the two confirmed entries is still not profiled, so it is the daily limit that holds
    // the refresh back and not a lack of clips.
    store_->upkeep(*service_, {"en"}, "en", decoderOf(10));
    EXPECT_EQ(standin().requests(kSpeakers).size(), 1u);
    EXPECT_EQ(standin().requests(kProfile).size(), 1u);
}

TEST_F(VoiceEvidenceRefreshTest, ReportsTheStatusOfUsableEvidence) {
    activate();
    EXPECT_EQ(store_->status(), (VoiceEvidenceStatus{true, false, 0, 0, false}));
    confirmed({"aaaa-0001", "aaaa-0002", "aaaa-0003"});
    for (const char* id : {"aaaa-0001", "aaaa-0002", "aaaa-0003"})
        store_->recordRefresh(store_->currentEpoch(), false, id, nowMs_ - 1000, {{"a", "b"}},
                              nowMs_);
    // Three dictations agree on the pair, but all on one day, so nothing counts as learned yet.
    EXPECT_EQ(store_->status(), (VoiceEvidenceStatus{true, false, 3, 1, false}));
    // Recording aaaa-0003 again with a time one day earlier leaves the count at three and spreads
    // it over two days, which is enough for the pair to be learned.
    store_->recordRefresh(store_->currentEpoch(), false, "aaaa-0003", nowMs_ - kDay, {{"a", "b"}},
                          nowMs_);
    EXPECT_EQ(store_->status(), (VoiceEvidenceStatus{true, false, 3, 2, true}));
    EXPECT_EQ(store_->learnedPairs(), (std::vector<VoiceEvidence::Pair>{{"a", "b"}}));
    *open_ = false;
    // With the account closed the counts read zero and nothing counts as learned, although the
    // record is still there.
    EXPECT_EQ(store_->status(), (VoiceEvidenceStatus{true, false, 0, 0, false}));
}

TEST_F(VoiceEvidenceRefreshTest, DecodesThroughAPrivateFileItRemoves) {
    activate();
    const Bytes audio =
        asDictation(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav", scratch_, "clip");
    const Bytes pcm = store_->decodeClip(audio, 40);
    // 7.1 s are 227,200 bytes. The tolerance of 0.1 s, or 3,200 bytes, leaves room for the padding
    // that AAC adds.
    EXPECT_NEAR(static_cast<double>(pcm.size()), 7.1 * 32000, 0.1 * 32000);
    // The second argument caps the length in seconds: 2 × 32,000 is exactly 64,000 bytes.
    EXPECT_EQ(store_->decodeClip(audio, 2).size(), 64'000u);
    EXPECT_THROW(store_->decodeClip(Bytes{1, 2, 3}, 40), std::exception);
    // The folder must be empty after the failed decode as well as after the two that worked.
    EXPECT_TRUE(ScratchFolder::names(temporary_->path()).empty());
}

TEST_F(VoiceEvidenceRefreshTest, ScoresTheReaderAboveASyntheticVoice) {
    activate();
    for (const auto& [id, file] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"aaaa-0001", kLibrivox / "sense_and_sensibility_01_austen_64kb-0890.wav"},
             {"aaaa-0002", syntheticVoice("Elinor, this eldest daughter, whose advice was so "
                                          "effectual, possessed a strength of understanding.",
                                          scratch_, "espeak")}}) {
        const Bytes audio = asDictation(file, scratch_, id);
        // The length is given as 21 s whatever the clip really lasts, so that it counts as a long
        // one and gets a share. A clip given as 10 s would get a shortShare, and the last line
        // would find no share to compare.
        ASSERT_TRUE(store_->keepDictation(id, audio, 21'000, true, now()));
        // Checked inside the loop, so each check finds just the entry added before it and a limit
        // of 1 is enough.
        store_->checkSpeakers(*service_, {"en"}, 1);
    }
    EXPECT_GT(*kept("aaaa-0001").share, *kept("aaaa-0002").share);
}

}  // namespace
}  // namespace dovra::test
