/*
 * Checks a store that keeps each pending job as two sealed files in the account's "pending"
 * folder: a .job record and an .audio file with the same stem. Tests save through the store, then
 * damage, age, lock or link the files directly and look at what listing and sweeping leave behind.
 * Listing expires a job by its createdAt, sweeping goes by file modification time, and both take
 * the current time as an argument. Once everything is removed, later saves throw and the other
 * calls do nothing. The last tests need no store: they check when a job may resume and when it
 * carries a device attempt.
 */
#include "platform/APIError.hpp"
#include "stores/PendingJob.hpp"
#include "stores/PendingJobStore.hpp"
#include "tests/kit/stores/AccountFolderFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace dovra::test {
namespace {

// Seconds in a day, the unit of Date::secondsSince2001, so multiples can be added to it directly.
constexpr double kDay = 86'400.0;

VoiceOptions someOptions() {
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    options.languages = {"en-US"};
    options.dictionary = "Dovra";
    return options;
}

// The three trailing empty values are the optional fields: autoBlocked, deviceRequestID and
// deviceText. Tests that need them set them afterwards.
PendingJob jobAt(std::string id, Date createdAt) {
    return PendingJob{std::move(id), someOptions(), false,       createdAt,
                      std::nullopt,  std::nullopt,  std::nullopt};
}

// The base class is built before the members here, so account_ and box_ are ready when store_ is
// constructed from them.
class PendingJobStoreTest : public AccountFolderFixture {
protected:
    std::filesystem::path pending() const { return account_ / "pending"; }
    // A missing folder reads as an empty set, so tests that care whether the folder itself exists
    // have to check that separately.
    std::set<std::string> files() const {
        return std::filesystem::exists(pending()) ? ScratchFolder::names(pending())
                                                  : std::set<std::string>{};
    }
    // A record written as it stands, sealed with the store's key.
    void writeRecord(const std::string& stem, const Json& record) {
        // Sealing with the same box lets the store open the record, so a rejection comes from the
        // JSON inside and not from the seal.
        SealedFile{pending() / (stem + ".job"), box_}.save(record);
    }

    PendingJobStore store_{account_, box_};
    // A fixed time keeps expiry independent of the wall clock, because list() is told the time by
    // its caller.
    const Date now_ = Date{760'000'000.0};
    // The literal is split after \x18 because a hex escape takes every hex digit that follows:
    // joined up, the "f" of "ftyp" would become part of the escape.
    const Bytes audio_ = bytesOf(
        "\0\0\0\x18"
        "ftypM4A audio");
};

TEST_F(PendingJobStoreTest, FilesAreNamedByTheRequestIdWithUnderscores) {
    // Dots become underscores while the hyphen stays, so "v1.1718000000000.ab-cd" gives
    // "v1_1718000000000_ab-cd".
    EXPECT_EQ(PendingJobStore::fileStem("v1.1718000000000.ab-cd"), "v1_1718000000000_ab-cd");
    store_.save(jobAt("v1.1718000000000.ab-cd", now_), audio_);
    EXPECT_EQ(files(), (std::set<std::string>{"v1_1718000000000_ab-cd.audio",
                                              "v1_1718000000000_ab-cd.job"}));
    // Both sealed: neither holds the audio or the id in the clear.
    const std::string sealedAudio = ScratchFolder::read(pending() / "v1_1718000000000_ab-cd.audio");
    EXPECT_EQ(sealedAudio.find("ftypM4A"), std::string::npos);
    EXPECT_EQ(store_.audio("v1.1718000000000.ab-cd"), audio_);
    EXPECT_EQ(store_.audio("v1.1718000000000.other"), std::nullopt);
}

TEST_F(PendingJobStoreTest, RoundTripsWithAndWithoutOptionalKeys) {
    PendingJob bare = jobAt("v1.1.bare", now_);
    // One second younger than the bare job. The vector comparison below also fixes the order, with
    // the older job first.
    PendingJob full = jobAt("v1.2.full", Date{now_.secondsSince2001 + 1});
    full.sent = true;
    // An explicit false has to come back as false and not as unset, since the field is optional.
    full.autoBlocked = false;
    full.deviceRequestID = "v1.3.device";
    full.deviceText = "heard on the device";
    store_.save(bare, audio_);
    store_.save(full, audio_);
    EXPECT_EQ(store_.list(now_), (std::vector<PendingJob>{bare, full}));

    // Opening the file without the store shows the stored form: unset optionals are left out
    // altogether, not written as null.
    const Json written = SealedFile{pending() / "v1_1_bare.job", box_}.load();
    std::set<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"requestID", "options", "sent", "createdAt"}));
    // The date is stored as a plain number of seconds since 2001.
    EXPECT_EQ(written.at("createdAt"), 760'000'000);
}

