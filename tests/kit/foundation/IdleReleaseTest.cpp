/*
 * Drives a holder that makes a shared object on demand and lets it go after five quiet minutes,
 * with time moved by hand on a fake clock. Uses handed out by the holder keep the object alive and
 * hold off its release; ending the last one starts the count. The fixture counts makes and live
 * objects, so a test can tell a kept object from one made anew.
 */
#include "foundation/IdleRelease.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "foundation/FakeClock.hpp"

namespace dovra {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Counts what is made and what is alive, so a test sees a leak or a second load.
struct Loaded {
    explicit Loaded(int& alive) : alive(alive) { ++alive; }
    ~Loaded() { --alive; }
    int& alive;
};

struct IdleReleaseTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    int made = 0;
    int alive = 0;
    bool failing = false;
    // Declared last because it needs `clock` to be built first, and so destroyed first, while the
    // `alive` that a held object's destructor lowers still exists.
    IdleRelease<Loaded> holder{[this]() -> std::shared_ptr<Loaded> {
                                   if (failing) return nullptr;
                                   ++made;
                                   return std::make_shared<Loaded>(alive);
                               },
                               clock, minutes(5)};
};

TEST_F(IdleReleaseTest, KeptUntilTheQuietTimeEndsThenLetGo) {
    holder.keep();
    EXPECT_EQ(alive, 1);
    clock->advance(minutes(5) - seconds(1));
    EXPECT_EQ(alive, 1);
    clock->advance(seconds(1));
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(holder.current(), nullptr);
}

TEST_F(IdleReleaseTest, TheQuietTimeStartsWhenTheLastUseEnds) {
    holder.keep();
    auto first = holder.use();
    auto second = holder.use();
    clock->advance(minutes(20));  // a long take
    EXPECT_EQ(alive, 1);
    first.reset();
    clock->advance(minutes(10));
    EXPECT_EQ(alive, 1);
    second.reset();
    clock->advance(minutes(5) - seconds(1));
    EXPECT_EQ(alive, 1);
    clock->advance(seconds(1));
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(made, 1);
}

TEST_F(IdleReleaseTest, AUseWithinTheQuietTimeFindsItLoadedAndStartsTheTimeAgain) {
    holder.use().reset();
    clock->advance(minutes(4));
    holder.use().reset();
    clock->advance(minutes(4));
    // Eight minutes have passed since the first use but four since the second, so the object
    // stays; it goes at minute nine.
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(made, 1);
    clock->advance(minutes(1));
    EXPECT_EQ(alive, 0);
    holder.use().reset();  // loaded again on the next want
    EXPECT_EQ(made, 2);
}

TEST_F(IdleReleaseTest, AReleaseDuringAUseWaitsForItAndAfterwardsKeepsNothing) {
    auto take = holder.use();
    holder.release();
    EXPECT_EQ(alive, 1);
    EXPECT_NE(take, nullptr);
    take.reset();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(clock->pendingTimers(), 0U);

    holder.keep();
    holder.release();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(clock->pendingTimers(), 0U);
}

TEST_F(IdleReleaseTest, AUseAfterAReleaseWasAskedForKeepsItForTheQuietTime) {
    auto take = holder.use();
    holder.release();
    auto next = holder.use();  // the next take started before the first ended
    // The later use cancels the pending release: both handles end here, yet the object stays for
    // five more minutes.
    take.reset();
    next.reset();
    EXPECT_EQ(alive, 1);
    clock->advance(minutes(5));
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(made, 1);
}

TEST_F(IdleReleaseTest, AFailedMakeKeepsNothingAndTheNextWantTriesAgain) {
    failing = true;
    // A failed make returns before `made` is raised, so the count of 1 below belongs to the retry
    // alone.
    EXPECT_EQ(holder.use(), nullptr);
    holder.keep();
    EXPECT_EQ(holder.current(), nullptr);
    EXPECT_EQ(clock->pendingTimers(), 0U);
    failing = false;
    EXPECT_NE(holder.use(), nullptr);
    EXPECT_EQ(made, 1);
}

TEST_F(IdleReleaseTest, AUseOutlivingTheHolderEndsCleanly) {
    auto take = std::make_unique<IdleRelease<Loaded>>(
        [this] { return std::make_shared<Loaded>(alive); }, clock, minutes(5));
    // The handle must not depend on the holder: once that is gone, ending the use destroys the
    // object at once, with no quiet time.
    auto use = take->use();
    take.reset();
    EXPECT_EQ(alive, 1);
    use.reset();
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace dovra
