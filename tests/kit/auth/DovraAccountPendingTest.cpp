/*
 * Checks how an account handles its pending jobs: where they are stored, and what erasing, closing
 * and maintenance do to them. Each job is a pair of files, one for the job and one for its audio,
 * so the tests compare file names as well as the store's own list. Erasure removes the pairs, a
 * close keeps them for the next account of the same user, and both leave the old store refusing
 * new jobs.
 */
#include "platform/APIError.hpp"
#include "stores/PendingJobStore.hpp"
#include "tests/kit/auth/DovraAccountTestFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace dovra::test {
namespace {

class DovraAccountPending : public DovraAccountFixture {
protected:
    void SetUp() override {
        // File times are real, so the account's clock reads the real date.
        clock_->setDate(Date::fromSystem(std::chrono::system_clock::now()));
    }

    // Creation is set back from the account's clock, so a job's age is exact whatever the real
    // date is.
    PendingJob jobCreated(const std::string& id, double secondsAgo) {
        PendingJob job;
        job.requestID = id;
        job.createdAt = Date{clock_->date().secondsSince2001 - secondsAgo};
        return job;
    }

    const Bytes audio_ = bytesOf("audio");
};

TEST_F(DovraAccountPending, TheStoreLivesInThePendingFolder) {
    auto account = open();
    account->pending().save(jobCreated("v1.1.a", 0), audio_);
    // The dots of the request ID become underscores in the file names: "v1.1.a" is stored as
    // "v1_1_a.job" and "v1_1_a.audio".
    EXPECT_EQ(tree(account->directory()),
              (std::set<std::string>{"pending", "pending/v1_1_a.audio", "pending/v1_1_a.job"}));
}

TEST_F(DovraAccountPending, ErasureRemovesTheJobsForGood) {
    auto account = open();
    account->pending().save(jobCreated("v1.1.a", 0), audio_);
    account->erase(scratch_ / "tmp");
    EXPECT_TRUE(account->pending().isErased());
    EXPECT_THROW(account->pending().save(jobCreated("v1.2.b", 0), audio_), APIError);
    EXPECT_FALSE(std::filesystem::exists(account->directory()));
}

// The jobs saved before the close wait for the next sign-in; the closed account saves no more,
// since the next account of the same user keeps its own jobs in the same folder.
TEST_F(DovraAccountPending, CloseKeepsTheJobsForTheNextSignInAndTakesNoMore) {
    auto account = open();
    account->pending().save(jobCreated("v1.1.a", 0), audio_);
    account->close();
    try {
        account->pending().save(jobCreated("v1.2.b", 0), audio_);
        ADD_FAILURE() << "a closed account saved a job";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "account_changed");
    }
    // Has no effect and raises no error after the close. The reopened account proves it further
    // down, where the same job is still unsent.
    account->pending().markSent("v1.1.a");
    EXPECT_EQ(account->pending().list(clock_->date()).size(), 1u);

    auto again = open();
    const std::vector<PendingJob> kept = again->pending().list(clock_->date());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].requestID, "v1.1.a");
    EXPECT_FALSE(kept[0].sent);
}

TEST_F(DovraAccountPending, UpkeepDropsExpiredJobsAndOldOrphans) {
    auto account = open();
    PendingJobStore& store = account->pending();
    // Eight days is 8 * 86,400 = 691,200 seconds, which is past the age a job may reach; the other
    // two jobs are one minute old.
    store.save(jobCreated("v1.1.expired", 8 * 86'400.0), audio_);
    store.save(jobCreated("v1.2.fresh", 60.0), audio_);
    store.save(jobCreated("v1.3.orphan", 60.0), audio_);
    const auto folder = account->directory() / "pending";
    // Leaves audio without its job. The creation time went with the job file, so the orphan's age
    // has to come from the file's modification time, which is set eight days back for that reason.
    std::filesystem::remove(folder / "v1_3_orphan.job");
    ScratchFolder::setModified(folder / "v1_3_orphan.audio",
                               std::chrono::system_clock::now() - std::chrono::hours(24 * 8));

    // A limit of zero does not keep the pending folder from being swept, and no evidence upkeep is
    // needed for it.
    account->performMaintenance(0.0);
    EXPECT_EQ(ScratchFolder::names(folder),
              (std::set<std::string>{"v1_2_fresh.audio", "v1_2_fresh.job"}));
}

}  // namespace
}  // namespace dovra::test