// A null optional reads the same as an absent one, and options without "template" still load,
// equal to options where it was never set.
TEST_F(PendingJobStoreTest, NullOptionalsAndAMissingTemplateRead) {
    Json record = jobAt("v1.1.a", now_).toJson();
    record["autoBlocked"] = nullptr;
    record["deviceText"] = nullptr;
    record["options"].erase("template");
    writeRecord("v1_1_a", record);
    EXPECT_EQ(store_.list(now_), (std::vector<PendingJob>{jobAt("v1.1.a", now_)}));
}

// Three kinds of damage: a required key missing, an optional key of the wrong type, and bytes that
// are no sealed file. Listing deletes each such record as it goes. Only the first job was saved
// with audio, so that one file is what remains; an expired job, by contrast, loses both files.
TEST_F(PendingJobStoreTest, ADamagedRecordIsDeletedAndItsAudioStays) {
    store_.save(jobAt("v1.1.nosent", now_), audio_);
    Json record = jobAt("v1.1.nosent", now_).toJson();
    record.erase("sent");
    writeRecord("v1_1_nosent", record);
    Json mistyped = jobAt("v1.2.typed", now_).toJson();
    mistyped["autoBlocked"] = "yes";
    writeRecord("v1_2_typed", mistyped);
    ScratchFolder::write(pending() / "v1_3_short.job", "too short");

    EXPECT_TRUE(store_.list(now_).empty());
    EXPECT_EQ(files(), (std::set<std::string>{"v1_1_nosent.audio"}));
}

// Failing to read a file says nothing about its contents, so listing skips the job but must not
// delete it as damaged.
TEST_F(PendingJobStoreTest, ARecordThatCannotBeReadIsKept) {
    store_.save(jobAt("v1.1.locked", now_), audio_);
    std::filesystem::permissions(pending() / "v1_1_locked.job", std::filesystem::perms::none);
    // Root can read a file whatever its mode bits, so the failure can't be produced there and the
    // test is skipped.
    if (::access((pending() / "v1_1_locked.job").c_str(), R_OK) == 0) {
        GTEST_SKIP() << "running with the power to read any file";
    }
    EXPECT_TRUE(store_.list(now_).empty());
    EXPECT_TRUE(files().contains("v1_1_locked.job"));
}

// The name ends in .job but it is no regular file: listing passes over it, still returns the real
// job, and leaves the directory in place.
TEST_F(PendingJobStoreTest, ADirectoryNamedLikeAJobIsKept) {
    std::filesystem::create_directories(pending() / "v1_1_dir.job");
    store_.save(jobAt("v1.2.real", now_), audio_);
    EXPECT_EQ(store_.list(now_).size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(pending() / "v1_1_dir.job"));
}

// The limit is inclusive. Seven days are 604,800 s, so with now_ at 760,000,000 a job created at
// 759,395,200 is kept, and one a millisecond older is deleted by list() together with its audio.
TEST_F(PendingJobStoreTest, ExpiresAfterExactlySevenDays) {
    store_.save(jobAt("v1.1.kept", Date{now_.secondsSince2001 - 7 * kDay}), audio_);
    store_.save(jobAt("v1.2.gone", Date{now_.secondsSince2001 - 7 * kDay - 0.001}), audio_);
    const std::vector<PendingJob> listed = store_.list(now_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].requestID, "v1.1.kept");
    EXPECT_EQ(files(), (std::set<std::string>{"v1_1_kept.audio", "v1_1_kept.job"}));
}

// Each call loads the stored record, changes its own fields and saves it back, so the marks from
// earlier calls must survive the later ones. The job's id is the last argument of
// attachDeviceText, after the device attempt's id and text.
TEST_F(PendingJobStoreTest, RewritesChangeOneStoredJob) {
    store_.save(jobAt("v1.1.a", now_), audio_);
    store_.markSent("v1.1.a");
    store_.markAutoBlocked("v1.1.a");
    store_.attachDeviceText("v1.9.device", "words", "v1.1.a");
    PendingJob expected = jobAt("v1.1.a", now_);
    expected.sent = true;
    expected.autoBlocked = true;
    expected.deviceRequestID = "v1.9.device";
    expected.deviceText = "words";
    EXPECT_EQ(store_.list(now_), (std::vector<PendingJob>{expected}));

    // No device request id clears both, whatever text comes with it.
    store_.attachDeviceText(std::nullopt, "ignored", "v1.1.a");
    // Only the device fields are cleared; sent and autoBlocked stay true in the expected job.
    expected.deviceRequestID.reset();
    expected.deviceText.reset();
    EXPECT_EQ(store_.list(now_), (std::vector<PendingJob>{expected}));

    // A job that is not there stays absent.
    store_.markSent("v1.2.none");
    EXPECT_FALSE(files().contains("v1_2_none.job"));
    // Removing a job takes the audio as well as the record, which leaves the folder empty.
    store_.remove("v1.1.a");
    EXPECT_TRUE(files().empty());
}

// Reading and sweeping must not create the folder as a side effect; only a save has reason to.
TEST_F(PendingJobStoreTest, NoFolderListsNothing) {
    EXPECT_TRUE(store_.list(now_).empty());
    store_.sweepOrphans(now_);
    EXPECT_FALSE(std::filesystem::exists(pending()));
}

// Work still under way may call the store after the erasure. A save then fails with
// "account_changed", while marking, removing, sweeping and reading quietly find nothing, and none
// of them brings the folder back.
TEST_F(PendingJobStoreTest, AfterRemoveAllNothingComesBack) {
    store_.save(jobAt("v1.1.a", now_), audio_);
    store_.removeAll();
    EXPECT_FALSE(std::filesystem::exists(pending()));
    try {
        store_.save(jobAt("v1.2.b", now_), audio_);
        FAIL() << "saved after erasure";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "account_changed");
    }
    store_.markSent("v1.1.a");
    store_.remove("v1.1.a");
    store_.sweepOrphans(now_);
    EXPECT_EQ(store_.audio("v1.1.a"), std::nullopt);
    EXPECT_TRUE(store_.list(now_).empty());
    EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST_F(PendingJobStoreTest, AFolderThatIsALinkIsRefusedAndNothingOutsideIsTouched) {
    // Files elsewhere, as the store would name its own, all older than the expiry.
    const std::filesystem::path elsewhere = scratch_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // One name of each kind the store handles: an audio file, a temporary file left by a write,
    // and a job record. Following the link would put all three within its reach.
    const std::set<std::string> outside = {"v1_1_a.audio", ".v1_2_b.job.tmp-AbC123", "v1_3_c.job"};
    for (const std::string& name : outside) ScratchFolder::write(elsewhere / name, "theirs");
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    for (const std::string& name : outside) ScratchFolder::setModified(elsewhere / name, old);
    // The account folder has to exist before the link can be made inside it, as no save has
    // created it yet.
    std::filesystem::create_directories(account_);
    std::filesystem::create_directory_symlink(elsewhere, pending());

    // Saving reports the refusal by throwing, while the calls below act as if the folder were
    // empty.
    EXPECT_THROW(store_.save(jobAt("v1.9.z", now_), audio_), std::system_error);
    const Date later{now_.secondsSince2001 + 30 * kDay};
    EXPECT_TRUE(store_.list(later).empty());
    store_.sweepOrphans(later);
    store_.remove("v1.3.c");
    store_.markSent("v1.3.c");
    EXPECT_EQ(store_.audio("v1.1.a"), std::nullopt);
    EXPECT_EQ(ScratchFolder::names(elsewhere), outside);
    for (const std::string& name : outside)
        EXPECT_EQ(ScratchFolder::read(elsewhere / name), "theirs");

    // The erasure takes the link, not what it points at.
    store_.removeAll();
    // symlink_status looks at the link itself. A plain exists() would follow it and, with the
    // target still there, could not show that the link is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pending())));
    EXPECT_EQ(ScratchFolder::names(elsewhere), outside);
}

// Two kinds of leftovers go once they are over seven days old: audio without its record, and the
// store's own temporary files. Old audio that still has its record stays, as does notes.txt, whose
// name is not one of the store's.
TEST_F(PendingJobStoreTest, SweepsOnlyOurOldOrphans) {
    store_.save(jobAt("v1.1.whole", now_), audio_);
    store_.save(jobAt("v1.2.orphan", now_), audio_);
    store_.save(jobAt("v1.3.young", now_), audio_);
    // Deleting just the record turns the audio into an orphan. The two orphans differ only in the
    // modification time set below.
    std::filesystem::remove(pending() / "v1_2_orphan.job");
    std::filesystem::remove(pending() / "v1_3_young.job");
    ScratchFolder::write(pending() / ".v1_4_x.job.tmp-AbC123", "left by a crash");
    ScratchFolder::write(pending() / ".v1_5_x.job.tmp-XyZ789", "younger");
    ScratchFolder::write(pending() / "notes.txt", "not ours");

    // Sweeping compares modification times, which are real file times, so this test works from the
    // wall clock instead of now_.
    const auto wall = std::chrono::system_clock::now();
    const Date today = Date::fromSystem(wall);
    // The ages lie on either side of the limit: seven days and a minute, against six days.
    const auto old = wall - std::chrono::hours(24 * 7) - std::chrono::minutes(1);
    const auto recent = wall - std::chrono::hours(24 * 6);
    for (const char* name :
         {"v1_1_whole.audio", "v1_2_orphan.audio", ".v1_4_x.job.tmp-AbC123", "notes.txt"}) {
        ScratchFolder::setModified(pending() / name, old);
    }
    ScratchFolder::setModified(pending() / "v1_3_young.audio", recent);
    ScratchFolder::setModified(pending() / ".v1_5_x.job.tmp-XyZ789", recent);

    store_.sweepOrphans(today);
    EXPECT_EQ(files(),
              (std::set<std::string>{"v1_1_whole.audio", "v1_1_whole.job", "v1_3_young.audio",
                                     ".v1_5_x.job.tmp-XyZ789", "notes.txt"}));
}

// The name becomes the suffix of the generated test's name, so it may hold only letters, digits
// and underscores and must be unique in the list.
struct ResumeCase {
    const char* name;
    std::string requestID;
    bool resumable;
};

class PendingJobCanResume : public ::testing::TestWithParam<ResumeCase> {};

// The listing time is 1,718,000,000 s after 1970.
TEST_P(PendingJobCanResume, ByTheTimeInTheRequestId) {
    const Date now = Date::fromSecondsSince1970(1'718'000'000.0);
    // createdAt is the listing time itself, so any refusal must come from the time inside the
    // request id.
    PendingJob job = jobAt(GetParam().requestID, now);
    EXPECT_EQ(job.canResume(now), GetParam().resumable);
    // With autoBlocked unset, both questions get the same answer; setting it to true rules out the
    // automatic resume even for a young id.
    EXPECT_EQ(job.canAutoResume(now), GetParam().resumable);
    job.autoBlocked = true;
    EXPECT_FALSE(job.canAutoResume(now));
}

// An id needs exactly three non-empty pieces: "v1", a positive time in milliseconds and a last
// part. Against 1718000000000, JustYoungEnough is 86,099 s old and passes, while TooOld at 86,100
// s (23 h 55 min) does not, so the upper limit is exclusive. A time one millisecond ahead is
// refused, and doubled dots do no harm because empty pieces are dropped before counting.
INSTANTIATE_TEST_SUITE_P(
    Ids, PendingJobCanResume,
    ::testing::Values(ResumeCase{"JustYoungEnough", "v1.1717913901000.ab-cd", true},
                      ResumeCase{"TooOld", "v1.1717913900000.ab-cd", false},
                      ResumeCase{"Now", "v1.1718000000000.ab-cd", true},
                      ResumeCase{"Future", "v1.1718000000001.ab-cd", false},
                      ResumeCase{"Zero", "v1.0.ab-cd", false},
                      ResumeCase{"Negative", "v1.-5.ab-cd", false},
                      ResumeCase{"FourPieces", "v1.1718000000000.ab.cd", false},
                      ResumeCase{"EmptyPiecesDropped", "v1..1718000000000..ab-cd", true},
                      ResumeCase{"NotANumber", "v1.17180000x0000.ab-cd", false},
                      ResumeCase{"OtherVersion", "v2.1718000000000.ab-cd", false},
                      ResumeCase{"TwoPieces", "v1.1718000000000", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PendingJobDeviceAttempt, NeedsBothPiecesNotEmpty) {
    PendingJob job;
    EXPECT_EQ(job.deviceAttempt(), std::nullopt);
    job.deviceRequestID = "v1.1.device";
    EXPECT_EQ(job.deviceAttempt(), std::nullopt);
    // Text that is present but empty counts as no text.
    job.deviceText = "";
    EXPECT_EQ(job.deviceAttempt(), std::nullopt);
    job.deviceText = "words";
    EXPECT_EQ(job.deviceAttempt(), (DeviceTextAttempt{"words", "v1.1.device"}));
}

}  // namespace
}  // namespace dovra::test
